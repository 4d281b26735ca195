// VhostGroup: a named set of Vhosts that a route refers to. Owns its Vhosts;
// the newest added is iterated first. Read-only (lock-free) once the
// configuration file has been read.
#pragma once

#include "foundation/list.h"

struct Vhost;

struct VhostGroup {
  char* name;
  List* vhosts;  // of Vhost, destroyed with the group
};

VhostGroup* vhostGroupCreate();
int vhostGroupSetName(VhostGroup* group, const char* name);
const char* vhostGroupGetName(const VhostGroup* group);
// Adds at the head; false (the caller keeps the Vhost) when memory runs out.
int vhostGroupAddVhost(VhostGroup* group, Vhost* vhost);
Vhost* vhostGroupGetFirstVhost(const VhostGroup* group, ListCursor* cursor);
Vhost* vhostGroupGetNextVhost(const VhostGroup* group, ListCursor* cursor);
void vhostGroupDestroy(VhostGroup* group);
