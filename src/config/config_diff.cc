/*
 * Describes in one line how one Config differs from another. printsOf flattens a Config into
 * sorted maps from a name to a text of the settings compared, so that finding a change is a string
 * comparison. listed then compares groups and servers by name, counted compares routes, and
 * configDescribeChanges joins the parts that are not empty. A setting shows up as a change only if
 * one of the print functions puts it into its text.
 */
#include "config/config_diff.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "config/config.h"
#include "config/route.h"
#include "config/transport.h"
#include "config/uri.h"
#include "config/uri_group.h"
#include "config/vhost.h"
#include "config/vhost_group.h"
#include "servers/server.h"
#include "servers/server_group.h"

namespace {

// Names listed per kind before the rest is only counted.
constexpr size_t kNamesShown = 5;

// Null and empty give the same text, so a field that goes from unset to empty is no change.
const char* text(const char* s) { return s != nullptr ? s : ""; }

// Everything configured about a thing, as one comparable text: equal texts
// mean nothing about it changed.
using Fingerprints = std::map<std::string, std::string>;

std::string transports(const Server* s) {
  std::vector<std::string> each;
  ListCursor c;
  for (Transport* t = serverGetFirstHttpTransport(s, &c); t != nullptr; t = serverGetNextHttpTransport(s, &c))
    each.push_back(std::string("http://") + text(transportGetHostname(t)) + ":" + std::to_string(transportGetPort(t)) +
                   " ttl " + std::to_string(transportGetConnectionTTL(t)));
  for (Transport* t = serverGetFirstHttpsTransport(s, &c); t != nullptr; t = serverGetNextHttpsTransport(s, &c))
    each.push_back(std::string("https://") + text(transportGetHostname(t)) + ":" + std::to_string(transportGetPort(t)) +
                   " ttl " + std::to_string(transportGetConnectionTTL(t)));
  std::sort(each.begin(), each.end());
  std::string all;
  for (const std::string& t : each) all += t + ";";
  return all;
}

std::string serverPrint(const Server* s) {
  // The name is left out because it is part of the key in Prints::servers; a renamed server
  // therefore shows as one removed and one added. The bars keep neighbouring values apart, so that
  // 1 and 23 differ from 12 and 3.
  return std::string(text(serverGetCloneID(s))) + "|" + std::to_string(serverGetMaxWeight(s)) + "|" +
         std::to_string(serverGetConnectTimeout(s)) + "|" + std::to_string(serverGetServerIOTimeout(s)) + "|" +
         std::to_string(serverGetIOTimeoutMarksDown(s)) + "|" + std::to_string(serverGetMaxConnections(s)) + "|" +
         std::to_string(serverGetWaitForContinue(s)) + "|" + std::to_string(serverGetExtendedHandshake(s)) + "|" +
         transports(s);
}

// Walks a server list through the first/next pair passed in, so it serves primary and backup lists
// alike. The names are not sorted: the same servers in a new order give another text and count as
// a change of the group.
std::string names(Server* (*first)(const ServerGroup*, ListCursor*), Server* (*next)(const ServerGroup*, ListCursor*),
                  const ServerGroup* g) {
  std::string all;
  ListCursor c;
  for (Server* s = first(g, &c); s != nullptr; s = next(g, &c)) all += std::string(text(serverGetName(s))) + ",";
  return all;
}

std::string groupPrint(const ServerGroup* g) {
  const int settings[] = {serverGroupGetRetryInterval(g),       serverGroupGetRemoveSpecialHeaders(g),
                          serverGroupGetLoadBalance(g),         serverGroupGetIgnoreAffinityRequests(g),
                          serverGroupGetFailoverToNext(g),      serverGroupGetCloneSeparatorChange(g),
                          serverGroupGetPostSizeLimit(g),       serverGroupGetPostBufferSize(g),
                          serverGroupGetGetDWLMTable(g),        serverGroupGetRetryNonIdempotent(g),
                          serverGroupGetMarkBusyDown(g),        serverGroupGetServerIOTimeoutRetry(g),
                          serverGroupGetContinueTimeout(g)};
  std::string all;
  for (int v : settings) all += std::to_string(v) + "|";
  return all + names(serverGroupGetFirstPrimaryServer, serverGroupGetNextPrimaryServer, g) + "|" +
         names(serverGroupGetFirstBackupServer, serverGroupGetNextBackupServer, g);
}

// A route is known by the three names it joins; what it matches is the
// hosts and URIs of its groups.
std::string routeKey(const Route* r) {
  return std::string(text(routeGetVhostGroupName(r))) + "|" + text(routeGetUriGroupName(r)) + "|" +
         text(routeGetServerGroupName(r));
}

// Needs a route whose groups are resolved, since it reads the groups and not just their names. A
// group that is not set adds nothing. The entries are sorted, so the order within a group makes no
// difference.
std::string routePrint(const Route* r) {
  std::vector<std::string> matched;
  ListCursor c;
  if (const VhostGroup* hosts = routeGetVhostGroup(r)) {
    for (Vhost* v = vhostGroupGetFirstVhost(hosts, &c); v != nullptr; v = vhostGroupGetNextVhost(hosts, &c))
      matched.push_back(std::string("host ") + text(vhostGetHostname(v)) + ":" + std::to_string(vhostGetPort(v)));
  }
  if (const UriGroup* uris = routeGetUriGroup(r)) {
    for (Uri* u = uriGroupGetFirstUri(uris, &c); u != nullptr; u = uriGroupGetNextUri(uris, &c))
      matched.push_back(std::string("uri ") + text(uriGetName(u)) + " " + text(uriGetAffinityCookie(u)) + " " +
                        text(uriGetAffinityURL(u)));
  }
  std::sort(matched.begin(), matched.end());
  std::string all;
  for (const std::string& m : matched) all += m + ";";
  return all;
}

struct Prints {
  Fingerprints groups;
  Fingerprints servers;                       // "group/server"
  std::multimap<std::string, std::string> routes;  // key -> what it matches
};

Prints printsOf(const Config* config) {
  Prints p;
  if (config == nullptr) return p;
  ListCursor gc;
  for (ServerGroup* g = configGetFirstServerGroup(config, &gc); g != nullptr; g = configGetNextServerGroup(config, &gc)) {
    const std::string group = text(serverGroupGetName(g));
    // emplace keeps the first entry of a name, so a second group of the same name does not replace
    // it. Keys are compared with case.
    p.groups.emplace(group, groupPrint(g));
    ListCursor sc;
    for (Server* s = serverGroupGetFirstServer(g, &sc); s != nullptr; s = serverGroupGetNextServer(g, &sc))
      p.servers.emplace(group + "/" + text(serverGetName(s)), serverPrint(s));
  }
  ListCursor rc;
  for (Route* r = configGetFirstRoute(config, &rc); r != nullptr; r = configGetNextRoute(config, &rc))
    p.routes.emplace(routeKey(r), routePrint(r));
  return p;
}

// "+a +b -c ~d", at most kNamesShown of them, then how many more.
std::string listed(const Fingerprints& before, const Fingerprints& after) {
  // Additions come first, then removals, then changes, so a long list loses its changes first.
  // With 7 tokens the first 5 are printed, followed by " and 2 more".
  std::vector<std::string> tokens;
  for (const auto& [name, print] : after) {
    auto old = before.find(name);
    if (old == before.end()) tokens.push_back("+" + name);
  }
  for (const auto& [name, print] : before) {
    if (after.find(name) == after.end()) tokens.push_back("-" + name);
  }
  for (const auto& [name, print] : after) {
    auto old = before.find(name);
    if (old != before.end() && old->second != print) tokens.push_back("~" + name);
  }
  std::string out;
  for (size_t i = 0; i < tokens.size() && i < kNamesShown; ++i) out += (i == 0 ? "" : " ") + tokens[i];
  if (tokens.size() > kNamesShown) out += " and " + std::to_string(tokens.size() - kNamesShown) + " more";
  return out;
}

// Routes have no names: counted. Routes under one key are matched up in
// order of what they match, so a key kept with new URIs counts as changed.
std::string counted(const std::multimap<std::string, std::string>& before,
                    const std::multimap<std::string, std::string>& after) {
  int added = 0;
  int removed = 0;
  int changed = 0;
  std::vector<std::string> keys;
  for (const auto& [key, print] : before) keys.push_back(key);
  for (const auto& [key, print] : after) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  // unique drops only equal neighbours, hence the sort before it. Each key is then handled once
  // even when both sides have it.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::string& key : keys) {
    std::multiset<std::string> old;
    std::multiset<std::string> now;
    for (auto [it, end] = before.equal_range(key); it != end; ++it) old.insert(it->second);
    for (auto [it, end] = after.equal_range(key); it != end; ++it) now.insert(it->second);
    // Identical routes cancel out; of the rest, as many as both sides have
    // are changes, the surplus is added or removed.
    std::multiset<std::string> gone;
    std::multiset<std::string> come;
    std::set_difference(old.begin(), old.end(), now.begin(), now.end(), std::inserter(gone, gone.end()));
    std::set_difference(now.begin(), now.end(), old.begin(), old.end(), std::inserter(come, come.end()));
    // Example: old holds A and B, now holds B, C and D. gone is {A} and come is {C, D}, so both is
    // 1: one changed, none removed, one added.
    const int both = static_cast<int>(std::min(gone.size(), come.size()));
    changed += both;
    removed += static_cast<int>(gone.size()) - both;
    added += static_cast<int>(come.size()) - both;
  }
  std::string out;
  auto add = [&out](char sign, int n) {
    // Zero counts are left out, so an unchanged set of routes gives an empty text, which the
    // caller takes as nothing to report.
    if (n > 0) out += std::string(out.empty() ? "" : " ") + sign + std::to_string(n);
  };
  add('+', added);
  add('-', removed);
  add('~', changed);
  return out;
}

}  // namespace

std::string configDescribeChanges(const Config* before, const Config* after) {
  const Prints old = printsOf(before);
  const Prints now = printsOf(after);
  std::string out;
  auto part = [&out](const char* kind, const std::string& changes) {
    if (!changes.empty()) out += std::string(out.empty() ? "" : ", ") + kind + " " + changes;
  };
  part("groups", listed(old.groups, now.groups));
  part("servers", listed(old.servers, now.servers));
  part("routes", counted(old.routes, now.routes));
  return out.empty() ? "no change to groups, servers or routes" : out;
}
