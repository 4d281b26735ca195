// TproxyGroup: the trusted proxies of one TrustedProxyGroup element, the one
// added last iterated first. Owns its Tproxys; read-only (lock-free) once the
// configuration file has been read.
#pragma once

#include "foundation/list.h"

struct Tproxy;

struct TproxyGroup {
  List* tproxies;  // of Tproxy, destroyed with the group
};

TproxyGroup* tproxyGroupCreate();
// Adds at the head; false (the caller keeps the Tproxy) when memory runs out.
int tproxyGroupAddTproxy(TproxyGroup* group, Tproxy* tproxy);
Tproxy* tproxyGroupGetFirstTproxy(const TproxyGroup* group, ListCursor* cursor);
Tproxy* tproxyGroupGetNextTproxy(const TproxyGroup* group, ListCursor* cursor);
void tproxyGroupDestroy(TproxyGroup* group);
