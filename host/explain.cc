/*
 * Explains how the engine would route one URL with its headers, and prints the answer as text or
 * as one line of JSON without forwarding a request. explainRequest checks and loads the
 * configuration, splits the URL and lets queltaChooseRoute test the routes, with visitRoute noting
 * what each test said. For a chosen route, explainAffinity looks for clone ids in the request and
 * peekLoadBalance reads the state of the server group. All of them write into one Explanation,
 * which a printer reads at the end. The steps build on each other: the affinity names must be set
 * before explainAffinity runs, and the cluster address replaces what peekLoadBalance found.
 */
#include "explain.h"

#include <cstdio>
#include <string_view>

#include "config/config.h"
#include "config/config_check.h"
#include "config/config_parser.h"
#include "config/route.h"
#include "engine/affinity.h"
#include "engine/match.h"
#include "core/request.h"
#include "foundation/canonical_path.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/mpool.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "http/htrequest.h"
#include "servers/clone.h"
#include "servers/load_balance.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {


// The engine's message names these; a Uri without its own names uses them.
constexpr const char* kDefaultCookie = "JSESSIONID";
constexpr const char* kDefaultUrlIdentifier = "jsessionid";
// Searched besides the Uri's own cookie name and ahead of it, so a clone id found here comes first
// in the list.
constexpr const char* kSslCookie = "SSLJSESSION";

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative,
  // pass the test for less than 0x20 and be escaped as control characters.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // The escape takes six characters and the terminating NUL, so seven of the eight bytes are
      // used.
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// What is known of one tested route. The vhost and uri fields come from visitRoute's own calls of
// the group tests; accepted, score and exact are the engine's verdict on the route as a whole.
struct RouteLine {
  std::string vhostGroup, uriGroup, serverGroup;
  int vhostMatched = 0, vhostScore = 0;
  int uriMatched = 0, uriScore = 0;
  int accepted = 0, score = 0, exact = 0;
};

// One clone id found in the request, kept even when no server has it, so that the output shows why
// it did not help. The order of these lines is the order of preference.
struct CloneLine {
  std::string source;  // "cookie JSESSIONID", "url jsessionid", ...
  std::string cloneId;
  std::string server;  // empty: no server of the group has that id
  int markedDown = 0;
};

// Holds copies of all texts, no pointers into the Config or the pool. The fields after chosenIndex
// are filled only when routeChosen is set, and the printers stop before them otherwise.
struct Explanation {
  std::string host, uri, client;
  int port = 0;
  std::string pathProblem;  // set: the path would be refused for the app servers
  std::vector<RouteLine> routes;
  bool routeChosen = false;
  std::string why;  // without a route
  // Counts from 0 in routes, while both printers add 1: the third route has index 2 and is shown
  // as route 3.
  int chosenIndex = -1;
  std::string serverGroup, affinityCookie, affinityURL, loadBalance;
  bool sessionAffinity = false;
  std::vector<CloneLine> clones;
  std::string affinityServer;   // empty: none
  std::string affinityWhy;
  std::string clusterAddress;
  std::string nextPick;         // "a" or "random start among a, b"
  std::vector<std::string> candidates;  // "name (up|marked down)"
};

// The context that queltaChooseRoute hands back to visitRoute as a void pointer. It owns nothing
// and lives on explainRequest's stack.
struct Visit {
  const RequestInfo* info;
  const Config* config;
  MPool* pool;
  Explanation* out;
};

// Each route's group results are asked of the engine's own tests again, so
// that a route whose host test failed still shows what its URI test says.
void visitRoute(void* context, const Route* route, int accepted, int score, int exact) {
  Visit* v = static_cast<Visit*>(context);
  RouteLine line;
  line.vhostGroup = orEmpty(routeGetVhostGroupName(route));
  line.uriGroup = orEmpty(routeGetUriGroupName(route));
  line.serverGroup = orEmpty(routeGetServerGroupName(route));
  int e = 0;
  line.vhostMatched = queltaVhostMatch(route->vhostGroup, v->info->hostname,
                                       queltaPortNumberForMatching(v->info, v->config), &line.vhostScore, &e);
  // The URI test takes a writable string, so it gets a pool copy; whatever it does to the text
  // cannot reach info->uri, which later routes are tested against.
  char* uri = v->info->uri != nullptr ? mpoolStrdup(v->pool, v->info->uri) : nullptr;
  const char* cookie = nullptr;
  const char* url = nullptr;
  line.uriMatched = queltaUriMatch(route->uriGroup, uri, &line.uriScore, &e, &cookie, &url);
  line.accepted = accepted;
  line.score = score;
  line.exact = exact;
  v->out->routes.push_back(line);
}

// Looks at the group under its lock without picking: nothing is counted, no
// retry is claimed, the round-robin position stays where it is.
void peekLoadBalance(ServerGroup* group, Explanation* out) {
  out->loadBalance = orEmpty(serverGroupGetLoadBalanceName(group));
  // Held until the function returns, on the early returns too, so the server lists and the
  // iterator are read under a single hold.
  MutexHold hold(group->lock);
  const bool primaries = group->primaryServers != nullptr;
  // Primary servers, where the group has them, are the only candidates listed; the group's other
  // servers then do not show up in the output.
  List* candidates = primaries ? group->primaryServers : group->servers;
  ListCursor cursor;
  std::vector<Server*> servers;
  for (void* p = listGetFirst(candidates, &cursor); p != nullptr; p = listGetNext(candidates, &cursor))
    servers.push_back(static_cast<Server*>(p));
  std::string usable;
  for (Server* s : servers) {
    const bool down = serverIsMarkedDown(s) != 0;
    const bool weightless = serverGroupServerIsWeightless(group, s) != 0;
    // Being marked down is reported ahead of weight 0, so a server that is both shows as marked
    // down.
    out->candidates.push_back(std::string(orEmpty(serverGetName(s))) +
                              (down ? " (marked down)" : weightless ? " (weight 0)" : " (up)"));
    if (!down && !weightless) usable += (usable.empty() ? "" : ", ") + std::string(orEmpty(serverGetName(s)));
  }
  if (usable.empty()) {
    out->nextPick = "none up";
    return;
  }
  if (group->loadBalance == kLoadBalanceRandom) {
    out->nextPick = "random among " + usable;
    return;
  }
  if (group->iterator == nullptr) {
    // The first pick of a group starts at a random candidate.
    out->nextPick = "random start among " + usable;
    return;
  }
  // A copy of the group's cursor, so stepping it leaves the group's own alone. The walk starts
  // after the last position and wraps at the end: with a, b and c, the cursor on b and c marked
  // down, c is passed over and a is the next pick. As many steps as there are servers bring it
  // back to b itself if the others are down.
  ListCursor position = group->iterator;
  for (size_t i = 0; i < servers.size(); ++i) {
    void* next = listGetNext(candidates, &position);
    if (next == nullptr) next = listGetFirst(candidates, &position);
    Server* s = static_cast<Server*>(next);
    if (s != nullptr && !serverIsMarkedDown(s)) {
      out->nextPick = orEmpty(serverGetName(s));
      return;
    }
  }
}

// Collects the clone ids of the request and picks the server they lead to. Reads affinityCookie,
// affinityURL and sessionAffinity from out, so the caller must have set them. rawUrl is the path
// as given, not the canonical form used for matching the routes.
void explainAffinity(const RequestInfo* info, const std::string& rawUrl, const std::vector<std::string>& headers,
                     ServerGroup* group, Explanation* out) {
  MPool* pool = info->pool;
  HTRequest* htreq = htrequestCreate(pool, 64);
  if (htreq == nullptr) return;
  htrequestSetURL(htreq, rawUrl.c_str());
  for (const std::string& header : headers) {
    const size_t colon = header.find(':');
    // A header without a colon is skipped silently.
    if (colon == std::string::npos) continue;
    std::string name = header.substr(0, colon);
    size_t start = colon + 1;
    while (start < header.size() && (header[start] == ' ' || header[start] == '\t')) ++start;
    // The name is passed without its colon and the value without leading blanks, so "Cookie:  a=b"
    // is stored as Cookie with the value a=b.
    htrequestSetHeader(htreq, name.c_str(), header.c_str() + start);
  }
  const char separator = serverGroupGetCloneSeparatorChange(group) ? '+' : ':';
  struct Source {
    std::string label;
    List* values;
  };
  char* urlCopy = mpoolStrdup(pool, rawUrl.c_str());
  // The order decides: the ids are tried in the order of these sources, so one from a cookie wins
  // over one from the URL.
  Source sources[] = {
      {std::string("cookie ") + kSslCookie, htrequestGetCookieValue(htreq, kSslCookie)},
      {"cookie " + out->affinityCookie, htrequestGetCookieValue(htreq, out->affinityCookie.c_str())},
      {"url " + out->affinityURL,
       urlCopy != nullptr ? queltaParseSessionID(pool, urlCopy, out->affinityURL.c_str()) : nullptr},
  };
  for (Source& source : sources) {
    ListCursor cursor;
    for (void* v = listGetFirst(source.values, &cursor); v != nullptr; v = listGetNext(source.values, &cursor)) {
      List* ids = queltaParseCloneID(pool, static_cast<const char*>(v), separator);
      ListCursor idCursor;
      for (void* id = listGetFirst(ids, &idCursor); id != nullptr; id = listGetNext(ids, &idCursor)) {
        CloneLine line;
        line.source = source.label;
        // Copied into a string, because the list that holds the id is destroyed after this loop.
        line.cloneId = static_cast<const char*>(id);
        // Taken anew for each id and released at the end of each round. The server pointer is used
        // only inside the hold; the line keeps just its name and its mark.
        MutexHold hold(group->lock);
        if (Server* server = serverGroupGetServerByID(group, line.cloneId.c_str())) {
          line.server = orEmpty(serverGetName(server));
          line.markedDown = serverIsMarkedDown(server);
        }
        out->clones.push_back(line);
      }
      listDestroy(ids);
    }
    listDestroy(source.values);
  }
  // Checked after the search on purpose of the output: the ids found are still listed, but none of
  // them leads to a server.
  if (!out->sessionAffinity) {
    out->affinityWhy = "no server of the group has a clone id";
    return;
  }
  // The first id that names a server that is up wins. If the cookie gives c1, whose server is
  // marked down, and then c2, whose server is up, the server of c2 is chosen.
  for (const CloneLine& line : out->clones) {
    if (!line.server.empty() && !line.markedDown) {
      out->affinityServer = line.server;
      return;
    }
  }
  out->affinityWhy = out->clones.empty() ? "no clone id in the request"
                                         : "no clone id of the request names a server of the group that is up";
}

// Writes the explanation for a reader, one fact a line. Empty group names show as (any), and
// without a route the output ends at the reason.
void printText(const Explanation& e) {
  std::printf("request: host %s port %d uri %s%s%s\n", e.host.c_str(), e.port, e.uri.c_str(),
              e.client.empty() ? "" : " client ", e.client.c_str());
  if (!e.pathProblem.empty()) std::printf("path: refused for the app servers (%s)\n", e.pathProblem.c_str());
  for (size_t i = 0; i < e.routes.size(); ++i) {
    const RouteLine& r = e.routes[i];
    std::printf("route %zu: vhost group %s %s (score %d), uri group %s %s (score %d), server group %s: %s",
                i + 1, r.vhostGroup.empty() ? "(any)" : r.vhostGroup.c_str(), r.vhostMatched ? "matched" : "failed",
                r.vhostScore, r.uriGroup.empty() ? "(any)" : r.uriGroup.c_str(), r.uriMatched ? "matched" : "failed",
                r.uriScore, r.serverGroup.c_str(), r.accepted ? "accepted" : "not accepted");
    if (r.accepted) std::printf(", score %d exact %d", r.score, r.exact);
    // The index is compared as int because chosenIndex is -1 without a route, so that no line gets
    // the mark.
    std::printf("%s\n", static_cast<int>(i) == e.chosenIndex ? "  <= chosen" : "");
  }
  if (!e.routeChosen) {
    std::printf("no route: %s\n", e.why.c_str());
    return;
  }
  std::printf("chosen route: %d, server group %s\n", e.chosenIndex + 1, e.serverGroup.c_str());
  std::printf("affinity cookie: %s\naffinity url identifier: %s\n", e.affinityCookie.c_str(), e.affinityURL.c_str());
  for (const CloneLine& c : e.clones)
    std::printf("clone id %s (%s): %s\n", c.cloneId.c_str(), c.source.c_str(),
                c.server.empty() ? "no server of the group" : (c.server + (c.markedDown ? " (marked down)" : "")).c_str());
  if (!e.affinityServer.empty())
    std::printf("affinity server: %s\n", e.affinityServer.c_str());
  else
    std::printf("affinity server: none (%s)\n", e.affinityWhy.c_str());
  if (!e.clusterAddress.empty()) std::printf("cluster address: %s\n", e.clusterAddress.c_str());
  std::printf("load balancing: %s over", e.loadBalance.c_str());
  for (const std::string& c : e.candidates) std::printf(" %s", c.c_str());
  std::printf("\nnext pick: %s\n", e.nextPick.c_str());
}

// Builds the whole object first and prints it as a single line. The keys vary: pathRefused appears
// only for a refused path, affinityWhy only without an affinity server, and without a chosen route
// the object ends after route (null) and why.
void printJson(const Explanation& e) {
  std::string o = "{\"request\":{\"host\":" + jsonString(e.host) + ",\"port\":" + std::to_string(e.port) +
                  ",\"uri\":" + jsonString(e.uri) + ",\"client\":" + jsonString(e.client) + "}";
  if (!e.pathProblem.empty()) o += ",\"pathRefused\":" + jsonString(e.pathProblem);
  o += ",\"routes\":[";
  for (size_t i = 0; i < e.routes.size(); ++i) {
    const RouteLine& r = e.routes[i];
    if (i > 0) o += ",";
    o += "{\"vhostGroup\":" + jsonString(r.vhostGroup) + ",\"vhostMatched\":" + (r.vhostMatched ? "true" : "false") +
         ",\"vhostScore\":" + std::to_string(r.vhostScore) + ",\"uriGroup\":" + jsonString(r.uriGroup) +
         ",\"uriMatched\":" + (r.uriMatched ? "true" : "false") + ",\"uriScore\":" + std::to_string(r.uriScore) +
         ",\"serverGroup\":" + jsonString(r.serverGroup) + ",\"accepted\":" + (r.accepted ? "true" : "false") +
         ",\"score\":" + std::to_string(r.score) + ",\"exact\":" + std::to_string(r.exact) + "}";
  }
  o += "]";
  if (!e.routeChosen) {
    o += ",\"route\":null,\"why\":" + jsonString(e.why) + "}";
    std::printf("%s\n", o.c_str());
    return;
  }
  o += ",\"route\":" + std::to_string(e.chosenIndex + 1) + ",\"serverGroup\":" + jsonString(e.serverGroup) +
       ",\"affinityCookie\":" + jsonString(e.affinityCookie) + ",\"affinityURL\":" + jsonString(e.affinityURL) +
       ",\"cloneIds\":[";
  for (size_t i = 0; i < e.clones.size(); ++i) {
    const CloneLine& c = e.clones[i];
    if (i > 0) o += ",";
    o += "{\"source\":" + jsonString(c.source) + ",\"cloneId\":" + jsonString(c.cloneId) + ",\"server\":" +
         (c.server.empty() ? std::string("null") : jsonString(c.server)) +
         ",\"markedDown\":" + (c.markedDown ? "true" : "false") + "}";
  }
  o += "],\"affinityServer\":" + (e.affinityServer.empty() ? std::string("null") : jsonString(e.affinityServer));
  if (e.affinityServer.empty()) o += ",\"affinityWhy\":" + jsonString(e.affinityWhy);
  o += ",\"clusterAddress\":" + (e.clusterAddress.empty() ? std::string("null") : jsonString(e.clusterAddress));
  o += ",\"loadBalance\":" + jsonString(e.loadBalance) + ",\"candidates\":[";
  for (size_t i = 0; i < e.candidates.size(); ++i) o += (i > 0 ? "," : "") + jsonString(e.candidates[i]);
  o += "],\"nextPick\":" + jsonString(e.nextPick) + "}";
  std::printf("%s\n", o.c_str());
}

// The request's target as the filter sees it: host and port from the
// authority of an absolute URL or the Host header, the path without query.
bool splitUrl(const ExplainRequest& request, std::string* hostHeader, std::string* target, bool* secure) {
  std::string_view url = request.url;
  *secure = request.secure;
  for (const std::string& header : request.headers) {
    // The name is compared without regard to case, and a bare "Host:" with nothing after it is
    // ignored. With several Host headers the last one counts.
    if (header.size() > 5 && equalsNoCase(std::string(header.substr(0, 5)).c_str(), "host:")) {
      size_t start = 5;
      while (start < header.size() && header[start] == ' ') ++start;
      *hostHeader = header.substr(start);
    }
  }
  size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string_view::npos) {
    std::string scheme(url.substr(0, schemeEnd));
    // An https URL turns secure on; an http URL leaves it as the request set it. Other schemes are
    // refused.
    if (equalsNoCase(scheme.c_str(), "https")) *secure = true;
    else if (!equalsNoCase(scheme.c_str(), "http")) return false;
    url.remove_prefix(schemeEnd + 3);
    const size_t slash = url.find('/');
    std::string authority(url.substr(0, slash));
    // A Host header wins over the authority of the URL. Without one, an https URL that goes on
    // with h:8443/a?b=1 gives the host h:8443 and the target /a?b=1; the query stays in the target
    // and is cut off by the caller.
    if (hostHeader->empty()) *hostHeader = authority;
    url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  }
  if (url.empty() || url[0] != '/') return false;
  *target = std::string(url);
  return true;
}

}  // namespace

// Returns 0 when a route with a server group takes the request, 1 when the request would not be
// forwarded, and 2 when the configuration or the URL cannot be used. Only the first two print an
// explanation.
int explainRequest(const ExplainRequest& request) {
  const ConfigCheckResult check = configCheckFile(request.config.c_str(), LOG_ERROR, stderr);
  if (!check.loaded || check.errors > 0) {
    std::fprintf(stderr, "qrvhost: %s: configuration FAILED\n", request.config.c_str());
    return 2;
  }
  std::string hostHeader, target;
  bool secure = false;
  if (!splitUrl(request, &hostHeader, &target, &secure)) {
    std::fprintf(stderr, "qrvhost: --explain: not a URL: %s\n", request.url.c_str());
    return 2;
  }
  // The second reading only gives the Config: its messages were printed above.
  static Logger quiet = {nullptr, LOG_PLUGIN, nullptr, [](int, const char*, va_list) {}};
  // Kept to be put back on each way out from here on; the quiet logger stays current through the
  // routing and the clean-up as well.
  Logger* previous = logGetCurrent();
  logSetCurrent(&quiet);
  ConfigParser* parser = configParserCreate(request.config.c_str());
  // The comma sets check-only before parsing starts, and a null parser ends the test before either
  // call.
  if (parser == nullptr || (configParserSetCheckOnly(parser, 1), configParserParse(parser) == 0)) {
    configParserDestroy(parser, 1);
    logSetCurrent(previous);
    std::fprintf(stderr, "qrvhost: %s: configuration FAILED\n", request.config.c_str());
    return 2;
  }
  Config* config = configParserGetConfig(parser);
  // With 0 the Config outlives its parser and belongs to this function, which destroys it at the
  // end; the failure path above passes 1 instead.
  configParserDestroy(parser, 0);

  MPool* pool = mpoolCreate();
  Explanation e;
  e.client = request.client;
  const int defaultPort = secure ? 443 : 80;
  char host[512];
  int port = defaultPort;
  // host and port receive the result; localhost and the scheme's default port are handed over as
  // the fallbacks.
  parseHostHeader(hostHeader.empty() ? nullptr : hostHeader.c_str(), secure ? "https" : "http", host,
                  static_cast<int>(sizeof(host)), &port, "localhost", defaultPort);
  std::string path = target.substr(0, target.find('?'));
  RequestInfo info{};
  info.hostname = host;
  info.logicalPort = port;
  info.physicalPort = port;
  info.method = "GET";
  info.pool = pool;
  CanonicalPath canonical{};
  const int canonicalResult = canonicalPath(pool, path.c_str(), &canonical);
  if (canonicalResult == kPathCanonical) {
    info.uri = canonical.decoded;
  } else {
    // A path that has no canonical form is still matched as given, so the output can show which
    // routes would take it. pathProblem then keeps the result from counting as a chosen route.
    info.uri = mpoolStrdup(pool, path.c_str());
    e.pathProblem = orEmpty(canonical.reason);
  }
  e.host = host;
  e.port = port;
  e.uri = orEmpty(info.uri);

  Visit visit{&info, config, pool, &e};
  RouteChoice choice;
  // Fills e.routes through visitRoute while it runs, so an empty list afterwards means that no
  // route was tested.
  const Route* route = queltaChooseRoute(config, &info, &choice, visitRoute, &visit);
  int status = 1;
  if (route == nullptr) {
    e.why = e.routes.empty() ? "the configuration has no route" : "no route accepts the host and URI";
  } else if (choice.noServerGroup) {
    e.why = "the best route has no server group";
  } else if (!e.pathProblem.empty()) {
    e.why = "a route takes the path, but it is refused (400) before forwarding";
  } else {
    status = 0;
    e.routeChosen = true;
    // Routes are tested in the Config's order, each visited once.
    ListCursor cursor;
    int index = 0;
    // Finds the route by its address. The index fits e.routes as well, since visitRoute added its
    // lines in the same order.
    for (const Route* r = configGetFirstRoute(config, &cursor); r != nullptr; r = configGetNextRoute(config, &cursor), ++index)
      if (r == route) e.chosenIndex = index;
    ServerGroup* group = route->serverGroup;
    e.serverGroup = orEmpty(serverGroupGetName(group));
    e.affinityCookie = choice.affinityCookie != nullptr ? choice.affinityCookie : kDefaultCookie;
    e.affinityURL = choice.affinityURL != nullptr ? choice.affinityURL : kDefaultUrlIdentifier;
    e.sessionAffinity = serverGroupGetHasSessionAffinity(group) != 0;
    explainAffinity(&info, target.substr(0, target.find('?')), request.headers, group, &e);
    peekLoadBalance(group, &e);
    // A group with a cluster address sends there whatever affinity did not place.
    if (Server* cluster = serverGroupGetClusterAddress(group)) {
      e.clusterAddress = orEmpty(serverGetName(cluster));
      // Overwrites the pick from peekLoadBalance, so this must stay after that call; the
      // candidates it listed are still printed.
      e.nextPick = e.clusterAddress + " (the cluster address)";
    }
  }
  if (request.json)
    printJson(e);
  else
    printText(e);
  // Comes after printing and the last use of info, whose uri lies in this pool.
  mpoolDestroy(pool);
  configDestroy(config);
  logSetCurrent(previous);
  return status;
}
