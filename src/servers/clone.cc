/*
 * Resolves session-affinity clone ids to servers of a group. The plain lookup compares ids only,
 * while the request path moves the caller's ids into a list of tried ones and looks for a usable
 * candidate for each in turn. If none is found, the last unusable match decides what follows: with
 * one, another primary and then a backup stands in for it; without one, the backups are searched
 * for the same ids, provided no primary is up. A server returned by the request path has already
 * been counted.
 */
#include "servers/clone.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "servers/load_balance.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

// Chooses as its namesake in load_balance.cc does, so affinity and load balancing draw on the same
// servers. Only null is tested: an empty primary list still replaces the servers.
List* candidateList(const ServerGroup* group) {
  return group->primaryServers != nullptr ? group->primaryServers : group->servers;
}

// An index below n drawn like the load-balancing seeds.
int randBelow(int n, uintptr_t salt) { return n < 1 ? 0 : static_cast<int>(serverGroupRandomIndex(n, salt)); }

// A null on either side is no match, which lets isTried be given a backup's cloneID unchecked.
bool sameId(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

bool isTried(List* tried, const char* cloneId) {
  ListCursor cursor;
  for (void* id = listGetFirst(tried, &cursor); id != nullptr; id = listGetNext(tried, &cursor))
    if (sameId(static_cast<const char*>(id), cloneId)) return true;
  return false;
}

// The first server of `list` holding `cloneId` that can take a request,
// counted; the last matching one that cannot, and its place, go to the caller.
Server* findUsableClone(ServerGroup* group, List* list, const char* cloneId, int* statusOut,
                        Server** unusable, ListCursor* unusablePosition) {
  ListCursor cursor;
  for (void* p = listGetFirst(list, &cursor); p != nullptr; p = listGetNext(list, &cursor)) {
    Server* s = static_cast<Server*>(p);
    if (s->cloneID == nullptr) {
      QX_LOG(ERROR, "qx_server_group: serverGroupFindClone: Null clone ID for %s", orEmpty(s->name));
      continue;
    }
    QX_LOG(DEBUG, "qx_server_group: serverGroupFindClone: Comparing curCloneID '%s' to server clone id '%s'", cloneId,
           s->cloneID);
    if (std::strcmp(cloneId, s->cloneID) != 0) continue;
    QX_LOG(DEBUG, "qx_server_group: serverGroupFindClone: Match for clone '%s'", cloneId);
    *statusOut = serverGroupCheckAndCount(s, group->retryInterval);
    // An unusable match does not end the search, since a later server in the list may hold the
    // same id.
    if (*statusOut == kServerUsable) return s;
    if (unusable != nullptr) {
      *unusable = s;
      *unusablePosition = cursor;
    }
  }
  return nullptr;
}

// The usable primary server that stands in for an unusable affine one,
// counted; null when none is usable or others took the last connection its
// limit allows since the check.
Server* substitutePrimary(ServerGroup* group, ListCursor position, uintptr_t salt, int* statusOut) {
  Server* s;
  if (group->failoverToNext) {
    QX_LOG(DEBUG, "Getting next server by failoverToNext");
    s = serverGroupGetNextUpPrimaryServer(group, &position, salt, statusOut);
  } else {
    // The draw is 0 to count - 2 and the skip one more, so the sweep does not start at the affine
    // server. With 4 primaries and the affine one at index 1, skips of 1, 2 and 3 land on 2, 3 and
    // 0. A lone primary wraps round to itself.
    const int k = randBelow(group->primaryServerCount - 1, salt);
    QX_LOG(DEBUG, "Getting next server by distribution serv=%d", k + 1);
    s = serverGroupGetRandomUpPrimaryServer(group, &position, salt, statusOut, k + 1, group->primaryServerCount);
  }
  // Both searches only check the server. Counting must follow on the same thread, because it
  // recognises a retry claimed by that check and gives it back if the limit has been reached
  // meanwhile.
  if (s == nullptr) return nullptr;
  *statusOut = serverGroupCountCheckedPick(s);
  return *statusOut == kServerUsable ? s : nullptr;
}

}  // namespace

Server* serverGroupGetServerByID(ServerGroup* group, const char* cloneId) {
  if (cloneId == nullptr) return nullptr;
  // Candidates come first, so they win over a backup with the same id. Where a primary list
  // exists, a server found only in group->servers is not looked up.
  List* lists[] = {candidateList(group), group->backupServers};
  for (List* list : lists) {
    if (list == nullptr) continue;
    ListCursor cursor;
    for (void* p = listGetFirst(list, &cursor); p != nullptr; p = listGetNext(list, &cursor)) {
      Server* s = static_cast<Server*>(p);
      if (s->cloneID == nullptr) {
        QX_LOG(ERROR, "qx_server_group: serverGroupGetServerByID: Null clone ID for %s", orEmpty(s->name));
        continue;
      }
      QX_LOG(TRACE, "Comparing curCloneID '%s' to server clone id '%s'", cloneId, s->cloneID);
      if (std::strcmp(cloneId, s->cloneID) == 0) {
        QX_LOG(DEBUG, "Match for clone '%s'", cloneId);
        return s;
      }
    }
  }
  return nullptr;
}

Server* serverGroupFindClone(ServerGroup* group, List* cloneIds, uintptr_t salt, int* statusOut, int* noMatchOut) {
  // The sinks spare the code below null tests. A caller's statusOut is written only when a
  // server's status is taken for a pick; if no id matches, it keeps the value it came with.
  int statusSink = kServerMarkedDown;
  int noMatchSink = 0;
  if (statusOut == nullptr) statusOut = &statusSink;
  if (noMatchOut == nullptr) noMatchOut = &noMatchSink;
  *noMatchOut = 1;
  QX_LOG(TRACE, "qx_server_group: serverGroupFindClone: Looking for clone");
  List* tried = listCreate();
  // Without the tried list nothing is looked up, but the ids are still drained, so the caller
  // finds its list empty here too.
  if (tried == nullptr) {
    while (listRemoveHead(cloneIds) != nullptr) {
    }
    return nullptr;
  }
  // No lock: the lists are fixed, and each pick is counted by the same
  // compare-and-swap against MaxConnections as the load-balancing picks.
  Server* found = nullptr;
  Server* unusable = nullptr;
  ListCursor unusablePosition = nullptr;
  while (const char* id = static_cast<const char*>(listRemoveHead(cloneIds))) {
    // An id that cannot be recorded is skipped, as the backup steps below know only the recorded
    // ones.
    if (!listAddToTail(tried, const_cast<char*>(id))) continue;
    found = findUsableClone(group, candidateList(group), id, statusOut, &unusable, &unusablePosition);
    if (found != nullptr) break;
  }
  // The caller's List ends empty whatever was found.
  while (listRemoveHead(cloneIds) != nullptr) {
  }
  if (found != nullptr) {
    *noMatchOut = 0;
  } else if (group->primaryServers == nullptr) {
    // The failover rules need a primary list. Without one the result stays null, and the backups
    // are not consulted even if an id matched an unusable server.
    QX_LOG(WARNING, "PrimaryServer tag missing from config");
  } else if (unusable != nullptr) {
    found = substitutePrimary(group, unusablePosition, salt, statusOut);
    if (found != nullptr) {
      QX_LOG(DEBUG, "qx_server_group: serverGroupFindClone: Returning primary server (match not found) %s",
             orEmpty(found->name));
    } else {
      QX_LOG(DEBUG, "qx_server_group: serverGroupFindClone: No primary servers found; searching for backup server");
      if (group->backupServers != nullptr) {
        // Counted by the backup search itself.
        Server* backup = serverGroupGetNextUpBackupServer(group, salt, statusOut);
        // This backup was chosen by availability, not by id, so its id is compared with the tried
        // ones before that list is destroyed.
        if (backup != nullptr) {
          QX_LOG(DEBUG, "qx_server_group: serverGroupFindClone: Returning next up backup server %s",
                 orEmpty(backup->name));
          *noMatchOut = isTried(tried, backup->cloneID) ? 0 : 1;
          listDestroy(tried);
          return backup;
        }
      }
    }
  } else {
    QX_LOG(DEBUG, "qx_server_group: serverGroupFindClone: No match in primaryservers, are any available ?");
    bool primaryUp = false;
    ListCursor cursor;
    for (void* p = listGetFirst(group->primaryServers, &cursor); p != nullptr && !primaryUp;
         p = listGetNext(group->primaryServers, &cursor)) {
      Server* s = static_cast<Server*>(p);
      // Weights are ignored, so a primary with its weight used up still counts as up, while one at
      // its connection limit does not.
      if (serverGroupCheckServerStatus(s, group->retryInterval, salt, 1) != kServerUsable) continue;
      QX_LOG(DEBUG,
             "qx_server_group: serverGroupFindClone: Primary servers available, not searching backup servers for "
             "a match");
      // The check may have claimed the retry; no request goes there from here.
      if (serverGroupTakeRetryClaim() == s) s->retryInProgress = 0;
      primaryUp = true;
    }
    // With a primary up the result stays null and noMatchOut 1, and nothing has been counted.
    if (!primaryUp && group->backupServers != nullptr) {
      QX_LOG(DEBUG, "qx_server_group: serverGroupFindClone: No match in primaryservers, checking backups for match");
      ListCursor t;
      for (void* id = listGetFirst(tried, &t); id != nullptr && found == nullptr; id = listGetNext(tried, &t))
        found = findUsableClone(group, group->backupServers, static_cast<const char*>(id), statusOut, nullptr, nullptr);
      if (found != nullptr) *noMatchOut = 0;
    }
  }
  listDestroy(tried);
  if (found == nullptr)
    QX_LOG(DEBUG, "qx_server_group: serverGroupFindClone: Failed to find server that matched the clone id");
  return found;
}
