// Session-affinity lookups inside a ServerGroup: the server of a clone id with
// the primary/backup failover rules, and the group's partition table (pairs of
// partition id and clone id sent by the app servers) with its lookups.
// The table belongs to the group and is replaced and read under the group lock.
#pragma once

#include <cstdint>

#include "foundation/list.h"

struct Server;
struct ServerGroup;
struct QXRequest;

struct PCPair {
  char* partitionID;  // owned
  char* cloneID;      // owned
};

// The dwlmStatus values of one request's partition-table lookup.
enum {
  kDwlmLookupDone = 21,       // the table gave a server, or its server was down
  kDwlmFetchTable = 22,       // the next attempt fetches a table from the picked server
  kDwlmTableReceived = 23,
  kDwlmNoTableReceived = 24,
  kDwlmNoServer = 25,
  kDwlmRetrying = 26,
};

// Accepts null.
void pcPairDestroy(void* pair);

// Entries "partition:clone" separated by ';'; an entry without ':' gives no
// pair. An empty List for a text without pairs; null on lack of memory.
List* ParsePartitionIDs(const char* text);

// Takes the lock. Replaces table and version when the text parses; 1 then.
int serverGroupSetPartitionTable(ServerGroup* group, const char* text, const char* version);

// Lock held. Consumes ids from the front of partitionIds until one is in the
// table; its clone id (owned by the table), or null.
const char* serverGroupMatchPartitionID(ServerGroup* group, List* partitionIds);
// Lock held. The first candidate, else backup server with that clone id.
Server* serverGroupGetServerByID(ServerGroup* group, const char* cloneId);

// Take the lock themselves and consume the id List. A returned server has
// been counted; the caller records its affinity pick and one outcome.
// noMatchOut is 0 only when the server holds one of the ids.
Server* serverGroupFindClone(ServerGroup* group, List* cloneIds, uintptr_t salt, int* statusOut, int* noMatchOut);
Server* serverGroupFindDwlmServer(ServerGroup* group, List* partitionIds, uintptr_t salt, int* statusOut,
                                  int* dwlmStatus, int* noMatchOut, QXRequest* request);
