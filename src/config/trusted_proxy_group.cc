/*
 * Keeps a set of trusted proxies in a list that owns them. A group is created empty, filled
 * through the add call, walked with a cursor that the caller supplies, and destroyed together with
 * its proxies. Adding hands the proxy over only when the returned value is nonzero.
 */
#include "config/trusted_proxy_group.h"

#include <new>

#include "config/trusted_proxy.h"
#include "foundation/log.h"

TproxyGroup* tproxyGroupCreate() {
  TproxyGroup* g = new (std::nothrow) TproxyGroup;
  List* tproxies = g != nullptr ? listCreate() : nullptr;
  // One test covers both failures, since a null g also leaves tproxies null; deleting a null g
  // does nothing.
  if (tproxies == nullptr) {
    delete g;
    QX_LOG(ERROR, "qx_tusted_proxy_group: tproxyGroupCreate: Failed to create trusted proxy group");
    return nullptr;
  }
  listSetDestroyFunc(tproxies, [](void* t) { tproxyDestroy(static_cast<Tproxy*>(t)); });
  g->tproxies = tproxies;
  QX_LOG(TRACE, "qx_trusted_proxy_group: tproxyGroupCreate: Created a new trusted proxy group");
  return g;
}

int tproxyGroupAddTproxy(TproxyGroup* group, Tproxy* tproxy) {
  QX_LOG(DEBUG, "qx_trusted_proxy_group: tproxyGroupAddTproxy: Adding trusted proxy %s",
         tproxy->hostname != nullptr ? tproxy->hostname : "");
  return listAdd(group->tproxies, tproxy);
}

Tproxy* tproxyGroupGetFirstTproxy(const TproxyGroup* group, ListCursor* cursor) {
  return static_cast<Tproxy*>(listGetFirst(group->tproxies, cursor));
}

Tproxy* tproxyGroupGetNextTproxy(const TproxyGroup* group, ListCursor* cursor) {
  return static_cast<Tproxy*>(listGetNext(group->tproxies, cursor));
}

void tproxyGroupDestroy(TproxyGroup* group) {
  if (group == nullptr) return;
  QX_LOG(DEBUG, "qx_trusted_proxy_group: tproxyGroupDestroy: Destroying trusted proxy group");
  // Runs the callback registered at creation on the proxies, so it must come before the group is
  // freed.
  listDestroy(group->tproxies);
  delete group;
}
