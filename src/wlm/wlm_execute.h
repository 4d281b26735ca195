// Routing by a workload-management library: the request record handed to
// the Config's library, the checking of its answer into the request's server
// list, and the transaction over that list, entry after entry, with the
// engine's rules for when another server may be tried. WLM servers belong to
// no ServerGroup, so no outcome is recorded and nothing is marked down; the
// Config's WLMConnectTimeout and WLMServerIOTimeout (seconds; by default
// those of a Server element) bound every attempt. Runs on the request's
// thread.
#pragma once

struct QXRequest;

// Asks the library of the request's Config for its servers: 0 with the
// request's WLM server list set (of QplServerEntry in the request's pool,
// every entry checked), 1 when the library declined, 5 on an error (an
// unknown result, too many servers, no usable server).
int wlmExecute(QXRequest* request);
// The transaction over the request's WLM server list, in order: engine
// status; on 0 the response head is read and its Stream is the client's.
int wlmWriteRequestReadResponse(QXRequest* request);
