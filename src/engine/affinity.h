// The choice of a server for each attempt of a request: the group's cluster
// address, else load balancing. Every server chosen here has been counted on
// its group (pendingRequests), and the caller records exactly one outcome for
// it with serverSetFailoverStatus. Takes the group lock only for the pick.
#pragma once

struct QXRequest;

// 0 with the request's server set; 4 when no server is usable, 8 when every
// candidate is at its MaxConnections limit.
int queltaFindServer(QXRequest* request);
