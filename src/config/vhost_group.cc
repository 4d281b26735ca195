/*
 * Keeps a named collection of virtual hosts in a list that owns them. Unlike the URI group it does
 * not look at scores when adding, so code that walks the group meets the hosts by order of
 * insertion, not by how specific they are. The caller supplies the cursor for a walk, and
 * destroying the group destroys the hosts with it.
 */
#include "config/vhost_group.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "config/vhost.h"
#include "foundation/log.h"

VhostGroup* vhostGroupCreate() {
  VhostGroup* g = new (std::nothrow) VhostGroup;
  List* vhosts = g != nullptr ? listCreate() : nullptr;
  if (vhosts == nullptr) {
    delete g;
    QX_LOG(ERROR, "qx_vhost_group: vhostGroupCreate: Failed to create vhost group");
    return nullptr;
  }
  // The list holds untyped pointers, so the callback casts each one back to Vhost before
  // destroying it; only Vhosts may be added.
  listSetDestroyFunc(vhosts, [](void* v) { vhostDestroy(static_cast<Vhost*>(v)); });
  g->name = nullptr;
  g->vhosts = vhosts;
  QX_LOG(TRACE, "qx_vhost_group: vhostGroupCreate: Created a new vhost group");
  return g;
}

int vhostGroupSetName(VhostGroup* group, const char* name) {
  if (group == nullptr || name == nullptr) return 0;
  // Copying first keeps the old name in place if the allocation fails.
  char* copy = strdup(name);
  if (copy == nullptr) return 0;
  std::free(group->name);
  group->name = copy;
  QX_LOG(TRACE, "qx_vhost_group: vhostGroupSetName: Setting the name %s", name);
  return 1;
}

const char* vhostGroupGetName(const VhostGroup* group) { return group->name; }

int vhostGroupAddVhost(VhostGroup* group, Vhost* vhost) {
  // A null hostname means any host and is shown as "*"; any port appears as -1.
  QX_LOG(TRACE, "qx_vhost_group: vhostGroupAddVhost: Adding vhost %s:%d",
         vhost->hostname != nullptr ? vhost->hostname : "*", vhost->port);
  return listAdd(group->vhosts, vhost);
}

Vhost* vhostGroupGetFirstVhost(const VhostGroup* group, ListCursor* cursor) {
  return static_cast<Vhost*>(listGetFirst(group->vhosts, cursor));
}

Vhost* vhostGroupGetNextVhost(const VhostGroup* group, ListCursor* cursor) {
  return static_cast<Vhost*>(listGetNext(group->vhosts, cursor));
}

void vhostGroupDestroy(VhostGroup* group) {
  if (group == nullptr) return;
  QX_LOG(DEBUG, "qx_vhost_group: vhostGroupDestroy: Destroying vhost group %s",
         group->name != nullptr ? group->name : "");
  listDestroy(group->vhosts);
  std::free(group->name);
  delete group;
}
