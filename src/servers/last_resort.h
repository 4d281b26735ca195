// The last resort of a group whose servers are all marked down: rather than
// failing every request until a RetryInterval ends, a request may try the
// marked-down servers themselves, the one marked longest ago first, since
// servers that were restarted come back well before their retry is due.
#pragma once

#include <cstdint>

struct Server;
struct ServerGroup;

// Takes the lock. The marked-down server of the group (below its
// MaxConnections) marked longest ago that this request has not tried yet,
// counted as a pick; null when none is left. `tried` has bit i set for the
// group's i-th server in list order, for the first 64 servers.
Server* serverGroupPickMarkedDown(ServerGroup* group, uint64_t* tried);
