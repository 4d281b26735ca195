// Session-affinity lookups inside a ServerGroup: the server of a clone id with
// the primary/backup failover rules. The group's partition table and its
// lookups live in engine/partition_table.h. No lookup takes the group lock.
#pragma once

#include <cstdint>

#include "foundation/list.h"

struct Server;
struct ServerGroup;

// The first candidate, else backup server with that clone id; not counted.
Server* serverGroupGetServerByID(ServerGroup* group, const char* cloneId);

// Consumes the id List. A returned server has been counted within its
// MaxConnections; the caller records its affinity pick and one outcome.
// noMatchOut is 0 only when the server holds one of the ids.
Server* serverGroupFindClone(ServerGroup* group, List* cloneIds, uintptr_t salt, int* statusOut, int* noMatchOut);
