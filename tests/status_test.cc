// The status page: the client list, the settings read from the configuration,
// the snapshot of the servers' state, its three forms, and the filter's
// answers (who gets it, which methods, never forwarded).
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/address_list.h"
#include "config/config.h"
#include "config/config_parser.h"
#include "config/status_settings.h"
#include "config/transport.h"
#include "engine/engine.h"
#include "engine/status.h"
#include "engine/status_answer.h"
#include "engine/status_format.h"
#include "iis/filter.h"
#include "servers/server.h"
#include "servers/server_group.h"
#include "support/fake_filter.h"
#include "support/log_capture.h"
#include "support/temp_file.h"

namespace {

// ---- Client list ------------------------------------------------------------

TEST(StatusClients, AddressesAndRangesOfBothFamilies) {
  const struct {
    const char* list;
    const char* address;
    bool in;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.128/25", "192.0.2.200", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.77/24", "192.0.2.1", true},  // host bits of the entry are ignored
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range holds no IPv6 address
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "febf::1", true},
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // IPv4-mapped counts as IPv4
      {"::1", "[::1]", true},
      {"10.0.0.1, ::1 192.0.2.0/24", "192.0.2.9", true},
      {"10.0.0.1,,  ::1", "::1", true},
      {"127.0.0.1", "localhost", false},  // names are never resolved
      {"127.0.0.1", "", false},
      {"127.0.0.1", "127.0.0.1 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " ? " + c.address);
    AddressList list;
    ASSERT_EQ(addressListParse(c.list, &list, nullptr), 1);
    EXPECT_EQ(addressListContains(list, c.address), c.in ? 1 : 0);
  }
}

TEST(StatusClients, MalformedEntriesAreNamedAndNothingIsKept) {
  const struct {
    const char* list;
    const char* bad;
  } cases[] = {
      {"127.0.0.1, localhost", "localhost"}, {"10.0.0.0/33", "10.0.0.0/33"}, {"::/129", "::/129"},
      {"10.0.0.0/", "10.0.0.0/"},           {"10.0.0.0/-1", "10.0.0.0/-1"}, {"10.0.0.0/8/8", "10.0.0.0/8/8"},
      {"256.0.0.1", "256.0.0.1"},           {"1.2.3", "1.2.3"},             {"fe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.0/ 8", "10.0.0.0/"},         {"*", "*"},                     {"", ""},
      {" , ", " , "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.list + "\"");
    AddressList list;
    // The range put in beforehand makes a change visible: a failed parse that cleared or extended
    // the list would give a size other than 1.
    list.ranges.push_back(AddressRange{});
    // "unset" tells a parse that never wrote the name from the empty list, whose expected name is
    // "".
    std::string bad = "unset";
    EXPECT_EQ(addressListParse(c.list, &list, &bad), 0);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(list.ranges.size(), 1u);  // left as it was
  }
}

// ---- Settings ---------------------------------------------------------------

TEST(StatusSettings, PathsAndWhatTheyServe) {
  // One trailing slash is ignored on the configured path and on the requested page, but not after
  // /metrics. The match is case-sensitive and must end at the path's end or a slash, so
  // /quelta-statusx is not the page.
  const struct {
    const char* path;
    const char* uri;
    int target;
  } cases[] = {
      {"/quelta-status", "/quelta-status", kStatusPagePage},
      {"/quelta-status", "/quelta-status/", kStatusPagePage},
      {"/quelta-status/", "/quelta-status", kStatusPagePage},
      {"/quelta-status", "/quelta-status/metrics", kStatusPageMetrics},
      {"/quelta-status", "/quelta-statusx", kStatusPageNone},
      {"/quelta-status", "/quelta-status/other", kStatusPageNone},
      {"/quelta-status", "/quelta-status/metrics/", kStatusPageNone},
      {"/quelta-status", "/Quelta-Status", kStatusPageNone},
      {"/quelta-status", "/", kStatusPageNone},
      {"/ops/status", "/ops/status/metrics", kStatusPageMetrics},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.uri);
    std::string error;
    StatusSettings* s = statusSettingsCreate(c.path, nullptr, &error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(statusSettingsTarget(s, c.uri), c.target);
    statusSettingsDestroy(s);
  }
  // Null settings are what a configuration without StatusPath yields, so callers can ask for the
  // target without checking first.
  EXPECT_EQ(statusSettingsTarget(nullptr, "/quelta-status"), kStatusPageNone);
}

TEST(StatusSettings, LoopbackOnlyWithoutAClientList) {
  // The error pointer is optional; null is passed here for a caller that wants no message.
  StatusSettings* s = statusSettingsCreate("/s", nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  for (const char* a : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(addressListContains(s->clients, a)) << a;
  for (const char* a : {"10.0.0.1", "192.168.1.1", "::2", "2001:db8::1"}) EXPECT_FALSE(addressListContains(s->clients, a)) << a;
  statusSettingsDestroy(s);
}

// Each refusal returns no settings and puts its reason in error. "//" is refused with the same
// reason as "/", since either would take over every request.
TEST(StatusSettings, RefusedPathsAndListsSayWhy) {
  const struct {
    const char* path;
    const char* clients;
    const char* why;
  } cases[] = {
      {"status", nullptr, "must begin with '/'"},
      {"", nullptr, "must begin with '/'"},
      {"/", nullptr, "every request"},
      {"//", nullptr, "every request"},
      {"/s?x=1", nullptr, "'?' or '#'"},
      {"/s#top", nullptr, "'?' or '#'"},
      {"/a b", nullptr, "blank or a control character"},
      {"/s", "10.0.0.1 nonsense", "StatusClients entry \"nonsense\" is neither an address nor a CIDR range"},
      {"/s", "", "lists no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(statusSettingsCreate(c.path, c.clients, &error), nullptr);
    // Compares only a part of the message, so the words around it can change without breaking the
    // test.
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

// ---- The configuration file -------------------------------------------------

std::string configXml(const std::string& properties) {
  return "<Config>" + properties +
         "<VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>"
         "<ServerCluster Name=\"cluster\" RetryInterval=\"30\">"
         "<Server Name=\"app1\" CloneID=\"c1\" LoadBalanceWeight=\"2\" MaxConnections=\"7\">"
         "<Transport Hostname=\"127.0.0.1\" Port=\"9081\" Protocol=\"http\"/></Server>"
         "<Server Name=\"app2\" LoadBalanceWeight=\"0\">"
         "<Transport Hostname=\"127.0.0.1\" Port=\"9082\" Protocol=\"http\"/></Server>"
         "</ServerCluster>"
         "<ServerCluster Name=\"second\"><Server Name=\"b1\">"
         "<Transport Hostname=\"127.0.0.1\" Port=\"9083\" Protocol=\"http\"/></Server></ServerCluster>"
         "<UriGroup Name=\"uris\"><Uri Name=\"/app/*\"/></UriGroup>"
         "<Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerCluster=\"cluster\"/></Config>";
}

// The value goes in unescaped, so callers must not pass characters that are special in an XML
// attribute.
std::string property(const char* name, const char* value) {
  return std::string("<Property Name=\"") + name + "\" Value=\"" + value + "\"/>";
}

// A file read by the parser; the Config is the caller's when it succeeded.
struct Parsed {
  explicit Parsed(const std::string& xml) : file(xml) {
    ConfigParser* parser = configParserCreate(file.path().c_str());
    ok = configParserParse(parser) != 0;
    config = ok ? configParserGetConfig(parser) : nullptr;
    // The flag is 0 after a successful parse, so the Config fetched above outlives its parser;
    // after a failed parse it is 1 and nothing is left for this object to own.
    configParserDestroy(parser, !ok);
  }
  // config is null here after a failed parse or a release, so the destructor frees only what this
  // object still owns.
  ~Parsed() { configDestroy(config); }
  // Clearing the member hands ownership to the caller; without that the destructor would destroy a
  // Config still in use.
  Config* release() {
    Config* c = config;
    config = nullptr;
    return c;
  }
  TempFile file;
  bool ok = false;
  Config* config = nullptr;
};

TEST(StatusConfig, PropertiesTurnThePageOnOrFailTheFile) {
  // Created before the first file is parsed, because the messages checked at the end are logged
  // while the refused files are read.
  LogCapture cap;
  {
    Parsed off(configXml(""));
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(configGetStatusSettings(off.config), nullptr);
  }
  {
    // The property written last wins, as everywhere in the file.
    Parsed on(configXml(property("StatusPath", "/old") + property("StatusPath", "/ops/status") +
                        property("StatusClients", "192.0.2.0/24, 2001:db8::/32")));
    ASSERT_TRUE(on.ok);
    const StatusSettings* s = configGetStatusSettings(on.config);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->path, "/ops/status");
    EXPECT_TRUE(addressListContains(s->clients, "192.0.2.4"));
    EXPECT_TRUE(addressListContains(s->clients, "2001:db8::4"));
    EXPECT_FALSE(addressListContains(s->clients, "127.0.0.1"));
  }
  // A bad status property fails the whole file, not just the page, so a mistyped list cannot end
  // up as the loopback default or as a shorter list.
  for (const std::string& bad : {property("StatusPath", "/s") + property("StatusClients", "10.0.0.1, 10.0.0.300"),
                                 property("StatusPath", "no-slash")}) {
    SCOPED_TRACE(bad);
    Parsed refused(configXml(bad));
    EXPECT_FALSE(refused.ok);
  }
  EXPECT_TRUE(cap.contains("StatusClients entry \"10.0.0.300\" is neither an address nor a CIDR range"));
  EXPECT_TRUE(cap.contains("StatusPath \"no-slash\" is refused"));
}

// ---- Snapshot ---------------------------------------------------------------

Server* serverNamed(Config* config, const char* group, const char* name) {
  // The server found still belongs to the Config and is valid only as long as that lives. A name
  // the group does not have gives null.
  ServerGroup* g = configGetServerGroup(config, group);
  // The cursor holds the position between the first and next calls, so each walk needs its own.
  ListCursor c;
  for (Server* s = serverGroupGetFirstServer(g, &c); s != nullptr; s = serverGroupGetNextServer(g, &c))
    if (std::string(serverGetName(s)) == name) return s;
  return nullptr;
}

// Writes known values straight into the parsed servers, collects, and compares the copy. Every
// counter gets a different value where it can, so a mix-up of two fields would show.
TEST(StatusSnapshot, ShowsTheServersStateAndCountersInFileOrder) {
  Parsed p(configXml(property("StatusPath", "/s")));
  ASSERT_TRUE(p.ok);
  p.config->loadTime = 1700000000;
  p.config->generation = 3;
  Server* app1 = serverNamed(p.config, "cluster", "app1");
  Server* app2 = serverNamed(p.config, "cluster", "app2");
  ASSERT_NE(app1, nullptr);
  ASSERT_NE(app2, nullptr);
  app1->totalRequests = 11;
  app1->failedRequests = 2;
  app1->pendingRequests = 1;
  app1->affinityRequests = 4;
  serverCountRetry(app1);
  serverCountResponseBytes(app1, 4096);
  serverCountResponseBytes(app1, -5);  // nothing relayed, nothing counted
  // A non-zero time is what marks a server down; setting it back to 0 further on brings the server
  // up again.
  app2->markedDownTime = 1700000100;

  // Ten seconds after app2 went down and twenty before its retry at 1700000100 + 30 = 1700000130,
  // so its state must be plain "down".
  const int64_t now = 1700000110;
  StatusSnapshot snap;
  ASSERT_EQ(statusCollect(p.config, "/etc/plugin-cfg.xml", now, &snap), 1);
  EXPECT_EQ(snap.configFile, "/etc/plugin-cfg.xml");
  EXPECT_EQ(snap.loadTime, 1700000000);
  EXPECT_EQ(snap.generation, 3);
  ASSERT_EQ(snap.groups.size(), 2u);
  EXPECT_EQ(snap.groups[0].name, "cluster");
  EXPECT_EQ(snap.groups[1].name, "second");
  EXPECT_EQ(snap.groups[0].retryInterval, 30);
  ASSERT_EQ(snap.groups[0].servers.size(), 2u);
  const StatusServer& s1 = snap.groups[0].servers[0];
  const StatusServer& s2 = snap.groups[0].servers[1];
  EXPECT_EQ(s1.name, "app1");
  EXPECT_EQ(s1.cloneId, "c1");
  EXPECT_EQ(s1.state, "up");
  EXPECT_TRUE(s1.up);
  EXPECT_EQ(s1.configuredWeight, 1);  // 2 and 0, normalised
  // Compared with the live field rather than a fixed number, since balancing moves this weight.
  EXPECT_EQ(s1.currentWeight, app1->curWeight.load());
  EXPECT_EQ(s1.limit, 7);
  EXPECT_EQ(s1.requests, 11);
  EXPECT_EQ(s1.failures, 2);
  EXPECT_EQ(s1.inUse, 1);
  EXPECT_EQ(s1.retries, 1);
  EXPECT_EQ(s1.affinityRequests, 4);
  EXPECT_EQ(s1.responseBytes, 4096);
  EXPECT_EQ(s1.transports, std::vector<std::string>{"http://127.0.0.1:9081"});
  EXPECT_EQ(s2.name, "app2");
  EXPECT_FALSE(s2.up);
  EXPECT_EQ(s2.state, "down");
  EXPECT_EQ(s2.markedDownSince, 1700000100);
  EXPECT_EQ(s2.retryAt, 1700000130);
  // app2 has no MaxConnections, and 0 stands for no limit; the JSON form turns it into null.
  EXPECT_EQ(s2.limit, 0);

  // Past its retry interval a marked-down server is due; one being tried is
  // shown as such; a marked-up server whose weight is 0 is no round-robin pick.
  ASSERT_EQ(statusCollect(p.config, "", 1700000130, &snap), 1);
  // The time is exactly retryAt, so this pins the boundary: the server is due at that second, not
  // one later. It also shows that collecting into a used snapshot replaces its content, because an
  // appended group would leave the old state at index 0.
  EXPECT_EQ(snap.groups[0].servers[1].state, "retry due");
  // The server is still marked down and its interval is over, so "retrying" has to take precedence
  // over "retry due".
  app2->retryInProgress = 1;
  ASSERT_EQ(statusCollect(p.config, "", 1700000130, &snap), 1);
  EXPECT_EQ(snap.groups[0].servers[1].state, "retrying");
  app2->retryInProgress = 0;
  // Both the mark and the retry flag are cleared, so that the weight alone decides the state.
  app2->markedDownTime = 0;
  app2->curWeight = 0;
  ASSERT_EQ(statusCollect(p.config, "", now, &snap), 1);
  EXPECT_EQ(snap.groups[0].servers[1].state, "weight 0");
  // Without a Config there is nothing to collect, and the call reports 0.
  EXPECT_EQ(statusCollect(nullptr, "", now, &snap), 0);
}

// ---- Forms ------------------------------------------------------------------

StatusSnapshot hostileSnapshot() {
  // Built by hand, without a Config, so that the names can hold what each form must escape: angle
  // brackets, ampersand and quotes for HTML; quote, backslash and newline for JSON and for labels.
  StatusSnapshot snap;
  snap.configFile = "/etc/\"q\"\\cfg\n.xml";
  snap.loadTime = 1700000000;
  snap.generation = 2;
  snap.now = 1700000050;
  StatusGroup g;
  g.name = "<script>alert(1)</script>\"grp'&";
  g.loadBalance = "Round Robin";
  g.retryInterval = 60;
  // Leaves the limit and the marked-down times at their defaults, which the JSON checks expect to
  // see as null.
  StatusServer up;
  up.name = "a\"b\\c\nd";
  up.state = "up";
  up.requests = 42;
  up.configuredWeight = 2;
  // A current weight can be negative, and the sign must survive into the output.
  up.currentWeight = -1;
  up.transports = {"http://h:1"};
  StatusServer down;
  down.name = "<img src=x onerror=alert(2)>";
  down.state = "down";
  down.up = false;
  down.markedDownSince = 1700000010;
  down.retryAt = 1700000070;
  down.limit = 5;
  // The order matters: the tests below address the running server as index 0 and the one marked
  // down as index 1.
  g.servers = {up, down};
  snap.groups = {g};
  return snap;
}

TEST(StatusFormat, EscapesEveryConfiguredNameForItsForm) {
  EXPECT_EQ(statusEscapeHtml("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  // A label has just three escapes, and the newline becomes a backslash followed by the letter n.
  EXPECT_EQ(statusEscapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(statusJsonString("q\"\\\n\x01"), "\"q\\\"\\\\\\u000a\\u0001\"");

  const std::string html = statusFormatHtml(hostileSnapshot());
  // No script tag may appear at all, so the page cannot use a script of its own either; it reloads
  // through the meta tag checked below.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;grp&#39;&amp;"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  // Self-contained: nothing is fetched from anywhere.
  for (const char* outside : {"src=\"", "@import", "url(", "<script", "<iframe", "<object"}) EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  // The 12 characters compared are exactly href="data:, so any link that points to a real address
  // fails. The search resumes one character on and so reaches every href.
  for (size_t at = html.find("href="); at != std::string::npos; at = html.find("href=", at + 1))
    EXPECT_EQ(html.compare(at, 12, "href=\"data:,"), 0) << html.substr(at, 40);
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\""), std::string::npos);

  const std::string json = statusFormatJson(hostileSnapshot());
  EXPECT_NE(json.find("\"name\":\"a\\\"b\\\\c\\u000ad\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"file\":\"/etc/\\\"q\\\"\\\\cfg\\u000a.xml\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"markedDownSince\":1700000010,\"retryAt\":1700000070"), std::string::npos);
  // Comes from the running server: a time of 0 is written as null, so a reader cannot take it for
  // a date in 1970.
  EXPECT_NE(json.find("\"markedDownSince\":null"), std::string::npos);
  EXPECT_NE(json.find("\"connectionLimit\":5"), std::string::npos);
  EXPECT_NE(json.find("\"connectionLimit\":null"), std::string::npos);
  // find gives the first newline, so if that is the last character there is no other.
  EXPECT_EQ(json.find('\n'), json.size() - 1);  // every newline of a name is escaped
}

// The exposition format, line by line: every sample belongs to a family
// declared once with HELP and TYPE before its samples, names and label names
// follow the format's rules, label values are closed quoted strings with only
// \\, \" and \n escapes, values are numbers, no series repeats, counters end
// in _total.
void expectValidExposition(const std::string& text, std::map<std::string, std::string>* samples) {
  // Each pattern must match a whole line. An empty line matches none of them and is reported like
  // any other stray text.
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]*)");
  // A family of any other type, such as a histogram, fails as an unknown line until it is added
  // here.
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|untyped))");
  // Group 1 is the name, group 2 the label block with its braces, empty when there is none, and
  // group 3 the value. The inner groups do not capture, so these numbers stay as they are.
  // Exponents, NaN and trailing timestamps are not accepted.
  const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? (-?[0-9]+(?:\.[0-9]+)?))");
  // A failed ASSERT returns from this helper only; the calling test goes on with whatever is in
  // samples. The check for empty text must come first because back() on an empty string is
  // undefined.
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::set<std::string> helped, typed, series;
  std::map<std::string, std::string> types;
  std::istringstream lines(text);
  std::string line;
  // The family named by the latest HELP line. TYPE and sample lines must carry the same name, so
  // the samples of two families cannot be interleaved.
  std::string current;
  int count = 0;
  while (std::getline(lines, line) && ++count < 10000) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "second HELP: " << line;
      current = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], current) << "TYPE without its HELP: " << line;
      EXPECT_TRUE(typed.insert(m[1]).second) << "second TYPE: " << line;
      types[m[1]] = m[2];
      if (m[2] == "counter") {
        EXPECT_TRUE(std::string(m[1]).ends_with("_total")) << line;
      }
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_EQ(m[1], current) << "sample outside its family: " << line;
      // Catches a sample placed between its family's HELP and TYPE lines, which the name check
      // above lets through.
      EXPECT_TRUE(typed.count(m[1])) << line;
      EXPECT_TRUE(series.insert(std::string(m[1]) + std::string(m[2])).second) << "repeated series: " << line;
      // The key is the name plus the label block exactly as printed, escapes included, and the
      // value stays text. Callers that need only the format check can pass null.
      if (samples != nullptr) (*samples)[std::string(m[1]) + std::string(m[2])] = m[3];
    } else {
      ADD_FAILURE() << "not a line of the format: " << line;
    }
  }
}

TEST(StatusFormat, PrometheusTextIsValidExposition) {
  std::map<std::string, std::string> samples;
  expectValidExposition(statusFormatPrometheus(hostileSnapshot()), &samples);
  // The angle brackets and the ampersand stay as they are, since the label format does not escape
  // them; only the quote, the backslash and the newline change.
  const std::string labels = "{group=\"<script>alert(1)</script>\\\"grp'&\",server=\"a\\\"b\\\\c\\nd\"}";
  // operator[] adds an empty string for a key that is not there, so a missing sample fails the
  // comparison like a wrong value.
  EXPECT_EQ(samples["quelta_server_requests_total" + labels], "42");
  EXPECT_EQ(samples["quelta_server_up" + labels], "1");
  EXPECT_EQ(samples["quelta_server_current_weight" + labels], "-1");
  const std::string downLabels = "{group=\"<script>alert(1)</script>\\\"grp'&\",server=\"<img src=x onerror=alert(2)>\"}";
  EXPECT_EQ(samples["quelta_server_up" + downLabels], "0");
  EXPECT_EQ(samples["quelta_server_marked_down_timestamp_seconds" + downLabels], "1700000010");
  EXPECT_EQ(samples["quelta_server_connections_limit" + downLabels], "5");
  // The information is in the label, and the value is a constant 1.
  EXPECT_EQ(samples["quelta_config_info{file=\"/etc/\\\"q\\\"\\\\cfg\\n.xml\"}"], "1");
  EXPECT_EQ(samples["quelta_config_generation"], "2");
}

TEST(StatusFormat, PrometheusKeepsOneSeriesPerServerName) {
  // Two definitions under one name: the later one is in use and shown.
  StatusSnapshot snap = hostileSnapshot();
  snap.groups[0].servers[0].name = "same";
  snap.groups[0].servers[1].name = "same";
  // Now four servers share one pair of labels. Only the last gets 77 requests, while the others
  // have 42 or 0, so the value found tells which definition was kept. Pushing a copy of the
  // vector's own element is allowed even when it has to grow.
  snap.groups.push_back(snap.groups[0]);
  snap.groups[1].servers[1].requests = 77;
  std::map<std::string, std::string> samples;
  expectValidExposition(statusFormatPrometheus(snap), &samples);
  EXPECT_EQ(samples["quelta_server_requests_total{group=\"<script>alert(1)</script>\\\"grp'&\",server=\"same\"}"], "77");
}

// ---- The filter's answers ---------------------------------------------------

class StatusFilter : public ::testing::Test {
 protected:
  // release() gives the Config away, so Parsed does not destroy it at the end of this function. If
  // the file does not parse, the ASSERT returns early and the earlier configuration stays in
  // place.
  void install(const std::string& properties) {
    Parsed p(configXml(properties));
    ASSERT_TRUE(p.ok);
    queltaSetCurrentConfig(p.release());
  }
  void SetUp() override { install(property("StatusPath", "/quelta-status") + property("StatusClients", "127.0.0.1, 10.1.0.0/16, ::1")); }
  // Removes the current configuration, so that no test sees the one before it.
  void TearDown() override { queltaSetCurrentConfig(nullptr); }

  // Holds copies, because the fake filter they come from ends with run().
  struct Result {
    DWORD status;
    DWORD lastError;
    std::string written;
    std::string url;  // after the filter: the extension's path when forwarded
  };
  Result run(const std::string& url, const std::string& method, const std::string& remote,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    FakeFilter f;
    f.url = url;
    f.variables["REQUEST_METHOD"] = method;
    f.variables["REMOTE_ADDR"] = remote;
    f.requestHeaders = headers;
    // As the web server also offers each header: HTTP_X_FORWARDED_FOR and so on.
    for (const auto& [name, value] : headers) {
      std::string variable = "HTTP_";
      // The cast to unsigned char is required: toupper has undefined behaviour for a negative
      // char.
      for (char c : name) variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The HTTP_ prefix keeps a header from replacing REMOTE_ADDR, which was set above from the
      // caller's argument.
      f.variables[variable] = value;
    }
    // Clears what an earlier request left on this thread, so that a 404 read below comes from this
    // one.
    SetLastError(0);
    const DWORD status = HttpFilterProc(&f.context, SF_NOTIFY_PREPROC_HEADERS, &f.headers);
    // Braced initialisers are evaluated from left to right, so GetLastError is read before the
    // strings are copied.
    return {status, GetLastError(), f.written, f.url};
  }
};

// Returns what follows the first empty line, skipping its four characters. A message without one
// gives an empty string.
std::string bodyOf(const std::string& message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// The format may follow other query parameters, but /metrics always gives the Prometheus text,
// even with format=json. The last path is reduced before it is compared: "." drops out and ".."
// removes x, which leaves /quelta-status/metrics.
TEST_F(StatusFilter, ListedClientsGetEachForm) {
  const struct {
    const char* url;
    const char* method;
    const char* remote;
    const char* type;
    const char* inBody;
  } cases[] = {
      {"/quelta-status", "GET", "127.0.0.1", "text/html; charset=utf-8", "<td>app1</td>"},
      {"/quelta-status/", "GET", "::1", "text/html; charset=utf-8", "Server group second"},
      {"/quelta-status?format=json", "GET", "10.1.200.3", "application/json", "\"name\":\"app2\""},
      {"/quelta-status?x=1&format=prometheus", "GET", "127.0.0.1", "text/plain; version=0.0.4",
       "quelta_server_requests_total{group=\"cluster\",server=\"app1\"} 0"},
      {"/quelta-status/metrics", "GET", "127.0.0.1", "text/plain; version=0.0.4", "# TYPE quelta_server_up gauge"},
      {"/quelta-status/metrics?format=json", "GET", "127.0.0.1", "text/plain; version=0.0.4", "quelta_server_up{"},
      {"/quelta-status/./x/../metrics", "GET", "127.0.0.1", "text/plain; version=0.0.4", "quelta_server_up{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url + " from " + c.remote);
    const Result r = run(c.url, c.method, c.remote);
    EXPECT_EQ(r.status, static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    // rfind with position 0 looks only at the start, so this tests for a prefix.
    EXPECT_EQ(r.written.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.written.substr(0, 200);
    EXPECT_NE(r.written.find(std::string("Content-Type: ") + c.type), std::string::npos);
    // The expected length is counted from the body received, so a length taken before escaping or
    // before the last change to the text would fail.
    EXPECT_NE(r.written.find("Content-Length: " + std::to_string(bodyOf(r.written).size()) + "\r\n"), std::string::npos);
    EXPECT_NE(bodyOf(r.written).find(c.inBody), std::string::npos) << bodyOf(r.written).substr(0, 400);
    EXPECT_NE(r.url, kExtensionPath);
  }
}

TEST_F(StatusFilter, HeadHasTheHeadOnlyAndOtherMethodsGet405) {
  const Result get = run("/quelta-status?format=json", "GET", "127.0.0.1");
  const Result head = run("/quelta-status?format=json", "HEAD", "127.0.0.1");
  EXPECT_EQ(head.status, static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(bodyOf(head.written), "");
  // HEAD must announce the length of the body that GET returns, though it sends none. No traffic
  // changes the counters between the two requests.
  EXPECT_NE(head.written.find("Content-Length: " + std::to_string(bodyOf(get.written).size()) + "\r\n"), std::string::npos);
  // Method names are case-sensitive, so "get" is refused like an unknown method, and so is an
  // empty one.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "TRACE", "get", ""}) {
    SCOPED_TRACE(method);
    const Result r = run("/quelta-status", method, "127.0.0.1");
    EXPECT_EQ(r.status, static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    EXPECT_EQ(r.written.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
    EXPECT_NE(r.written.find("Allow: GET, HEAD\r\n"), std::string::npos);
    // The refusal must not carry any of the page's content.
    EXPECT_EQ(r.written.find("quelta_server"), std::string::npos);
  }
  // An unknown format is answered with an error rather than with the HTML page.
  const Result unknown = run("/quelta-status?format=xml", "GET", "127.0.0.1");
  EXPECT_EQ(unknown.written.rfind("HTTP/1.1 400 ", 0), 0u);
}

// Nothing the browser sends can stand in for the connection's address: the
// page is refused as the web server refuses a missing page, with no sign of
// the page, and nothing goes to the app servers.
TEST_F(StatusFilter, OthersGetNotFoundWhateverTheirHeadersClaim) {
  const std::vector<std::pair<std::string, std::string>> forged = {
      {"X-Forwarded-For", "127.0.0.1"},
      {"x-orq-incoming-host", "127.0.0.1"},
      {"X-Real-IP", "127.0.0.1"},
      {"Forwarded", "for=127.0.0.1"},
  };
  for (const char* remote : {"192.0.2.10", "10.2.0.1", "::2", "", "not-an-address"}) {
    for (const char* url : {"/quelta-status", "/quelta-status/metrics", "/quelta-status?format=json"}) {
      // POST must get the same 404 as GET. This fixes the order of the checks: the client comes
      // before the method, since a 405 would reveal that the page exists.
      for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(std::string(method) + " " + url + " from '" + remote + "'");
        const Result r = run(url, method, remote, forged);
        EXPECT_EQ(r.status, static_cast<DWORD>(SF_STATUS_REQ_ERROR));
        EXPECT_EQ(r.lastError, 404u);
        // The filter writes nothing itself; it reports an error with 404 as the last error, and
        // the response is left to the web server.
        EXPECT_EQ(r.written, "");
        EXPECT_NE(r.url, kExtensionPath);
      }
    }
  }
}

TEST_F(StatusFilter, OtherPathsGoTheirUsualWay) {
  const Result routed = run("/app/x", "GET", "127.0.0.1");
  // Both requests in this test return the same status, so only the URL tells them apart: the
  // routed one becomes the extension's path, the other stays as it was sent.
  EXPECT_EQ(routed.status, static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(routed.url, kExtensionPath);
  const Result left = run("/quelta-statusx", "GET", "127.0.0.1");
  EXPECT_EQ(left.status, static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(left.written, "");
  EXPECT_EQ(left.url, "/quelta-statusx");
}

// A page under a routed path is still the module's own; without StatusPath
// that path is an app server's like any other.
TEST_F(StatusFilter, ThePageIsNeverForwardedAndIsOnlyThereWhenConfigured) {
  install(property("StatusPath", "/app/status"));
  const Result page = run("/app/status", "GET", "127.0.0.1");
  EXPECT_EQ(page.status, static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(page.written.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(page.url, kExtensionPath);
  const Result refused = run("/app/status", "GET", "10.1.0.1");  // no StatusClients: loopback only
  EXPECT_EQ(refused.lastError, 404u);
  EXPECT_NE(refused.url, kExtensionPath);

  install("");
  const Result off = run("/app/status", "GET", "127.0.0.1");
  EXPECT_EQ(off.status, static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(off.written, "");
  EXPECT_EQ(off.url, kExtensionPath);
  // The path used by SetUp is not built in: without the property it is neither the page nor
  // routed, so the URL passes through unchanged.
  const Result offOwn = run("/quelta-status", "GET", "127.0.0.1");
  EXPECT_EQ(offOwn.written, "");
  EXPECT_EQ(offOwn.url, "/quelta-status");
}

}  // namespace
