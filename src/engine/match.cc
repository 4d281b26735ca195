/*
 * Scores a request's host, port and URI against the configured routes and picks the best one. A
 * route's score is the sum of what queltaVhostMatch and queltaUriMatch add for its two groups;
 * routeAccepts joins the two tests and queltaChooseRoute keeps the highest total.
 * queltaShouldHandleRequest pins a Config for the length of its call and can leave its choice in a
 * RouteDecision. queltaFindServerGroup takes that choice over if the request's own Config and
 * ports still agree, or else chooses anew, and stores the winner in the request. Routes and
 * strings handed out belong to the Config, so they need its pin.
 */
#include "engine/match.h"

#include <cstdint>
#include <cstring>

#include "config/config.h"
#include "config/route.h"
#include "config/uri.h"
#include "config/uri_group.h"
#include "config/vhost.h"
#include "config/vhost_group.h"
#include "config/wildcard.h"
#include "core/request.h"
#include "engine/engine.h"
#include "foundation/log.h"
#include "metrics/arm.h"
#include "metrics/reqmetrics.h"
#include "servers/server_group.h"

namespace {

// Stands in for null in the %s arguments of the log calls, where a null pointer would be undefined
// behaviour.
const char* text(const char* s) { return s != nullptr ? s : ""; }

// Running totals for one route. The host and URI tests add to the same score and exact, so each
// route needs a fresh one; the affinity names come from the URI side alone.
struct RouteScore {
  int score = 0;
  int exact = 0;
  const char* affinityCookie = nullptr;
  const char* affinityURL = nullptr;
};

// The host test of each VhostGroup, done once per match call: host and port
// are the same for every route and many routes share a group. While TRACE is
// on every test is made (and logged) as it comes; a group that finds no free
// slot is simply tested again.
class VhostMemo {
 public:
  VhostMemo(const RequestInfo* info, const Config* config)
      : info_(info), config_(config), enabled_(logFor(LOG_TRACE) == nullptr) {
    // The port depends on the request and the Config but not on the group, so one lookup serves
    // the whole walk. With TRACE on it stays 0 and unused, as match then asks for the port on each
    // call.
    if (enabled_) port_ = queltaPortNumberForMatching(info, config);
  }

  bool match(const VhostGroup* group, int* score, int* exact) {
    if (!enabled_) {
      return queltaVhostMatch(group, info_->hostname, queltaPortNumberForMatching(info_, config_), score, exact) != 0;
    }
    // A null group matches without comparing anything, so it takes up no slot.
    if (group == nullptr) return queltaVhostMatch(group, info_->hostname, port_, score, exact) != 0;
    // The low four address bits differ little between aligned objects and are dropped. A group at
    // 0x1230 gives 0x123, which is 291, and 291 & 63 is slot 35. Probing goes on from there and
    // wraps from slot 63 to slot 0.
    size_t slot = (reinterpret_cast<uintptr_t>(group) >> 4) & (kSlots - 1);
    for (int probe = 0; probe < kProbes; ++probe, slot = (slot + 1) & (kSlots - 1)) {
      Entry& e = entries_[slot];
      const uint64_t bit = uint64_t{1} << slot;
      // The bit is tested before the entry is read, because an unmarked entry holds indeterminate
      // values.
      if ((used_ & bit) != 0 && e.group == group) {
        *score += e.score;
        *exact += e.exact;
        return e.matched;
      }
      if ((used_ & bit) == 0) {
        used_ |= bit;
        // Tested with totals of its own that start at 0: the entry must keep this group's share
        // alone, whatever the caller has already added up. A failed test is remembered too, with
        // shares of 0.
        int groupScore = 0;
        int groupExact = 0;
        e.group = group;
        e.matched = queltaVhostMatch(group, info_->hostname, port_, &groupScore, &groupExact) != 0;
        e.score = groupScore;
        e.exact = groupExact;
        *score += groupScore;
        *exact += groupExact;
        return e.matched;
      }
    }
    return queltaVhostMatch(group, info_->hostname, port_, score, exact) != 0;
  }

 private:
  // Has to stay a power of two for the slot mask, and no more than 64 for the bits of used_.
  static constexpr size_t kSlots = 64;  // one bit each in used_
  static constexpr int kProbes = 8;
  struct Entry {
    const VhostGroup* group;
    bool matched;
    int score;
    int exact;
  };
  const RequestInfo* info_;
  const Config* config_;
  bool enabled_;
  int port_ = 0;
  uint64_t used_ = 0;  // a bit per slot: the entries are not cleared, only marked
  Entry entries_[kSlots];
};

// The one acceptance rule of both entry points: the host and URI tests pass
// and the route scores above 0. A route that tests neither host nor URI thus
// takes no request, so the filter never hands over a request that
// queltaFindServerGroup would then refuse for want of a route.
bool routeAccepts(const Route* route, const RequestInfo* info, RouteScore* out, VhostMemo* hosts) {
  // The host test goes first: for a group already remembered it costs one lookup, and a refusal
  // spares the URI patterns.
  if (!hosts->match(route->vhostGroup, &out->score, &out->exact)) return false;
  if (!queltaUriMatch(route->uriGroup, info->uri, &out->score, &out->exact, &out->affinityCookie,
                      &out->affinityURL))
    return false;
  return out->score > 0;
}

// Sets the cursor even without a Config, so the callers' loops end at once and never leave it
// uninitialised.
Route* firstRoute(const Config* config, ListCursor* cursor) {
  if (config == nullptr) {
    *cursor = nullptr;
    return nullptr;
  }
  return configGetFirstRoute(config, cursor);
}

}  // namespace

int queltaPortNumberForMatching(const RequestInfo* info, const Config* config) {
  if (info == nullptr) {
    QX_LOG(ERROR, "qx_common: queltaPortNumberForMatching: Null req info.");
    return 0;
  }
  if (configGetVHostMatchingCompat(config)) {
    QX_LOG(TRACE, "qx_common: queltaPortNumberForMatching: Using physical.");
    return info->physicalPort;
  }
  QX_LOG(TRACE, "qx_common: queltaPortNumberForMatching: Using logical.");
  return info->logicalPort;
}

// Looks through the whole group for the highest score, with exactMatch deciding between equal
// scores; on a full tie the Vhost seen first stays. Candidates of 5/0, 9/0 and 9/1 (score/exact)
// make the third the winner, and 9 and 1 are added to the totals. Without a match, and for a null
// group, the totals are left as they were.
int queltaVhostMatch(const VhostGroup* group, const char* host, int port, int* score, int* exact) {
  if (group == nullptr) {
    QX_LOG(TRACE, "qx_common: queltaVhostMatch: Found a match with no vhost group: %s", text(host));
    return 1;
  }
  const char* groupName = text(group->name);
  ListCursor cursor;
  const Vhost* vhost = vhostGroupGetFirstVhost(group, &cursor);
  // An empty group refuses whatever host comes, the opposite of having no group at all.
  if (vhost == nullptr) {
    QX_LOG(TRACE, "qx_common: queltaVhostMatch: No vhosts in group: %s; Failed the match", groupName);
    return 0;
  }
  int bestScore = 0;
  int bestExact = 0;
  for (; vhost != nullptr; vhost = vhostGroupGetNextVhost(group, &cursor)) {
    // A Vhost port of -1 takes any port.
    const bool portMatches = vhost->port == -1 || vhost->port == port;
    bool candidate;
    if (vhost->hostname == nullptr) {
      QX_LOG(TRACE, "qx_common: queltaVhostMatch: Comparing '*:%d' to '%s:%d' in VhostGroup: %s", vhost->port,
             text(host), port, groupName);
      candidate = portMatches;
      if (candidate) {
        QX_LOG(TRACE,
               "qx_common: queltaVhostMatch: Found a match '*:%d' to '%s:%d' in VhostGroup: %s with score %d, "
               "exact match %d",
               vhost->port, text(host), port, groupName, vhost->score, vhost->exactMatch);
      }
    } else {
      QX_LOG(TRACE, "qx_common: queltaVhostMatch: Comparing '%s:%d' to '%s:%d' in VhostGroup: %s (case 2)",
             vhost->hostname, vhost->port, text(host), port, groupName);
      // Host names compare without regard to case, as DNS names do.
      candidate = wildcardMatchNoCase(vhost->pattern, host) && portMatches;
      if (candidate) {
        QX_LOG(TRACE,
               "qx_common: queltaVhostMatch: Found a match '%s:%d' to '%s:%d' in VhostGroup: %s with score %d, "
               "exact match %d",
               vhost->hostname, vhost->port, text(host), port, groupName, vhost->score, vhost->exactMatch);
      }
    }
    if (candidate && (vhost->score > bestScore || (vhost->score == bestScore && vhost->exactMatch > bestExact))) {
      bestScore = vhost->score;
      bestExact = vhost->exactMatch;
    }
  }
  // A Vhost that matches with a score of 0 counts as no match.
  if (bestScore > 0) {
    *score += bestScore;
    *exact += bestExact;
    return 1;
  }
  QX_LOG(TRACE, "qx_common: queltaVhostMatch: Failed to match: %s:%d", text(host), port);
  return 0;
}

// Chooses among the Uris by the same rule as queltaVhostMatch and also hands out the winner's
// affinity names. The URI is written to during the call, so it must be writable and no other
// thread may read it meanwhile.
int queltaUriMatch(const UriGroup* group, char* uri, int* score, int* exact, const char** affinityCookie,
                   const char** affinityURL) {
  if (group == nullptr) {
    QX_LOG(TRACE, "qx_common: queltaUriMatch: Found a match with no uri group: %s", text(uri));
    return 1;
  }
  // Measured before the cut: path parameters count towards the length.
  const size_t length = uri != nullptr ? std::strlen(uri) : 0;
  const char* groupName = text(group->name);
  ListCursor cursor;
  const Uri* candidate = uriGroupGetFirstUri(group, &cursor);
  if (candidate == nullptr) {
    QX_LOG(TRACE, "qx_common: queltaUriMatch: No uris in group: %s; Failing the match", groupName);
    return 0;
  }
  char* parameters = uri != nullptr ? std::strchr(uri, ';') : nullptr;
  // Patterns see the path without its parameters: "/shop/cart;id=7" is compared as "/shop/cart",
  // while length stays 15. A return added between here and the restore would leave the caller's
  // URI cut short.
  if (parameters != nullptr) *parameters = '\0';
  int bestScore = 0;
  int bestExact = 0;
  for (; candidate != nullptr; candidate = uriGroupGetNextUri(group, &cursor)) {
    // Scores ascend, and a pattern needs at least its score in characters.
    if (length < static_cast<size_t>(candidate->score)) {
      // With a URI of 15 characters and Uris scoring 6, 11 and 20, the first two are compared and
      // the third ends the loop, since those after it score at least 20.
      QX_LOG(TRACE, "qx_common: queltaUriMatch: uri length smaller than uri defs so skipping the rest");
      break;
    }
    if (!wildcardMatch(candidate->pattern, uri)) continue;
    QX_LOG(TRACE, "qx_common: queltaUriMatch: Found a match '%s' to '%s' in UriGroup: %s with score %d, exact match %d",
           text(candidate->name), uri, groupName, candidate->score, candidate->exactMatch);
    if (candidate->score > bestScore || (candidate->score == bestScore && candidate->exactMatch > bestExact)) {
      bestScore = candidate->score;
      bestExact = candidate->exactMatch;
      *affinityCookie = candidate->affinityCookie;
      *affinityURL = candidate->affinityURLIdentifier;
    }
  }
  // Restored before the result is looked at, so that both returns below leave the URI whole.
  if (parameters != nullptr) *parameters = ';';
  if (bestScore > 0) {
    *score += bestScore;
    *exact += bestExact;
    return 1;
  }
  QX_LOG(TRACE, "qx_common: queltaUriMatch: Failed to match: %s", text(uri));
  return 0;
}

// Once the Config is pinned, each path has to reach the release at the end. A decision outlives
// that pin: its route may be followed only after queltaFindServerGroup has found the same Config
// pinned by the request.
int queltaShouldHandleRequest(RequestInfo* info, RouteDecision* decision) {
  // Reset ahead of the first return, so a reused decision cannot carry an old route along.
  if (decision != nullptr) *decision = RouteDecision{};
  if (info == nullptr) return 1;
  if (info->hostname == nullptr) {
    QX_LOG(DEBUG, "qx_common: queltaShouldHandleRequest: hostname NULL setting to localhost");
    // The literal has static storage, so info may keep pointing to it after this call and nobody
    // has to free it.
    info->hostname = "localhost";
  }
  Config* config = queltaGetConfig();
  if (queltaCheckConfig(info, config)) {
    QX_LOG(DEBUG, "qx_common: queltaShouldHandleRequest: Attempting to reload the config");
    // Our pin is given up before the reload and a new one taken after it; the old pointer must not
    // be used in between.
    queltaReleaseConfig(config);
    queltaReloadChangedConfig("queltaShouldHandleRequest");
    config = queltaGetConfig();
  }
  QX_LOG(DETAIL, "qx_common: queltaShouldHandleRequest: trying to match a route for: vhost='%s'; uri='%s'",
         info->hostname, text(info->uri));
  int answer = 1;
  if (decision != nullptr) {
    // Some route takes the request exactly when a best one is chosen.
    const Route* route = queltaChooseRoute(config, info, &decision->choice, nullptr, nullptr);
    if (route != nullptr) {
      // A route without a server group also answers 0. Its noServerGroup mark travels in the
      // choice and makes queltaFindServerGroup return 6.
      answer = 0;
      decision->config = config;
      decision->generation = config->generation;
      decision->physicalPort = info->physicalPort;
      decision->logicalPort = info->logicalPort;
      decision->route = route;
    }
  } else {
    VhostMemo hosts(info, config);
    ListCursor cursor;
    for (const Route* route = firstRoute(config, &cursor); route != nullptr;
         route = configGetNextRoute(config, &cursor)) {
      RouteScore match;
      if (routeAccepts(route, info, &match, &hosts)) {
        answer = 0;
        break;
      }
    }
  }
  if (answer == 1) {
    QX_LOG(DETAIL, "qx_common: queltaShouldHandleRequest: No route found");
  } else if (reqMetricsIsArmEnabled(configGetReqMetrics(config))) {
    // Only requests handed to an app server become ARM transactions; the
    // filter starts them when it sees the application here.
    info->armObject = armGetApplication();
  }
  queltaReleaseConfig(config);
  return answer;
}

// Walks the routes once. The best score starts at 0 and an accepted route scores above 0, so the
// first accepted route takes the lead.
const Route* queltaChooseRoute(const Config* config, const RequestInfo* info, RouteChoice* choice,
                               RouteVisitor visit, void* context) {
  *choice = RouteChoice{};
  if (info == nullptr) return nullptr;
  const Route* chosen = nullptr;
  RouteScore high;
  VhostMemo hosts(info, config);
  ListCursor cursor;
  for (const Route* route = firstRoute(config, &cursor); route != nullptr; route = configGetNextRoute(config, &cursor)) {
    RouteScore current;
    const bool accepted = routeAccepts(route, info, &current, &hosts);
    // Comes before refused routes are skipped, so the visitor sees them with the points reached
    // until they failed: a host match followed by a URI miss still shows the host's score.
    if (visit != nullptr) visit(context, route, accepted ? 1 : 0, current.score, current.exact);
    if (!accepted) continue;
    // A route that only ties keeps the one examined first: the later in the file.
    if (current.score > high.score || (current.score == high.score && current.exact > high.exact)) {
      // Only a route that takes the lead is checked for a server group. Scores of 12 with a group
      // and then 8 without pass over the second; in the order 8, 12 the walk stops at the 8 and
      // the 12 is not tested.
      if (route->serverGroup == nullptr) {
        choice->noServerGroup = 1;
        return route;
      }
      QX_LOG(TRACE,
             "qx_common: queltaFindServerGroup: Setting the server group: %s; curScore of %d greater than high of %d",
             text(route->serverGroup->name), current.score, high.score);
      high = current;
      chosen = route;
    }
  }
  if (chosen == nullptr) return nullptr;
  choice->score = high.score;
  choice->exact = high.exact;
  choice->affinityCookie = high.affinityCookie;
  choice->affinityURL = high.affinityURL;
  return chosen;
}

int queltaFindServerGroup(QXRequest* request) {
  const RequestInfo* info = request->requestInfo;
  const Config* config = request->config;
  QX_LOG(TRACE, "qx_common: queltaFindServerGroup: trying to match a route for: vhost='%s'; uri='%s'",
         info != nullptr ? text(info->hostname) : "", info != nullptr ? text(info->uri) : "");
  RouteChoice choice;
  const RouteDecision* decided = info != nullptr ? info->routeDecision : nullptr;
  const Route* route;
  // Must hold before decided->route is followed, because the Config that owns the route may
  // otherwise be gone. The decision's config is only compared as a pointer; the current generation
  // is read from the pinned Config.
  if (decided != nullptr && decided->route != nullptr && config != nullptr && decided->config == config &&
      decided->generation == config->generation && decided->physicalPort == info->physicalPort &&
      decided->logicalPort == info->logicalPort) {
    route = decided->route;
    choice = decided->choice;
  } else {
    route = queltaChooseRoute(config, info, &choice, nullptr, nullptr);
  }
  if (route != nullptr && choice.noServerGroup) {
    QX_LOG(ERROR, "qx_common: queltaFindServerGroup: Failed to get the server group");
    return 6;
  }
  if (route != nullptr) {
    if (Logger* l = logFor(LOG_DETAIL))
      logDetail(l,
                "qx_common: queltaFindServerGroup: Setting the server group: %s; highScore: %d; highExactMatch: %d; "
                "affinityCookie: %s; affinityURL: %s",
                text(route->serverGroup->name), choice.score, choice.exact, text(choice.affinityCookie),
                text(choice.affinityURL));
    // These pointers are borrowed from the pinned Config and hold as long as the request keeps its
    // pin. When 1 or 6 is returned, the four fields are left untouched.
    request->serverGroup = route->serverGroup;
    request->vhostGroup = route->vhostGroup;
    request->affinityCookie = choice.affinityCookie;
    request->affinityURL = choice.affinityURL;
    return 0;
  }
  QX_LOG(TRACE, "qx_common: queltaFindServerGroup: No route found");
  return 1;
}
