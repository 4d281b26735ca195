// The server: listening sockets, one event loop that holds every connection
// waiting for a request (so idle keep-alive connections cost no thread), and a
// pool of worker threads that run requests. A connection moves to a worker
// once a whole request head has arrived and comes back to the loop when its
// response is done; the loop alone reads heads, so a slow client ties up no
// worker before its head is complete.
#pragma once

#include <string>

struct HostContext;
struct Server;

// Opens every listener of the options; null with error set when one cannot
// be opened.
Server* serverCreate(HostContext* host, std::string* error);
// Prints "listening on ADDR:PORT" on standard error for each listener, with
// the port actually bound: the --listen ones first, then the --tls-listen ones.
void serverAnnounce(Server* server);
// Serves until SIGINT or SIGTERM, then stops accepting, lets the requests
// under way finish (bounded) and returns 0; 1 when some could not be finished.
int serverRun(Server* server);
