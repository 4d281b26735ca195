// The choice of a server for each attempt of a request: session affinity
// (clone ids behind the session id in the session cookies or the rewritten
// URL, or partition ids resolved through the group's partition table), else
// the group's cluster address, else load balancing. Every server chosen here
// has been counted on its group (pendingRequests), and the caller records
// exactly one outcome for it with serverSetFailoverStatus. The group lock is
// taken only inside the lookups; parsed ids live in the request's pool.
#pragma once

struct List;
struct MPool;
struct QXRequest;

// 0 with the request's server set; 2 when the partition-table lookup found no
// server, 4 when no server is usable, 8 when every candidate is at its
// MaxConnections limit.
int queltaFindServer(QXRequest* request);
// 0 with the request's server set and its affinity pick recorded; 1 when
// affinity gave no server; 25 when the partition-table lookup found none.
// Adds "$QXFO: TRUE" (once) when the server does not hold the session, and
// removes it when it does.
int queltaHandleSessionAffinity(QXRequest* request);
// The session ids of path parameter `identifier` in `url` (a pool copy, whose
// ';' after each id become terminators), each still starting with
// "identifier="; null when there is none.
List* queltaParseSessionID(MPool* pool, char* url, const char* identifier);
// The clone ids after the first separator of `sessionId`, each cut at its
// first '*', copied into the pool; empty without a separator, null on lack
// of memory. The List is the caller's to listDestroy.
List* queltaParseCloneID(MPool* pool, const char* sessionId, char separator);
