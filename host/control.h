// What the operator's signals do to a running qrvhost: SIGHUP has the module
// read its configuration again at once; SIGUSR1 reopens the access log and
// has the module reopen its log, for rotation by renaming. Each says on
// standard error what came of it. Run by the thread that takes the signals,
// one at a time, while the workers serve on.
#pragma once

namespace qrvhost {

struct HostContext;

void controlReload(HostContext* host);
void controlReopenLogs(HostContext* host);

}  // namespace qrvhost
