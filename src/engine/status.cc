/*
 * Copies the state and counters of a Config's server groups and servers into plain values for the
 * status page. statusCollect walks the groups, and collectServer fills one entry per server with
 * the help of addTransports and listed. The lists are walked into vectors that are then reversed,
 * which yields the file order the snapshot promises. The caller passes in the time, so each server
 * is judged against the same moment.
 */
#include "engine/status.h"

#include <algorithm>

#include "config/config.h"
#include "config/transport.h"
#include "foundation/util.h"
#include "servers/load_balance.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

// Compares pointers, not names: the group's lists must refer to the same Server objects. The list
// may be null, as a group can have only one of its two lists.
bool listed(List* servers, const Server* server) {
  ListCursor cursor;
  for (void* p = listGetFirst(servers, &cursor); p != nullptr; p = listGetNext(servers, &cursor))
    if (p == server) return true;
  return false;
}

void addTransports(const Server* server, StatusServer* out) {
  ListCursor cursor;
  const auto add = [out](const Transport* t) {
    out->transports.push_back(std::string(orEmpty(transportGetProtocol(t))) + "://" + orEmpty(transportGetHostname(t)) +
                              ":" + std::to_string(transportGetPort(t)));
    out->idle += transportIdleCount(t);
  };
  for (Transport* t = serverGetFirstHttpTransport(server, &cursor); t != nullptr;
       t = serverGetNextHttpTransport(server, &cursor))
    add(t);
  for (Transport* t = serverGetFirstHttpsTransport(server, &cursor); t != nullptr;
       t = serverGetNextHttpsTransport(server, &cursor))
    add(t);
  // Reverses both kinds together, so HTTPS entries end up before HTTP ones. A walk giving http b,
  // http a, https d, https c becomes https c, https d, http a, http b. The vector must be empty on
  // entry, or older entries would move as well.
  std::reverse(out->transports.begin(), out->transports.end());
}

StatusServer collectServer(const ServerGroup* group, const Server* server, int64_t now) {
  StatusServer s;
  s.name = orEmpty(serverGetName(server));
  s.cloneId = orEmpty(serverGetCloneID(server));
  // The backup list is asked first, so a server in both lists shows as "backup"; one in neither
  // gets an empty role.
  if (group->primaryServers != nullptr || group->backupServers != nullptr)
    s.role = listed(group->backupServers, server) ? "backup" : listed(group->primaryServers, server) ? "primary" : "";
  addTransports(server, &s);
  // Read once, because another thread may change it: up, markedDownSince and retryAt then agree
  // with each other. Marked down at 1000 with a retry interval of 60 gives a retryAt of 1060.
  const int64_t downSince = serverGetMarkedDownTime(server);
  s.up = downSince == 0;
  s.markedDownSince = downSince;
  if (!s.up) s.retryAt = downSince + serverGroupGetRetryInterval(group);
  if (s.up)
    s.state = serverGroupServerIsWeightless(group, server) ? "weight 0" : "up";
  else if (serverGetRetryInProgress(server))
    s.state = "retrying";
  else
    s.state = serverReadyForRetry(server, serverGroupGetRetryInterval(group), now) ? "retry due" : "down";
  s.configuredWeight = serverGetMaxWeight(server);
  s.currentWeight = serverGetCurWeight(server);
  s.inUse = serverGetPendingRequests(server);
  // A negative maximum becomes 0, the snapshot's value for no limit.
  s.limit = std::max(0, serverGetMaxConnections(server));
  s.requests = serverGetTotalRequests(server);
  s.failures = serverGetFailedRequests(server);
  s.retries = serverGetRetryRequests(server);
  s.affinityRequests = serverGetAffinityRequests(server);
  s.responseBytes = serverGetResponseBytes(server);
  return s;
}

}  // namespace

int statusCollect(const Config* config, const char* configFile, int64_t now, StatusSnapshot* out) {
  // *out is left untouched when 0 is returned.
  if (config == nullptr || out == nullptr) return 0;
  *out = StatusSnapshot{};
  out->configFile = orEmpty(configFile);
  out->loadTime = config->loadTime;
  out->generation = config->generation;
  out->now = now;
  ListCursor groups;
  for (ServerGroup* g = configGetFirstServerGroup(config, &groups); g != nullptr;
       g = configGetNextServerGroup(config, &groups)) {
    StatusGroup group;
    group.name = orEmpty(serverGroupGetName(g));
    group.loadBalance = orEmpty(serverGroupGetLoadBalanceName(g));
    group.retryInterval = serverGroupGetRetryInterval(g);
    ListCursor servers;
    for (Server* s = serverGroupGetFirstServer(g, &servers); s != nullptr; s = serverGroupGetNextServer(g, &servers))
      group.servers.push_back(collectServer(g, s, now));
    std::reverse(group.servers.begin(), group.servers.end());
    // The group is moved from here, so its server list has to be complete and reversed before this
    // line.
    out->groups.push_back(std::move(group));
  }
  std::reverse(out->groups.begin(), out->groups.end());
  return 1;
}
