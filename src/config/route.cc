/*
 * Fills a route in two stages: first the names of its three groups, each kept as an owned copy,
 * then pointers to the groups themselves. Nothing here looks up a name, so the caller resolves it
 * and passes the group in. Destruction frees the names and the record but leaves the groups alone,
 * because they belong to the Config.
 */
#include "config/route.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "foundation/util.h"

Route* routeCreate() {
  // The braces null all six pointers, so a group that is never set reads as null and routeDestroy
  // can free names that were never given.
  Route* r = new (std::nothrow) Route{};
  if (r == nullptr) {
    QX_LOG(ERROR, "qx_route: routeCreate: Failed to create route");
    return nullptr;
  }
  QX_LOG(TRACE, "qx_route: routeCreate: Created a new route");
  return r;
}

int routeSetVhostGroupName(Route* route, const char* name) {
  // The copy comes first, so a null name returns 0 before it could reach the %s of the trace line.
  if (!strReplaceCopy(&route->vhostGroupName, name)) return 0;
  QX_LOG(TRACE, "qx_route: routeSetVhostGroupName: Setting the vhost group name %s", name);
  return 1;
}

int routeSetUriGroupName(Route* route, const char* name) {
  if (!strReplaceCopy(&route->uriGroupName, name)) return 0;
  QX_LOG(TRACE, "qx_route: routeSetUriGroupName: Setting the uri group name %s", name);
  return 1;
}

int routeSetServerGroupName(Route* route, const char* name) {
  if (!strReplaceCopy(&route->serverGroupName, name)) return 0;
  QX_LOG(TRACE, "qx_route: routeSetServerGroupName: Setting the server group name %s", name);
  return 1;
}

int routeSetVhostGroup(Route* route, VhostGroup* group) {
  // Null is refused as a failed lookup; a route that ignores the host keeps its initial null
  // because this setter is not called for it.
  if (group == nullptr) {
    QX_LOG(ERROR, "qx_route: routeSetVhostGroup: Attempted to set a NULL vhost group for route");
    return 0;
  }
  route->vhostGroup = group;
  return 1;
}

int routeSetUriGroup(Route* route, UriGroup* group) {
  if (group == nullptr) {
    QX_LOG(ERROR, "qx_route: routeSetUriGroup: Attempted to set a NULL uri group for route");
    return 0;
  }
  route->uriGroup = group;
  return 1;
}

int routeSetServerGroup(Route* route, ServerGroup* group) {
  if (group == nullptr) {
    QX_LOG(ERROR, "qx_route: routeSetServerGroup: Attempted to set a NULL server group for route");
    return 0;
  }
  route->serverGroup = group;
  return 1;
}

const char* routeGetVhostGroupName(const Route* route) { return route->vhostGroupName; }
const char* routeGetUriGroupName(const Route* route) { return route->uriGroupName; }
const char* routeGetServerGroupName(const Route* route) { return route->serverGroupName; }
VhostGroup* routeGetVhostGroup(const Route* route) { return route->vhostGroup; }
UriGroup* routeGetUriGroup(const Route* route) { return route->uriGroup; }
ServerGroup* routeGetServerGroup(const Route* route) { return route->serverGroup; }

void routeDestroy(Route* route) {
  if (route == nullptr) return;
  QX_LOG(DEBUG, "qx_route: routeDestroy: Destroying route");
  std::free(route->vhostGroupName);
  std::free(route->uriGroupName);
  std::free(route->serverGroupName);
  delete route;
}
