/*
 * Scans the group once under its lock for the marked-down server with the smallest mark-down time
 * and counts it before the lock is released. The caller's bit mask carries the servers already
 * tried from one call to the next.
 */
#include "servers/last_resort.h"

#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "foundation/util.h"
#include "servers/load_balance.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

constexpr int kTrackedServers = 64;

}  // namespace

Server* serverGroupPickMarkedDown(ServerGroup* group, uint64_t* tried) {
  if (group == nullptr) return nullptr;
  Server* oldest = nullptr;
  int oldestIndex = -1;
  {
    MutexHold hold(group->lock);
    ListCursor cursor;
    int index = 0;
    for (Server* s = serverGroupGetFirstServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextServer(group, &cursor), ++index) {
      if (!serverIsMarkedDown(s) || serverHasReachedMaxConnections(s)) continue;
      // The mask has no bit for index 64 and above, and such a shift would be undefined, so those
      // servers are not remembered as tried.
      if (index < kTrackedServers && (*tried & (uint64_t{1} << index)) != 0) continue;
      // With equal times the server earlier in the list stays chosen.
      if (oldest == nullptr || serverGetMarkedDownTime(s) < serverGetMarkedDownTime(oldest)) {
        oldest = s;
        oldestIndex = index;
      }
    }
    if (oldest == nullptr) return nullptr;
    serverGroupIncrementConnectionCount(oldest);
  }
  if (oldestIndex < kTrackedServers) *tried |= uint64_t{1} << oldestIndex;
  QX_LOG(WARNING,
         "qx_server_group: serverGroupPickMarkedDown: No server of %s is usable; trying %s, marked down longest ago",
         orEmpty(group->name), orEmpty(oldest->name));
  return oldest;
}
