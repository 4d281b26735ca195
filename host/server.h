// The server: listening sockets and a pool of worker threads that all wait on
// one epoll set. A connection waiting for a request is parked in the set and
// costs no thread; the worker that gets its readiness event reads the head,
// runs the request and parks it again, so a request never changes threads.
// A slow client ties up no worker before its head is complete.
#pragma once

#include <signal.h>

#include <string>

namespace qrvhost {

struct HostContext;
struct Server;

// Opens every listener of the options; null with error set when one cannot
// be opened.
Server* serverCreate(HostContext* host, std::string* error);
// Prints "listening on ADDR:PORT" on standard error for each listener, with
// the port actually bound: the --listen ones first, then the --tls-listen ones.
void serverAnnounce(Server* server);
// The signals the server takes through its own loop: SIGINT and SIGTERM
// stop it, SIGHUP reloads the module's configuration, SIGUSR1 reopens the
// logs. Blocked in every thread from the start, so none of them is lost or
// kills the process before the loop runs.
void serverSignals(sigset_t* signals);
// Serves until SIGINT or SIGTERM, then stops accepting, lets the requests
// under way finish (bounded) and returns 0; 1 when some could not be finished.
int serverRun(Server* server);

}  // namespace qrvhost
