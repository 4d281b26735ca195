// What a newly read Config changes against the one it replaces, in a few
// words for the reload's log line: the server groups, servers and routes it
// adds, removes or changes. Reads both Configs' configured fields only (never
// the state requests change), so the caller needs no group lock; both must
// stay alive for the call.
#pragma once

#include <string>

struct Config;

// "groups +new -old ~changed, servers +group/server ..., routes +1 -1 ~1",
// naming at most a few of each kind; "no change to groups, servers or
// routes" when there is none. A null `before` (the first load) counts
// everything in `after` as added.
std::string configDescribeChanges(const Config* before, const Config* after);
