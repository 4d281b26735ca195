/*
 * Drives the web server filter through its entry points, with fakes in the web server's place, and
 * checks what becomes of each request and what filter start registers. A request test fills a
 * FakeFilter with URL, headers and server variables, hands it to HttpFilterProc, and reads the
 * outcome from the same object: the rewritten URL, added headers or kept values, the written
 * response and the filter context. The current configuration is shared state, so whoever installs
 * one clears it again afterwards. The start tests work on files in a scratch directory instead,
 * where the location file has to be read before GetFilterVersion can load the configuration it
 * names.
 */
#include "iis/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/route.h"
#include "engine/engine.h"
#include "engine/match.h"
#include "platform/isapi/httpext.h"
#include "servers/server_group.h"
#include "support/config_builder.h"
#include "support/fake_filter.h"
#include "support/log_capture.h"
#include "support/plugin_registry.h"
#include "support/scratch_dir.h"

namespace {

// Gives its tests one route: any host and port, paths under /app/, served by "cluster". The
// expectations on paths below all rest on it; "/app/x" is taken and "/static/index.html" is not.
class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigBuilder b;
    b.vhostGroup("hosts", {"*:*"}).uriGroup("uris", {{"/app/*"}}).serverGroup("cluster").route("hosts", "uris", "cluster");
    queltaSetCurrentConfig(b.release());
  }
  void TearDown() override { queltaSetCurrentConfig(nullptr); }

  // Sends the header-preprocessing notification and returns the filter's status. Everything else
  // the filter did is left in f, so a test calls this first and then inspects f.
  DWORD run(FakeFilter& f) { return HttpFilterProc(&f.context, SF_NOTIFY_PREPROC_HEADERS, &f.headers); }
};

// A missing header becomes a readable marker instead of a null to dereference, so a failed
// comparison prints "<absent>" beside the expected value.
std::string value(const FakeFilter& f, const char* name) {
  const std::string* v = f.header(name);
  return v != nullptr ? *v : "<absent>";
}

// The private headers carry the canonical path, escaped, with the query as it
// came; the log record keeps the URL the browser sent.
TEST_F(Filter, TakenRequestCarriesTheFourValuesAsHeadersOrKeptWithIt) {
  // The port comes from the Host header when it names one: "apphost:81" gives 81 although
  // SERVER_PORT is 8081. Without one, or with port 0, it is 80, or 443 on the secure row. Dot
  // segments are resolved in the path only, so "/app/./c/../d" becomes "/app/d" while "/.." in the
  // query stays. Escapes are forwarded as they came and decoded only in the last column, as "%7E"
  // to "~".
  struct Case {
    const char* url;
    const char* hostHeader;  // null: no Host header
    const char* secure;
    const char* encUrl;
    const char* path;
    const char* host;
    const char* port;
    const char* serverPort;  // SERVER_PORT, kept as a number
    const char* decoded;     // the path as matched, kept too
  } cases[] = {
      {"/app/a%20b?x=1&y", "apphost:81", "0", "/app/a%20b?x=1&y", "/app/a%20b", "apphost", "81", "8081", "/app/a b"},
      {"/app/./c/../d;jsessionid=S:c1?q=/..", "apphost", "0", "/app/d;jsessionid=S:c1?q=/..", "/app/d;jsessionid=S:c1",
       "apphost", "80", "80", "/app/d;jsessionid=S:c1"},
      {"/app/x", nullptr, "0", "/app/x", "/app/x", "webhost", "80", "80", "/app/x"},
      {"/app/x", "[::1]:444", "0", "/app/x", "/app/x", "::1", "444", "80", "/app/x"},
      {"/app/x", "secure.example", "1", "/app/x", "/app/x", "secure.example", "443", "443", "/app/x"},
      {"/app/x", "apphost:0", "0", "/app/x", "/app/x", "apphost", "80", "80", "/app/x"},
      {"/app/%7Eu/%C3%A9", "apphost", "0", "/app/%7Eu/%C3%A9", "/app/%7Eu/%C3%A9", "apphost", "80", "80",
       "/app/~u/\xC3\xA9"},
  };
  // A web server that keeps the filter's values beside the request gets
  // them there and no private header at all; any other gets the headers.
  // One that lists the headers has its Host header read from the list.
  for (const bool keeps : {false, true}) {
    for (const bool lists : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.url) + " Host=" + (c.hostHeader ? c.hostHeader : "(none)") +
                   (keeps ? " kept" : " headers") + (lists ? " listed" : ""));
      // A new fake for each combination, since added headers, kept values and the request counter
      // would otherwise carry over from the run before.
      FakeFilter f;
      f.keepsFilterValues = keeps;
      f.listsHeaders = lists;
      f.url = c.url;
      f.variables["SERVER_PORT_SECURE"] = c.secure;
      f.variables["SERVER_PORT"] = c.serverPort;
      f.requestHeaders.emplace_back("Accept", "*/*");  // a list of none is taken for no list
      if (c.hostHeader != nullptr) f.requestHeaders.emplace_back("Host", c.hostHeader);
      EXPECT_EQ(run(f), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
      EXPECT_EQ(f.url, kExtensionPath);
      // The three arrays, names, expected and kept, have to list the five values in the same
      // order, because they are compared by index. The token has no fixed text here; the filter
      // itself is asked for the one in force.
      const char* names[] = {"x-orq-incoming-enc-url", "x-orq-incoming-url", "x-orq-incoming-host",
                             "x-orq-incoming-port", "x-orq-incoming-token"};
      const char* expected[] = {c.encUrl, c.path, c.host, c.port, filterGetRequestToken()};
      if (keeps) {
        // Asserted rather than expected, because the lines after it read through the pointer.
        ASSERT_NE(f.keptValues, nullptr);
        const char* kept[] = {f.keptValues->pszEncodedUrl, f.keptValues->pszUrl, f.keptValues->pszHost,
                              f.keptValues->pszPort, f.keptValues->pszToken};
        for (size_t i = 0; i < std::size(names); ++i) {
          EXPECT_EQ(value(f, names[i]), "<absent>") << names[i];
          ASSERT_NE(kept[i], nullptr) << names[i];
          EXPECT_STREQ(kept[i], expected[i]) << names[i];
        }
        // SERVER_PORT is kept apart from the port the browser addressed: in the first row this is
        // 8081 while pszPort is "81".
        EXPECT_EQ(std::to_string(f.keptValues->dwServerPort), c.serverPort);
        ASSERT_NE(f.keptValues->pszDecodedUrl, nullptr);
        EXPECT_STREQ(f.keptValues->pszDecodedUrl, c.decoded);
        // True on the rows with "0" as well: it tells that SERVER_PORT_SECURE was read, and
        // fPortSecure holds what it said.
        EXPECT_TRUE(f.keptValues->fPortSecureRead);
        EXPECT_EQ(f.keptValues->fPortSecure != FALSE, std::string(c.secure) == "1");
        // The route is handed on with the Config and ports it was chosen for.
        const auto* decision = static_cast<const RouteDecision*>(f.keptValues->pvRouteDecision);
        ASSERT_NE(decision, nullptr);
        ASSERT_NE(decision->route, nullptr);
        EXPECT_STREQ(serverGroupGetName(decision->route->serverGroup), "cluster");
        // The configuration obtained here has to be given back with queltaReleaseConfig, and its
        // generation is compared before that, while the reference is still held.
        Config* config = queltaGetConfig();
        EXPECT_EQ(decision->config, config);
        EXPECT_EQ(decision->generation, config->generation);
        queltaReleaseConfig(config);
        // Physical is the port of SERVER_PORT and logical the one from the Host header or its
        // default, so the first row expects 8081 and 81.
        EXPECT_EQ(std::to_string(decision->physicalPort), c.serverPort);
        EXPECT_EQ(std::to_string(decision->logicalPort), c.port);
      } else {
        EXPECT_EQ(f.keptValues, nullptr);
        for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(value(f, names[i]), expected[i]) << names[i];
      }
      // The block hung on the filter context holds the URL as received, which f.url no longer
      // shows once it has been replaced by kExtensionPath. The log notification depends on it
      // later.
      ASSERT_NE(f.context.pFilterContext, nullptr);
      EXPECT_STREQ(static_cast<IISReqBlock*>(f.context.pFilterContext)->receivedUrl, c.url);
      EXPECT_EQ(f.headerListRequests, lists ? 1 : 0);  // one list serves the Host header and the removal
    }
    }
  }
}

// Read from the web server's list, the Host header is what GetHeader into
// the filter's buffer gives: one too long for it counts as none (SERVER_NAME
// stands in), and of several GetHeader is asked for what it makes of them.
TEST_F(Filter, ListedHostHeaderIsReadAsGetHeaderGivesIt) {
  // A null host means that the header's own value is expected back, which spares repeating 511
  // characters. The port tells the sources apart: 511 characters without a port give the default
  // "80", whereas at 512 both name and port come from the server variables, "webhost" and "8081".
  const struct {
    const char* what;
    std::vector<std::string> hosts;
    const char* host;
    const char* port;
  } cases[] = {
      {"511 characters", {std::string(511, 'h')}, nullptr, "80"},
      {"512 characters", {std::string(512, 'h')}, "webhost", "8081"},
      {"two Host headers", {"first:81", "second:82"}, "first", "81"},
      {"name in another case", {"apphost:83"}, "apphost", "83"},
  };
  for (const auto& c : cases) {
    for (const bool lists : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (lists ? " listed" : ""));
      FakeFilter f;
      f.keepsFilterValues = true;
      f.listsHeaders = lists;
      f.url = "/app/x";
      f.variables["SERVER_PORT"] = "8081";
      // Only the row whose description starts with "n" sends the name as "hOST". A new row
      // starting with that letter would do so too.
      for (const std::string& h : c.hosts) f.requestHeaders.emplace_back(c.what[0] == 'n' ? "hOST" : "Host", h);
      ASSERT_EQ(run(f), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
      ASSERT_NE(f.keptValues, nullptr);
      EXPECT_EQ(std::string(f.keptValues->pszHost), c.host != nullptr ? c.host : c.hosts[0]);
      EXPECT_STREQ(f.keptValues->pszPort, c.port);
    }
  }
}

// Paths that climb out of the route are matched where they land; paths that
// cannot be read one way only are refused when they were meant for the app
// servers, and left to the web server otherwise.
TEST_F(Filter, HostilePathsNeverReachTheAppServersOutsideTheRoute) {
  // Taken means the URL was replaced by kExtensionPath and the private headers were set. Left
  // means the web server goes on with the URL it had. Refused means the filter answered 400 itself
  // and ended the request.
  enum Outcome { kTaken, kLeft, kRefused };
  // The path is resolved before it is matched. In "/app/x/..;jsessionid=1/../secret" the segment
  // "..;jsessionid=1" counts as ".." and removes "x", the next ".." removes "app", and "/secret"
  // lies outside the route. In "/app//../secret" the empty segment does not use up the "..", or
  // the result would be "/app/secret" and be taken. "/app/../../secret" climbs above the root and
  // is refused. The same "%00" is refused under /app/ but left under /static/.
  const struct {
    const char* url;
    Outcome outcome;
    const char* path;  // when taken
  } cases[] = {
      {"/app/../secret", kLeft, nullptr},
      {"/app/%2e%2e/secret", kLeft, nullptr},
      {"/app/%2E./secret", kLeft, nullptr},
      {"/app/..;/secret", kLeft, nullptr},
      {"/app/x/..;jsessionid=1/../secret", kLeft, nullptr},
      {"/app//../secret", kLeft, nullptr},
      {"/app/../../secret", kRefused, nullptr},
      {"/app/a%00b", kRefused, nullptr},
      {"/app/a%2fb", kRefused, nullptr},
      {"/app/a%5Cb", kRefused, nullptr},
      {"/app/a\\b", kRefused, nullptr},
      {"/app/a%0d%0aX-Forged: 1", kRefused, nullptr},
      {"/app/a%7fb", kRefused, nullptr},
      {"/static/a%00b", kLeft, nullptr},
      {"/app/%zz", kRefused, nullptr},
      {"/app/%2", kRefused, nullptr},
      {"/secret/../app/x", kTaken, "/app/x"},
      {"/app//x///y/", kTaken, "/app/x/y/"},
      {"/app/x/.", kTaken, "/app/x/"},
      {"/app/caf%C3%A9%20au%20lait", kTaken, "/app/caf%C3%A9%20au%20lait"},
      {"/app/caf\xC3\xA9", kTaken, "/app/caf%C3%A9"},
      {"/app/a%3Bb;c=d", kTaken, "/app/a%3Bb;c=d"},
      {"/app/a%25b", kTaken, "/app/a%25b"},
      {"/app/a%41", kTaken, "/app/a%41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeFilter f;
    f.url = c.url;
    f.requestHeaders.emplace_back("Host", "apphost");
    const DWORD status = run(f);
    switch (c.outcome) {
      case kTaken:
        EXPECT_EQ(status, static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
        EXPECT_EQ(f.url, kExtensionPath);
        EXPECT_EQ(value(f, "x-orq-incoming-url"), c.path);
        break;
      case kLeft:
        EXPECT_EQ(status, static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
        EXPECT_EQ(f.url, c.url);
        // A request left to the web server must not carry a private header either, as that would
        // mark it as taken.
        EXPECT_EQ(f.header("x-orq-incoming-url"), nullptr);
        break;
      case kRefused:
        EXPECT_EQ(status, static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
        EXPECT_EQ(f.url, c.url);
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the response begins with the status line; the text is printed when it does not.
        EXPECT_EQ(f.written.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << f.written;
        EXPECT_EQ(f.header("x-orq-incoming-url"), nullptr);
        break;
    }
  }
}

// Passing untouched is more than the status: the URL stays, the header list still holds just the
// Host entry added here, and no filter block is attached. The "*" row is a request target that is
// no path at all.
TEST_F(Filter, RequestsNotTakenPassUntouched) {
  // Unmatched paths, one of them not valid percent-encoding.
  for (const char* url : {"/static/index.html", "/static/%zz", "*"}) {
    SCOPED_TRACE(url);
    FakeFilter f;
    f.url = url;
    f.requestHeaders.emplace_back("Host", "apphost");
    EXPECT_EQ(run(f), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(f.url, url);
    EXPECT_EQ(f.requestHeaders.size(), 1u);
    EXPECT_EQ(f.context.pFilterContext, nullptr);
  }
}

// The same removals whether the web server lists the headers or offers only
// ALL_RAW to find them in.
TEST_F(Filter, BrowserCopiesOfThePrivateHeadersAreRemoved) {
  // Names match in any letter case and with "_" and "-" taken as equal, because server variables
  // spell both as an underscore. Whatever follows the prefix "x-orq-incoming-" is removed, even
  // the unknown "Other", while "X-Orq-Incoming", without the closing hyphen, stays.
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "header list" : "ALL_RAW");
    FakeFilter f;
    f.listsHeaders = listed;
    f.url = "/app/real";
    f.requestHeaders = {{"Host", "apphost"},
                        {"X-Orq-Incoming-Url", "/evil"},
                        {"x_orq_incoming_enc_url", "/evil?x"},
                        {"X-ORQ_incoming-host", "evil"},
                        {"x-orq-incoming-token", "guess"},
                        {"X-Orq-Incoming-Other", "1"},
                        {"X-Orq-Incoming", "kept: not one of the private names"},
                        {"Cookie", "a=b"}};
    ASSERT_EQ(run(f), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(f.headerListRequests, listed ? 1 : 0);
    // One, not two: the browser's "/evil" is gone and the filter's own header is the one left, as
    // the value on the next line shows.
    EXPECT_EQ(f.count("x-orq-incoming-url"), 1);
    EXPECT_EQ(value(f, "x-orq-incoming-url"), "/app/real");
    // The filter adds its own header under the hyphenated spelling, so a count of 0 for the
    // underscore spelling shows that the browser's copy went.
    EXPECT_EQ(f.count("x_orq_incoming_enc_url"), 0);
    EXPECT_EQ(f.count("X-ORQ_incoming-host"), 0);
    EXPECT_EQ(f.count("X-Orq-Incoming-Other"), 0);
    EXPECT_EQ(f.count("X-Orq-Incoming"), 1);
    EXPECT_EQ(value(f, "x-orq-incoming-host"), "apphost");
    EXPECT_EQ(f.count("x-orq-incoming-token"), 1);
    EXPECT_EQ(value(f, "x-orq-incoming-token"), filterGetRequestToken());
    EXPECT_EQ(value(f, "Cookie"), "a=b");
  }
}

// The URL has 5 + 6000 = 6005 characters, and the size in the message is 6006 because it includes
// the terminating null. The length of the forwarded path shows that nothing was cut off on the
// second attempt.
TEST_F(Filter, UrlLongerThanTheFirstBufferIsAskedForAgain) {
  FakeFilter f;
  f.url = "/app/" + std::string(6000, 'x');
  LogCapture cap(LOG_WARNING);
  ASSERT_EQ(run(f), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(f.url, kExtensionPath);
  EXPECT_EQ(value(f, "x-orq-incoming-url").size(), 6005u);
  EXPECT_TRUE(cap.has(LOG_WARNING, "iis_plugin: checkRequest: URL size is 6006. Allocating additional memory."));
}

// A port that is not a number is named in the error, as when it was read on
// its own; a missing one fails before.
TEST_F(Filter, UnreadableServerPortFailsTheRequestWith500) {
  // "0" parses as a number but is no usable port, so it fails with the same message as "abc". The
  // missing variable fails earlier, while host and port are being fetched, and hence has a
  // different message.
  const struct {
    const char* port;  // null: no SERVER_PORT
    const char* error;
  } cases[] = {
      {"abc", "iis_plugin: filterGetServerPort: non-numeric port? 'abc'"},
      {"0", "iis_plugin: filterGetServerPort: non-numeric port? '0'"},
      {nullptr, "iis_plugin: get_host_and_port: Server name or port too big"},
  };
  for (const auto& c : cases) {
    const char* port = c.port;
    SCOPED_TRACE(port != nullptr ? port : "(none)");
    LogCapture cap(LOG_WARNING);
    FakeFilter f;
    f.url = "/app/x";
    if (port != nullptr) {
      f.variables["SERVER_PORT"] = port;
    } else {
      // The variable has to be removed explicitly, since the row stands for a web server that does
      // not give it.
      f.variables.erase("SERVER_PORT");
    }
    // Cleared on each row, so that the 500 checked below must come from this run and not from the
    // row before.
    SetLastError(0);
    EXPECT_EQ(run(f), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
    EXPECT_EQ(GetLastError(), 500u);
    EXPECT_EQ(f.url, "/app/x");
    EXPECT_TRUE(cap.contains(c.error));
  }
}

// SERVER_NAME stands in only for a missing Host header: a web server that
// cannot give it fails only the requests that need it.
TEST_F(Filter, ServerNameIsNeededOnlyWithoutAHostHeader) {
  // The two rounds differ only in the Host header; SERVER_NAME is missing in both. With
  // "apphost:81" the name and port both come from the header and the request goes through; without
  // it the lookup fails and the request ends in 500.
  for (const bool withHost : {true, false}) {
    SCOPED_TRACE(withHost ? "Host header" : "no Host header");
    LogCapture cap(LOG_WARNING);
    FakeFilter f;
    f.keepsFilterValues = true;
    f.url = "/app/x";
    f.variables.erase("SERVER_NAME");
    if (withHost) f.requestHeaders.emplace_back("Host", "apphost:81");
    SetLastError(0);
    if (withHost) {
      ASSERT_EQ(run(f), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
      ASSERT_NE(f.keptValues, nullptr);
      EXPECT_STREQ(f.keptValues->pszHost, "apphost");
      EXPECT_STREQ(f.keptValues->pszPort, "81");
      EXPECT_FALSE(cap.contains("Server name or port too big"));
    } else {
      EXPECT_EQ(run(f), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
      EXPECT_EQ(GetLastError(), 500u);
      EXPECT_TRUE(cap.contains("iis_plugin: get_host_and_port: Server name or port too big"));
    }
  }
}

// The header notification has to run first: it stores the received URL in the filter block and
// puts kExtensionPath in its place. The log notification on the same context then swaps the stored
// URL back into the record.
TEST_F(Filter, LogNotificationShowsTheUrlTheBrowserAskedFor) {
  FakeFilter f;
  f.url = "/app/page?q=1";
  ASSERT_EQ(run(f), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  HTTP_FILTER_LOG log{};
  log.pszTarget = kExtensionPath;
  EXPECT_EQ(HttpFilterProc(&f.context, SF_NOTIFY_LOG, &log), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_STREQ(log.pszTarget, "/app/page?q=1");

  FakeFilter untouched;  // no filter block: the target stays
  HTTP_FILTER_LOG other{};
  other.pszTarget = "/index.html";
  HttpFilterProc(&untouched.context, SF_NOTIFY_LOG, &other);
  EXPECT_STREQ(other.pszTarget, "/index.html");
}

TEST(FilterLocationFile, TrailingBlanksAndLineEndsAreRemovedAndLengthIsCapped) {
  ScratchDir dir;
  const std::string module = dir.file("iisQRVPlugin_http.so");
  // The rows must stay in this order. The empty file of the last row leaves the name unchanged, so
  // what it expects is the 260 characters that the 300-character row was cut to. Blanks inside a
  // name, as in "/my configs", are kept; only those at the end go.
  struct Case {
    std::string contents;
    std::string expected;
  } cases[] = {
      {"/etc/quelta/plugin-cfg.xml\r\n", "/etc/quelta/plugin-cfg.xml"},
      {"/my configs/plugin cfg.xml  \n\n", "/my configs/plugin cfg.xml"},
      {std::string(300, 'a'), std::string(260, 'a')},
      {"", std::string(260, 'a')},  // an empty file leaves the name as it was
  };
  for (const Case& c : cases) {
    dir.write("plugin-cfg.loc", c.contents);
    filterReadLocationFile(module.c_str());
    EXPECT_EQ(filterGetConfigFileName(), c.expected);
  }
}

// ---- Filter start ---------------------------------------------------------

TEST(FilterStart, NotifyOrderFollowsThePriority) {
  // Only 0, 1 and 2 are priorities of their own. Any other value tried, negative included, falls
  // back to HIGH, so 0 and 3 yield the same flag and differ only in "(default)" in the message.
  const struct {
    int priority;
    DWORD order;
    const char* message;
  } cases[] = {
      {0, 0x80000, "iis_plugin: GetFilterVersion: Filter priority set to HIGH"},
      {1, 0x40000, "iis_plugin: GetFilterVersion: Filter priority set to MEDIUM"},
      {2, 0x20000, "iis_plugin: GetFilterVersion: Filter priority set to LOW"},
      {3, 0x80000, "iis_plugin: GetFilterVersion: Filter priority set to HIGH (default)"},
      {7, 0x80000, "iis_plugin: GetFilterVersion: Filter priority set to HIGH (default)"},
      {-1, 0x80000, "iis_plugin: GetFilterVersion: Filter priority set to HIGH (default)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    LogCapture cap(LOG_DEBUG);
    EXPECT_EQ(filterNotifyOrder(c.priority), c.order);
    // Asserted before the line is indexed, and it also holds the function to a single message for
    // each call.
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].level, LOG_DEBUG);
    EXPECT_EQ(cap.lines()[0].text, c.message);
  }
}

// The whole start as the web server runs it: the location file beside the
// module names the configuration, whose IISPluginPriority picks the order
// flag registered next to the four notifications.
TEST(FilterStart, GetFilterVersionRegistersTheConfiguredOrder) {
  ScratchDir dir;
  const std::string module = dir.file("iisQRVPlugin_http.so");
  // The attribute's value is read without regard to letter case, and a configuration that lacks
  // the attribute gets the high order.
  const struct {
    const char* attribute;
    DWORD order;
  } cases[] = {
      {"IISPluginPriority=\"low\"", 0x20000},
      {"IISPluginPriority=\"Medium\"", 0x40000},
      {"IISPluginPriority=\"high\"", 0x80000},
      {"", 0x80000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    const std::string config = dir.write(
        "plugin-cfg.xml", std::string("<Config RefreshInterval=\"-1\" ") + c.attribute +
                              "><UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
                              "<ServerCluster Name=\"g\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" "
                              "Port=\"9\" Protocol=\"http\"/></Server></ServerCluster>"
                              "<Route UriGroup=\"u\" ServerCluster=\"g\"/></Config>");
    // Rewritten for each row with a line end that the reader must strip, and read back before
    // GetFilterVersion, which loads the file named there.
    dir.write("plugin-cfg.loc", config + "\n");
    filterReadLocationFile(module.c_str());
    HTTP_FILTER_VERSION version{};
    ASSERT_EQ(GetFilterVersion(&version), TRUE);
    EXPECT_EQ(version.dwFilterVersion, 0x60000u);
    EXPECT_STREQ(version.lpszFilterDesc, "ORQ QRV Plugin Filter, Version 4.x");
    // An exact comparison, so a missing or an additional flag fails it. With "low" the sum is
    // 0x4203 for the notifications plus 0x20000, that is 0x24203.
    EXPECT_EQ(version.dwFlags, 0x1u | 0x2u | 0x200u | 0x4000u | c.order);
    // Drops the configuration GetFilterVersion installed, so that neither the next row nor a later
    // test finds it still in place.
    queltaSetCurrentConfig(nullptr);
  }
}

// Supplies the registry text that filterReadErrorPageDirectory reads, one line per value in the
// form "name"="value".
class ErrorPageDirectory : public ::testing::Test {
 protected:
  void registry(const std::string& values) { registry_.set(values); }
  PluginRegistry registry_;
};

// The limit counts the leading slash: "/" and 447 letters make 448 and are kept, and one more
// letter makes 449 and is dropped. A directory that is too long is dropped whole, not shortened.
TEST_F(ErrorPageDirectory, KeptUpTo448CharactersAndIgnoredBeyond) {
  const std::string longest = "/" + std::string(447, 'd');
  const struct {
    std::string directory;
    bool kept;
  } cases[] = {
      {longest, true},
      {longest + "e", false},
      {"/" + std::string(600, 'd'), false},
      {"/var/errors", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory.size());
    registry("\"IIS Error Location\"=\"" + c.directory + "\"\n");
    LogCapture cap(LOG_DEBUG);
    // The caller owns the returned string and has to release it with free, not delete, hence the
    // deleter. A null result is fine here, as unique_ptr then calls no deleter.
    std::unique_ptr<char, decltype(&std::free)> read(filterReadErrorPageDirectory(), &std::free);
    // The directory is logged as it was found, in full, even on the rows where it is then dropped
    // for its length.
    EXPECT_TRUE(cap.has(LOG_DEBUG, "iis_plugin: GetFilterVersion: IIS error Location is " + c.directory + "."));
    if (c.kept) {
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read.get(), c.directory);
    } else {
      EXPECT_EQ(read, nullptr);
      EXPECT_TRUE(cap.has(LOG_DEBUG, "iis_plugin: GetFilterVersion: error, the path location is too long."));
      EXPECT_TRUE(cap.has(LOG_DEBUG, "iis_plugin: GetFilterVersion: get error when load error location."));
    }
  }
}

// A registry that holds other values but not this one gives null and the same closing message as a
// directory that is too long.
TEST_F(ErrorPageDirectory, MissingValueGivesNone) {
  registry("\"Other\"=\"x\"\n");
  LogCapture cap(LOG_DEBUG);
  EXPECT_EQ(filterReadErrorPageDirectory(), nullptr);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "iis_plugin: GetFilterVersion: get error when load error location."));
}

}  // namespace
