// The server: listening sockets, an acceptor thread that deals connections to
// the worker threads in turn, and per worker a fiber scheduler over its own
// epoll set. A connection waiting for a request costs no thread and no fiber;
// once its head is complete a fiber of its worker runs the request, and a
// slow browser or app server parks that fiber, not the worker.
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
