/*
 * Keeps a server group's partition table, which maps partition ids to clone ids, and uses it to
 * find servers. The table arrives as header text, with a reply (queltaStorePartitionTable) or
 * through a separate fetch (getPartitionTableForServerGroup); both hand it to
 * serverGroupSetPartitionTable, which parses it and swaps it in. serverGroupFindDwlmServer looks
 * ids up and reports through dwlmStatus whether a newer table should be fetched. Table and version
 * are shared between requests, so readers hold a PartitionRead while following pointers into them.
 */
#include "engine/partition_table.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "config/config.h"
#include "config/transport.h"
#include "core/request.h"
#include "core/status.h"
#include "engine/connection.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "http/htclient.h"
#include "http/htresponse.h"
#include "http/stream.h"
#include "servers/clone.h"
#include "servers/load_balance.h"
#include "servers/partition_state.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

// The partition-table fetch has its own time-outs, whatever the server's.
constexpr int kTableConnectTimeout = 5;
constexpr int kTableIOTimeout = 10;

// The request's time is the salt, so the picks made during one fetch all use the same value.
uintptr_t saltOf(const QXRequest* request) { return static_cast<uintptr_t>(request->requestInfo->requestTime); }

// Returns a malloc'd, terminated copy for pcPairDestroy to free, or null when memory runs out. A
// length of 0 gives an empty string, not null.
char* copyRange(const char* start, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, start, length);
  copy[length] = '\0';
  return copy;
}

// The group's version copied into the pool, or null without one.
const char* heldVersion(QXRequest* request) {
  // The version may be read only while this object lives, since another thread can install a new
  // table; the copy in the request's pool outlasts it.
  PartitionRead read(&request->serverGroup->partition);
  const PartitionState* state = read.state();
  if (state == nullptr || state->version == nullptr) return nullptr;
  return mpoolStrdup(request->requestInfo->pool, state->version);
}

// Closes what picking a server opened: the group learns the outcome and whether this request held
// the retry claim on that server. The claim is cleared afterwards, because the recording call
// still has to see it.
void releaseServer(QXRequest* request, Server* server, int outcome) {
  serverGroupRecordOutcome(request->serverGroup, server, outcome, request->retryClaim == server ? 1 : 0);
  if (request->retryClaim == server) request->retryClaim = nullptr;
  request->server = nullptr;
  request->transport = nullptr;
}

}  // namespace

// Serves as the list's destroy function and also cleans up a half-built pair: free accepts null,
// so either id may be missing.
void pcPairDestroy(void* data) {
  PCPair* pair = static_cast<PCPair*>(data);
  if (pair == nullptr) return;
  QX_LOG(DEBUG, "qx_server: pcPairDestroy: Destroying PCPairings");
  std::free(pair->partitionID);
  std::free(pair->cloneID);
  delete pair;
}

// Splits the text at ';' and each entry at its first ':', so a clone id may itself contain colons.
// "12:a1;;34:b2" gives 12 with a1 and 34 with b2; the empty entry is skipped, as is one without a
// colon. An empty text gives an empty list, whereas null means a null text or a failed allocation.
List* ParsePartitionIDs(const char* text) {
  if (text == nullptr) return nullptr;
  QX_LOG(DEBUG, "qx_common: ParsePartitionIDs: Parsing partitionID pair from '%s'", text);
  List* pairs = listCreate();
  if (pairs == nullptr) return nullptr;
  listSetDestroyFunc(pairs, pcPairDestroy);
  for (const char* entry = text; *entry != '\0';) {
    const size_t length = std::strcspn(entry, ";");
    // Bounded by the entry's length, so that a colon in a later entry is not taken for this one's.
    const char* colon = static_cast<const char*>(std::memchr(entry, ':', length));
    if (colon != nullptr) {
      PCPair* pair = new (std::nothrow) PCPair{};
      if (pair != nullptr) {
        pair->partitionID = copyRange(entry, static_cast<size_t>(colon - entry));
        // For "12:a1" the length is 5 and the colon stands at 2, which leaves 5 - 2 - 1 = 2
        // characters.
        pair->cloneID = copyRange(colon + 1, length - static_cast<size_t>(colon - entry) - 1);
      }
      if (pair == nullptr || pair->partitionID == nullptr || pair->cloneID == nullptr || !listAddToTail(pairs, pair)) {
        QX_LOG(ERROR, "qx_common: ParsePartitionIDs: Failed to allocate space for clone id from pool");
        // One failed allocation gives up the whole list, so a table cut short by lack of memory is
        // not installed. The pair at hand is not in the list yet and needs its own clean-up.
        pcPairDestroy(pair);
        listDestroy(pairs);
        return nullptr;
      }
      QX_LOG(DEBUG, "Adding partitionID / clone pair '%s' : '%s'", pair->partitionID, pair->cloneID);
    }
    entry += length;
    // Steps over a separator but not over the terminator, where the loop has to stop.
    if (*entry == ';') ++entry;
  }
  QX_LOG(DEBUG, "Returning partitionID / cloneid pair list");
  return pairs;
}

// Returns 1 once the table is installed, else 0. Both strings are copied, so the caller keeps its
// own; a null version is accepted and installed as null.
int serverGroupSetPartitionTable(ServerGroup* group, const char* text, const char* version) {
  if (group == nullptr || text == nullptr) return 0;
  // Parsed and copied before the lock: only the swap happens under it.
  List* table = ParsePartitionIDs(text);
  if (table == nullptr) return 0;
  char* versionCopy = nullptr;
  if (version != nullptr && (versionCopy = strdup(version)) == nullptr) {
    listDestroy(table);
    return 0;
  }
  // After a successful install the slot owns the table and the version copy; after a failed one
  // they are still ours to free.
  if (!partitionSlotInstall(&group->partition, group->lock, table, versionCopy)) {
    listDestroy(table);
    std::free(versionCopy);
    return 0;
  }
  return 1;
}

bool serverGroupHasPartitionTable(ServerGroup* group) { return partitionSlotHasTable(&group->partition); }

// Takes ids off the list as it tries them, so the next call goes on with the id after the last
// match. The order of the ids decides, not that of the table. The clone id returned points into
// state and ends with the caller's PartitionRead.
const char* serverGroupMatchPartitionID(const PartitionState* state, List* partitionIds) {
  QX_LOG(DEBUG, "Looking for partitionID");
  if (state == nullptr) return nullptr;
  while (const char* id = static_cast<const char*>(listRemoveHead(partitionIds))) {
    ListCursor cursor;
    for (void* p = listGetFirst(state->pairs, &cursor); p != nullptr; p = listGetNext(state->pairs, &cursor)) {
      const PCPair* pair = static_cast<const PCPair*>(p);
      QX_LOG(DEBUG, "Comparing curCloneID '%s' to partitionID '%s'", id, pair->partitionID);
      if (std::strcmp(id, pair->partitionID) == 0) {
        QX_LOG(DEBUG, "Match found for partitionID '%s'", id);
        return pair->cloneID;
      }
    }
  }
  return nullptr;
}

Server* serverGroupFindDwlmServer(ServerGroup* group, List* partitionIds, uintptr_t salt, int* statusOut,
                                  int* dwlmStatus, int* noMatchOut, QXRequest* request) {
  int statusSink = kServerMarkedDown;
  int noMatchSink = 0;
  // These two outputs may be null; dwlmStatus may not, as it is read on entry.
  if (statusOut == nullptr) statusOut = &statusSink;
  if (noMatchOut == nullptr) noMatchOut = &noMatchSink;
  QX_LOG(DEBUG, "qx_server_group: serverGroupFindDwlmServer: Looking for dwlm pair");
  const int entry = *dwlmStatus;
  // In these four states the table is passed over and the pick goes straight to
  // serverGroupSelectServer. Other values, kDwlmTableReceived among them, try the table first.
  const bool useTable = !(entry == kDwlmLookupDone || entry == kDwlmFetchTable || entry == kDwlmNoTableReceived ||
                          entry == kDwlmRetrying);
  if (useTable) {
    PartitionRead read(&group->partition);
    Server* server = nullptr;
    const char* cloneId = nullptr;
    // A clone id that names no server of the group moves on to the next partition id. Each pass
    // uses up at least one id, so the loop ends with a server or with an exhausted list.
    while (server == nullptr) {
      cloneId = serverGroupMatchPartitionID(read.state(), partitionIds);
      if (cloneId == nullptr) {
        QX_LOG(DEBUG, "qx_server_group: serverGroupFindDwlmServer: Failed to find dwlm server");
        *noMatchOut = 1;
        return nullptr;
      }
      server = serverGroupGetServerByID(group, cloneId);
    }
    QX_LOG(DEBUG, "qx_server_group: serverGroupFindDwlmServer: Match for clone '%s'", cloneId);
    *statusOut = serverGroupCheckAndCount(server, group->retryInterval);
    if (*statusOut == kServerUsable) {
      *dwlmStatus = kDwlmLookupDone;
      QX_LOG(DEBUG, "qx_server_group: serverGroupFindDwlmServer: Available dwlm server found (dwlmStatus = %d)",
             *dwlmStatus);
      *noMatchOut = 0;
      return server;
    }
    // Decides whether another table is worth asking for. On a first lookup a server that is down
    // leads through kDwlmLookupDone to kDwlmFetchTable below; if the table has just been received,
    // kDwlmRetrying stays and no second fetch is requested.
    if (entry == kDwlmTableReceived) {
      *dwlmStatus = kDwlmRetrying;
      QX_LOG(DEBUG,
             "qx_server_group: serverGroupFindDwlmServer: Server '%s' is down.  Sending request to next up dwlm "
             "server (dwlmStatus = %d)",
             orEmpty(server->name), *dwlmStatus);
    } else {
      *dwlmStatus = kDwlmLookupDone;
      QX_LOG(DEBUG,
             "qx_server_group: serverGroupFindDwlmServer: Server '%s' is down.  Will retrieve updated table from "
             "next up dwlm server (dwlmStatus = %d)",
             orEmpty(server->name), *dwlmStatus);
    }
  }
  Server* picked = serverGroupSelectServer(group, salt, statusOut, request);
  if (picked == nullptr) {
    *dwlmStatus = kDwlmNoServer;
    QX_LOG(DEBUG,
           "qx_server_group: serverGroupFindDwlmServer: Failed to find server to handle request (dwlmStatus = %d)",
           *dwlmStatus);
    *noMatchOut = 1;
    return nullptr;
  }
  // A caller that comes in with kDwlmNoTableReceived falls to the other branch and gets
  // kDwlmRetrying, so a fetch that brought nothing is not requested again.
  if (*dwlmStatus == kDwlmLookupDone || *dwlmStatus == kDwlmFetchTable) {
    *dwlmStatus = kDwlmFetchTable;
    QX_LOG(DEBUG,
           "qx_server_group: serverGroupFindDwlmServer: Retrieve updated dwlm partition table from server %s "
           "(dwlmStatus = %d)",
           orEmpty(picked->name), *dwlmStatus);
  } else {
    *dwlmStatus = kDwlmRetrying;
    QX_LOG(DEBUG, "qx_server_group: serverGroupFindDwlmServer: Retrying request on server %s (dwlmStatus = %d)",
           orEmpty(picked->name), *dwlmStatus);
  }
  *noMatchOut = 0;
  return picked;
}

// Sends the request only; reading the answer is left to the caller. Without a version, "-1" is
// sent.
int queltaGetDWLMTable(Stream* stream, const char* version) {
  QX_LOG(DEBUG, "qx_common: queltaGetDWLMTable: Sending request to get updated partition table");
  std::string text = "GET /_QX/PT HTTP/1.1\r\nHost: _QX_HAPART_WLMUPD:\r\n_QX_HAPRT_WLMVERSION: ";
  text += version != nullptr ? version : "-1";
  text += "\r\n\r\n";
  const int length = static_cast<int>(text.size());
  // A partial write counts as failure, since the request would lack the blank line that ends its
  // headers.
  if (stream != nullptr && streamWrite(stream, text.data(), length) == length) {
    flushStream(stream);
    return kStatusOk;
  }
  QX_LOG(ERROR, "qx_common: queltaGetDWLMTable: Failed writing the partition table request");
  return kStatusNoAnswer;
}

// Makes at most as many tries as the group has servers and stops at the first table stored.
// Nothing is returned; the result shows in the group. Each try that picked a server leaves the
// request's server and transport null.
void getPartitionTableForServerGroup(QXRequest* request) {
  ServerGroup* group = request->serverGroup;
  const int n = serverGroupGetServerCount(group);
  if (n < 1) return;
  {
    // Any browser can ask for a fetch by sending a session id: one fetch at a
    // time, and none for a retry interval after one that brought nothing.
    MutexHold hold(group->lock);
    if (partitionSlotHasTable(&group->partition) || group->partitionFetchInProgress ||
        static_cast<int64_t>(time(nullptr)) < group->partitionFetchNotBefore)
      return;
    // Tested and set under one hold, so two requests cannot both start a fetch. The lock is not
    // kept during the network traffic and this flag stands in for it: a return added before it is
    // cleared would block later fetches for the group.
    group->partitionFetchInProgress = 1;
  }
  HTClient* client = request->client;
  const uintptr_t salt = saltOf(request);
  const char* version = "-1";
  bool stored = false;
  for (int i = 0; i < n && !stored; ++i) {
    int pickStatus = kServerUsable;
    serverGroupTakeRetryClaim();
    Server* server = serverGroupSelectServer(group, salt, &pickStatus, request);
    if (server == nullptr) continue;
    requestNoteRetryClaim(request, server);
    request->server = server;
    // The outcome recorded is the real one, so that a server that refuses
    // the fetch stays marked down.
    int outcome = kStatusOk;
    if (queltaFindTransport(request) != kStatusOk) {
      outcome = kStatusNoServer;
    } else {
      Transport* transport = request->transport;
      int streamStatus = kStatusOk;
      int isNew = 0;
      Stream* stream = queltaGetStream(transport, &streamStatus, &isNew, kTableConnectTimeout, kTableIOTimeout, 0,
                                       transportGetConnectionTTL(transport), configGetASDisableNagle(request->config));
      if (stream == nullptr) {
        outcome = kStatusServerFailed;
      } else {
        htclientSetStream(client, stream);
        HTResponse* response = htclientGetResponse(client);
        if (queltaGetDWLMTable(stream, version) != kStatusOk || !htresponseRead(response, stream)) {
          QX_LOG(DEBUG,
                 "qx_common  :getPartitionTableForServerGroup : Failed to retrieved dwlmTable for server group from "
                 "server %s.Trying another server",
                 orEmpty(serverGetName(server)));
          // A stale idle connection says nothing about the server.
          if (isNew) {
            outcome = kStatusServerFailed;
          } else {
            outcome = kStatusNoAnswer;
            // Other idle connections to this transport may be just as stale, so they are closed as
            // well.
            closeKeepAliveStreams(transport);
          }
        } else if (const char* table = htresponseGetHeader(response, kPartitionTableHeader)) {
          const char* answered = htresponseGetHeader(response, kPartitionVersionHeader);
          const char* held = heldVersion(request);
          // A table is passed over only when both versions are known and equal: held "5" and
          // answered "5" skips it, while "6" or a missing version stores it.
          if (held == nullptr || answered == nullptr || std::strcmp(held, answered) != 0) {
            QX_LOG(DEBUG, " qx_common: getPartitionTableForServerGroup: stored: '%s' new: '%s'", orNull(held),
                   orNull(answered));
            if (serverGroupSetPartitionTable(group, table, answered)) {
              QX_LOG(DEBUG,
                     "qx_common : getPartitionTableForServerGroup : Retrieved dwlmTable for server group from "
                     "server %s",
                     orEmpty(serverGetName(server)));
              stored = true;
            }
          } else {
            // The next server is asked with the version held now. The string lies in the request's
            // pool, so it outlasts this pass.
            version = held;
          }
        }
        // The answer's body is never read: the connection is not reused.
        htclientCloseStream(client);
      }
    }
    // Reached by each pass that picked a server, whatever went wrong, so one outcome is recorded
    // for each pick.
    releaseServer(request, server, outcome);
  }
  MutexHold hold(group->lock);
  group->partitionFetchInProgress = 0;
  // Asks for the table rather than for stored, since another request may have installed one
  // through queltaStorePartitionTable meanwhile.
  if (!partitionSlotHasTable(&group->partition)) {
    // A retryInterval of 60 holds the next fetch back for 60 seconds; 0 or less still gives 1
    // second.
    const int backoff = group->retryInterval > 0 ? group->retryInterval : 1;
    group->partitionFetchNotBefore = static_cast<int64_t>(time(nullptr)) + backoff;
  }
}

// Answers "-1" without a group, a table or a version, and also when the pool copy fails, so
// callers never get null.
const char* queltaPartitionVersion(QXRequest* request) {
  if (request->serverGroup == nullptr) return "-1";
  const char* copy = heldVersion(request);
  return copy != nullptr ? copy : "-1";
}

// Takes over a table that came with a reply. A response without the table header changes nothing,
// because serverGroupSetPartitionTable turns down a null text; an equal version is dropped before
// any parsing.
void queltaStorePartitionTable(QXRequest* request, HTResponse* response) {
  ServerGroup* group = request->serverGroup;
  if (group == nullptr) return;
  const char* table = htresponseGetHeader(response, kPartitionTableHeader);
  const char* answered = htresponseGetHeader(response, kPartitionVersionHeader);
  const char* held = heldVersion(request);
  if (held != nullptr && answered != nullptr && std::strcmp(held, answered) == 0) return;
  QX_LOG(DEBUG, " qx_common: queltaExecute: stored: '%s' new: '%s'", held != nullptr ? held : "null",
         answered != nullptr ? answered : "null");
  serverGroupSetPartitionTable(group, table, answered);
}
