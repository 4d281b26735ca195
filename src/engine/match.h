// Route matching: decides whether a request belongs to the app servers and,
// for one that does, which route serves it best. Only reads the Config it is
// given (pinned by the caller or here); allocates nothing, copies nothing,
// takes no lock of its own. queltaUriMatch cuts the request's own URI at its
// first ';' for the comparisons and restores it before returning.
#pragma once

#include <cstdint>

struct Config;
struct RequestInfo;
struct QXRequest;
struct VhostGroup;
struct UriGroup;
struct Route;

// The port compared with Vhost ports: physical with VHostMatchingCompat,
// else logical; 0 without a RequestInfo.
int queltaPortNumberForMatching(const RequestInfo* info, const Config* config);
// 1 when some Vhost of the group matches with a score above 0 (always for no
// group); adds the best Vhost's score and exact-match count.
int queltaVhostMatch(const VhostGroup* group, const char* host, int port, int* score, int* exact);
// 1 when some Uri of the group matches with a score above 0 (always for no
// group); adds the best Uri's score and exact-match count and points the two
// outputs at its affinity names.
int queltaUriMatch(const UriGroup* group, char* uri, int* score, int* exact, const char** affinityCookie,
                   const char** affinityURL);
// The best route's score and the affinity names of its winning Uri.
struct RouteChoice {
  int score = 0;
  int exact = 0;
  const char* affinityCookie = nullptr;  // owned by the Config
  const char* affinityURL = nullptr;
  int noServerGroup = 0;  // the returned route won so far but has no server group
};
// The route chosen when a request was first looked at, with what it was
// chosen from: queltaFindServerGroup takes it instead of choosing again while
// the request pins that same Config (pointer and generation: a reload in
// between, or a Config made anew at the same address, makes it choose again)
// and has the same ports. The host and URI are those the decision was made
// for (the caller hands them on unchanged). Null route: choose again.
struct RouteDecision {
  const Config* config = nullptr;
  int64_t generation = 0;
  int physicalPort = 0;
  int logicalPort = 0;
  const Route* route = nullptr;
  RouteChoice choice;
};
// 0 when a route takes the request, 1 when none does. Names "localhost" in a
// RequestInfo without host; may reload the configuration. With a decision,
// the best route is chosen as queltaFindServerGroup would choose it and
// stored there (null route when none takes the request); without one the
// first route that takes the request ends the search.
int queltaShouldHandleRequest(RequestInfo* info, RouteDecision* decision = nullptr);
// Called for every route tested, in the order tested, with its acceptance and
// the score and exact-match count it reached.
using RouteVisitor = void (*)(void* context, const Route* route, int accepted, int score, int exact);
// The route queltaFindServerGroup takes for the request, or null when none
// does; reads the Config only. `visit` (may be null) sees every route tested.
const Route* queltaChooseRoute(const Config* config, const RequestInfo* info, RouteChoice* choice,
                               RouteVisitor visit, void* context);
// 0 with the best route's groups and affinity names stored in the request,
// 1 when no route matches, 6 when the best route so far has no server group.
int queltaFindServerGroup(QXRequest* request);
