// Partition tables: the pairs of partition id and clone id that the app
// servers of a group send in "$QXPT" with their version, the lookup of a
// request's partition ids in them, and the fetch of a table from a server.
// A table belongs to its ServerGroup; it is replaced under the group lock and
// read without it (servers/partition_state.h). A request's progress through
// the lookup is its dwlmStatus.
#pragma once

#include <cstdint>

#include "foundation/list.h"

struct HTResponse;
struct PartitionState;
struct QXRequest;
struct Server;
struct ServerGroup;
struct Stream;

// The header of a table in an answer, and of its version both ways.
inline constexpr const char kPartitionTableHeader[] = "$QXPT";
inline constexpr const char kPartitionVersionHeader[] = "_QX_HAPRT_WLMVERSION";

// The dwlmStatus values of one request's partition-table lookup.
enum DwlmStatus : int {
  kDwlmStatusInitial = 20,    // the lookup has not started
  kDwlmLookupDone = 21,       // the table gave a server, or its server was down
  kDwlmFetchTable = 22,       // the next attempt fetches a table from the picked server
  kDwlmTableReceived = 23,
  kDwlmNoTableReceived = 24,
  kDwlmNoServer = 25,
  kDwlmRetrying = 26,
};

struct PCPair {
  char* partitionID;  // owned
  char* cloneID;      // owned
};

// Accepts null.
void pcPairDestroy(void* pair);

// Entries "partition:clone" separated by ';'; an entry without ':' gives no
// pair. An empty List for a text without pairs; null on lack of memory.
List* ParsePartitionIDs(const char* text);

// Takes the lock. Replaces table and version when the text parses; 1 then.
int serverGroupSetPartitionTable(ServerGroup* group, const char* text, const char* version);
// Whether the group holds a table.
bool serverGroupHasPartitionTable(ServerGroup* group);

// Consumes ids from the front of partitionIds until one is in the table of
// `state` (pinned by the caller's PartitionRead; null matches nothing); its
// clone id (owned by the table), or null.
const char* serverGroupMatchPartitionID(const PartitionState* state, List* partitionIds);

// Takes no lock and consumes the id List. A returned server has been
// counted; the caller records its affinity pick and one outcome. noMatchOut
// is 0 only when the server holds one of the ids; dwlmStatus moves on.
Server* serverGroupFindDwlmServer(ServerGroup* group, List* partitionIds, uintptr_t salt, int* statusOut,
                                  int* dwlmStatus, int* noMatchOut, QXRequest* request);

// Writes the partition-table request announcing `version` ("-1" for null):
// 0, else 10.
int queltaGetDWLMTable(Stream* stream, const char* version);
// Fetches a partition table for the request's group from one of its servers
// when the group has none; at most one fetch per group at a time, and none for
// a while after every server failed to deliver one. Leaves the request
// without server, transport and Stream.
void getPartitionTableForServerGroup(QXRequest* request);

// The version to announce to the app server ("-1" without one), a copy in
// the request's pool.
const char* queltaPartitionVersion(QXRequest* request);
// Keeps the table an answer carried when its version differs from the held one.
void queltaStorePartitionTable(QXRequest* request, HTResponse* response);
