#include "engine/affinity.h"

#include <cstdint>

#include "engine/request.h"
#include "engine/status.h"
#include "foundation/log.h"
#include "foundation/os.h"
#include "servers/load_balance.h"
#include "servers/server.h"
#include "servers/server_group.h"

// Session affinity (clone ids in cookies and URLs, partition tables, the
// "$QXFO" failover mark) is not part of this build: every request goes to the
// cluster address or is load balanced.
int queltaFindServer(QXRequest* request) {
  ServerGroup* group = request->serverGroup;
  if (Server* cluster = serverGroupGetClusterAddress(group)) {
    if (Logger* l = logFor(LOG_DEBUG))
      logDebug(l, "qx_common: queltaFindServer: Have a cluster address server so using it: %s", serverGetName(cluster));
    {
      // Counted like a pick, so that its recorded outcome balances it.
      MutexHold hold(group->lock);
      cluster->pendingRequests++;
      cluster->totalRequests++;
    }
    request->server = cluster;
    return kStatusOk;
  }
  int status = kServerUsable;
  const uintptr_t salt = static_cast<uintptr_t>(request->requestInfo->requestTime);
  Server* server = serverGroupSelectServer(group, salt, &status, request);
  if (server != nullptr) {
    request->server = server;
    return kStatusOk;
  }
  if (status == kServerAtMaxConnections) {
    if (Logger* l = logFor(LOG_WARNING))
      logWarning(l, "qx_common: queltaFindServer: Application servers have reached maximum connection limit");
    return kStatusServerBusy;
  }
  if (Logger* l = logFor(LOG_ERROR)) logError(l, "qx_common: queltaFindServer: Failed to find a server");
  return kStatusNoServer;
}
