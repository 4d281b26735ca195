// Route: joins a virtual-host group, a URI group and the server group that
// serves the requests they select. Owns only the three names; the groups it
// refers to belong to the Config. Read-only (lock-free) once resolved.
#pragma once

struct VhostGroup;
struct UriGroup;
struct ServerGroup;

struct Route {
  char* vhostGroupName;
  char* uriGroupName;
  char* serverGroupName;
  VhostGroup* vhostGroup;    // null: the route does not look at the host
  UriGroup* uriGroup;        // null: the route does not look at the URI
  ServerGroup* serverGroup;
};

Route* routeCreate();
int routeSetVhostGroupName(Route* route, const char* name);
int routeSetUriGroupName(Route* route, const char* name);
int routeSetServerGroupName(Route* route, const char* name);
int routeSetVhostGroup(Route* route, VhostGroup* group);
int routeSetUriGroup(Route* route, UriGroup* group);
int routeSetServerGroup(Route* route, ServerGroup* group);
const char* routeGetVhostGroupName(const Route* route);
const char* routeGetUriGroupName(const Route* route);
const char* routeGetServerGroupName(const Route* route);
VhostGroup* routeGetVhostGroup(const Route* route);
UriGroup* routeGetUriGroup(const Route* route);
ServerGroup* routeGetServerGroup(const Route* route);
void routeDestroy(Route* route);
