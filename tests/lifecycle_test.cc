// The request lifecycle through the real engine to a real app server: the
// private headers, trusted proxies, the Host header, content rules and
// request framing, begin/end and the per-request records.
#include "engine/lifecycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/request.h"
#include "engine/engine.h"
#include "foundation/mpool.h"
#include "http/htclient.h"
#include "http/htrequest.h"
#include "support/app_server.h"
#include "support/fake_browser.h"
#include "support/fake_hosts.h"
#include "support/file_times.h"
#include "support/forwarding_config.h"
#include "support/log_capture.h"
#include "support/temp_file.h"

namespace {

// Spells a header as the app server's echo does: pair("Host", "a") gives ["Host", "a"]. Nothing is
// escaped, so it suits values without quotes or backslashes.
std::string pair(const std::string& name, const std::string& value) {
  return "[\"" + name + "\", \"" + value + "\"]";
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa". Callers include the quote marks around a header name, so that a longer name is not
// counted.
int count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// One app server serves the whole suite, so the requests it has recorded pile up from test to
// test. A test that reads them takes their number first and looks at what came after. The fatal
// check in SetUp keeps a test body from running against a server that did not start.
class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new AppServer("as1"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()); }
  std::unique_ptr<ForwardingConfig> load(const std::string& group = "", const std::string& config = "",
                                         const std::string& extra = "") {
    auto c = std::make_unique<ForwardingConfig>(std::vector<BackendSpec>{{server_->port(), "", ""}}, group, config,
                                                extra);
    // EXPECT and not ASSERT, because ASSERT can be used only in a function that returns void.
    EXPECT_EQ(c->status(), 0);
    return c;
  }
  static AppServer* server_;
};
AppServer* Lifecycle::server_ = nullptr;

TEST_F(Lifecycle, PrivateHeadersReachTheAppServerInOrderAndReplaceTheBrowsersCopies) {
  // With RemoveSpecialHeaders false the browser callback is told not to strip private headers (the
  // 0 checked at the end), so the forged copies get as far as the step that writes ours and have
  // to be replaced there.
  auto config = load("RemoveSpecialHeaders=\"false\"");
  FakeBrowser b;
  b.authType = "Basic";
  b.remoteUser = "alice";
  b.logicalPort = 81;
  b.headers = {{"Host", "www.example.com:81"}, {"$QXRU", "admin"}, {"$QXRA", "6.6.6.6"}, {"$QXCC", "forged"},
               {"_QX_HAPRT_WLMVERSION", "7"}};
  ASSERT_EQ(b.run(), 0);
  ASSERT_EQ(b.status, 200);
  const std::string& echo = b.responseBody;
  const std::vector<std::string> expected = {
      pair("$QXAT", "Basic"),          pair("$QXIS", "false"),         pair("$QXSC", "http"),
      pair("$QXPR", "HTTP/1.1"),       pair("$QXRA", "10.1.2.3"),      pair("$QXRH", "client.example.com"),
      pair("$QXRU", "alice"),          pair("$QXSN", "www.example.com"), pair("$QXSP", "81"),
      pair("_QX_HAPRT_WLMVERSION", "-1")};
  // Each position must lie beyond the one before, which proves the order and not just the
  // presence.
  size_t last = 0;
  for (const std::string& p : expected) {
    const size_t at = echo.find(p);
    ASSERT_NE(at, std::string::npos) << p << " in " << echo;
    EXPECT_GT(at, last) << p << " out of order";
    last = at;
  }
  for (const char* name : {"$QXRU", "$QXRA", "_QX_HAPRT_WLMVERSION"}) EXPECT_EQ(count(echo, "\"" + std::string(name) + "\""), 1) << name;
  // Names this request has no value for. $QXCC is the telling one: the browser sent a forged copy
  // and there is no client certificate, so the copy must go even though nothing takes its place.
  for (const char* name : {"$QXCC", "$QXCS", "$QXSI", "rmcorrelator"})
    EXPECT_EQ(echo.find("\"" + std::string(name) + "\""), std::string::npos) << name;
  EXPECT_EQ(echo.find("6.6.6.6"), std::string::npos);
  EXPECT_EQ(b.getHeadersRemoveSpecial, 0);
}

TEST_F(Lifecycle, BrowserThatFillsEveryHeaderSlotCannotPushOutThePrivateHeaders) {
  auto config = load("", "HTTPMaxHeaders=\"10\"");
  FakeBrowser b;
  // Twelve headers, X-N0 to X-N11, against a limit of ten: X-N9 takes the last slot and X-N10 is
  // the first left out.
  for (int i = 0; i < 12; ++i) b.headers.push_back({"X-N" + std::to_string(i), "v"});
  ASSERT_EQ(b.run(), 0);
  ASSERT_EQ(b.status, 200);
  const std::string& echo = b.responseBody;
  // The browser gets its ten slots, as configured, and no more.
  EXPECT_NE(echo.find(pair("X-N9", "v")), std::string::npos) << echo;
  EXPECT_EQ(echo.find(pair("X-N10", "v")), std::string::npos);
  // These need room beyond the ten slots the browser has filled. Host is among them because the
  // browser sent none, so it is built from the host name and the physical port.
  for (const std::string& p : {pair("Host", "www.example.com:80"), pair("$QXRA", "10.1.2.3"), pair("$QXSP", "80"),
                               pair("_QX_HAPRT_WLMVERSION", "-1")})
    EXPECT_NE(echo.find(p), std::string::npos) << p << " in " << echo;
}

TEST_F(Lifecycle, SecureConnectionsSendTheSchemeAndTheClientCertificate) {
  auto config = load();
  FakeBrowser b;
  b.secure = true;
  b.clientCert = "TUlJQg==";
  ASSERT_EQ(b.run(), 0);
  EXPECT_NE(b.responseBody.find(pair("$QXIS", "true")), std::string::npos);
  EXPECT_NE(b.responseBody.find(pair("$QXSC", "https")), std::string::npos);
  EXPECT_NE(b.responseBody.find(pair("$QXCC", "TUlJQg==")), std::string::npos);
}

TEST_F(Lifecycle, ServerPortFollowsAppServerPortPreference) {
  struct Case {
    const char* preference;
    // The two ports differ so that the answer shows its source: webserverport takes the physical
    // port 80, hostheader the logical port 81. The second row holds the rule that the attribute's
    // value is compared without case.
    const char* expected;
  } cases[] = {{"webserverport", "80"}, {"WebServerPort", "80"}, {"hostheader", "81"}};
  for (const Case& c : cases) {
    auto config = load("", std::string("AppServerPortPreference=\"") + c.preference + "\"");
    FakeBrowser b;
    b.physicalPort = 80;
    b.logicalPort = 81;
    ASSERT_EQ(b.run(), 0) << c.preference;
    EXPECT_NE(b.responseBody.find(pair("$QXSP", c.expected)), std::string::npos) << c.preference;
  }
}

TEST_F(Lifecycle, HostHeaderIsBuiltFromHostNameAndPhysicalPortOnlyWhenMissing) {
  auto config = load();
  FakeBrowser b;
  b.physicalPort = 8080;
  ASSERT_EQ(b.run(), 0);
  EXPECT_NE(b.responseBody.find(pair("Host", "www.example.com:8080")), std::string::npos) << b.responseBody;

  FakeBrowser withHost;
  withHost.headers = {{"Host", "shop.example.com"}};
  ASSERT_EQ(withHost.run(), 0);
  EXPECT_NE(withHost.responseBody.find(pair("Host", "shop.example.com")), std::string::npos);
  EXPECT_EQ(count(withHost.responseBody, "[\"Host\""), 1);
}

TEST_F(Lifecycle, TrustedProxyDecidesWhoseClientAddressTheAppServerSees) {
  auto group = [](const char* name) {
    return std::string("<TrustedProxyGroup><TrustedProxy Name=\"") + name + "\"/></TrustedProxyGroup>";
  };
  const std::string byAddress = group("127.0.0.1");
  // A name whose second address is the one the proxy connects from.
  FakeHosts hosts({{"proxies.test", {"192.0.2.10", "127.0.0.1"}}});
  const std::string byName = group("proxies.test");
  struct Case {
    const char* what;
    const char* groupAttributes;
    const std::string& proxies;
    const char* remoteAddr;
    const char* remoteHost;
    int status;
    // Null for the refused cases, so it may be read only after the status has been tested; a
    // std::string cannot be built from null.
    const char* seenAddr;  // $QXRA at the app server
  };
  const std::string none;
  const Case cases[] = {
      {"proxy's headers kept", "RemoveSpecialHeaders=\"false\"", byAddress, "127.0.0.1", "proxy", 0, "192.0.2.7"},
      {"proxy's headers dropped first", "RemoveSpecialHeaders=\"true\"", byAddress, "127.0.0.1", "proxy", 0,
       "127.0.0.1"},
      {"not from a listed address", "RemoveSpecialHeaders=\"false\"", byAddress, "10.9.9.9", "proxy", 12, nullptr},
      // The host name may come from a reverse lookup the client controls.
      {"only the host name matches", "RemoveSpecialHeaders=\"false\"", byAddress, "10.9.9.9", "127.0.0.1", 12,
       nullptr},
      {"from the name's second address", "RemoveSpecialHeaders=\"false\"", byName, "127.0.0.1", "proxy", 0,
       "192.0.2.7"},
      {"from the name's first address", "RemoveSpecialHeaders=\"false\"", byName, "192.0.2.10", "proxy", 0,
       "192.0.2.7"},
      {"from none of the name's addresses", "RemoveSpecialHeaders=\"false\"", byName, "192.0.2.11", "proxy", 12,
       nullptr},
      {"no proxy group", "", none, "127.0.0.1", "proxy", 12, nullptr},
  };
  for (const Case& c : cases) {
    auto config = load(c.groupAttributes, "TrustedProxyEnable=\"true\"", c.proxies);
    LogCapture cap(LOG_DETAIL);
    FakeBrowser b;
    b.remoteAddr = c.remoteAddr;
    b.remoteHost = c.remoteHost;
    b.headers = {{"$QXRA", "192.0.2.7"}, {"$QXRH", "origin.example"}};
    EXPECT_EQ(b.run(), c.status) << c.what;
    if (c.status == 0) {
      EXPECT_NE(b.responseBody.find(pair("$QXRA", c.seenAddr)), std::string::npos) << c.what << b.responseBody;
      EXPECT_EQ(count(b.responseBody, "[\"$QXRA\""), 1) << c.what;
      // A proxy's own values are kept with a DETAIL line each.
      const bool kept = std::string(c.seenAddr) == "192.0.2.7";
      // Both lines must appear when the proxy's copies are kept, and both be absent when they were
      // dropped. The |proxy| at their end is the remoteHost of the case, so an accepted case with
      // another host name would need other lines.
      for (const char* line :
           {"qx_common: queltaAddSpecialHeaders: Request passed through a designated proxy server. REMOTE ADDRESS "
            "$QXRA header already set by proxy server |proxy|",
            "qx_common: queltaAddSpecialHeaders: Request passed through a designated proxy server. REMOTE HOSTNAME "
            "$QXRH header already set by proxy server |proxy|"})
        EXPECT_EQ(cap.has(LOG_DETAIL, line), kept) << c.what << ": " << line;
    } else {
      EXPECT_FALSE(b.headersWritten) << c.what;
      EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaHandleRequest: request did not pass through a trusted proxy"))
          << c.what;
    }
  }
}

TEST_F(Lifecycle, ContentRulesAndRequestFraming) {
  struct Case {
    const char* what;
    const char* method;
    HeaderList headers;
    std::string body;
    const char* configAttributes;
    int status;
    // Null leaves the log unchecked, as for the signed length +3 and for 99999999999999999999,
    // which is above the largest 64-bit value; their status still has to be 6.
    const char* message;          // an ERROR line, or null
    // The -1 also steers the loop, which then skips the checks on the forwarded request. 0 is
    // different: the request arrives with an empty body, as a GET with Content-Length 0 does even
    // when AcceptAllContent is false.
    long forwardedLength;         // body_length at the app server; -1 when nothing reaches it
    bool forwardedChunked;
  } cases[] = {
      {"GET with content refused", "GET", {{"Content-Length", "10"}}, "0123456789", "AcceptAllContent=\"false\"", 6,
       "Returning error, content found and AcceptAllContent set to FALSE", -1, false},
      {"GET with content accepted", "GET", {{"Content-Length", "10"}}, "0123456789", "AcceptAllContent=\"true\"", 0,
       nullptr, 10, false},
      {"GET with length 0", "GET", {{"Content-Length", "0"}}, "", "AcceptAllContent=\"false\"", 0, nullptr, 0, false},
      {"GET chunked refused", "GET", {{"Transfer-Encoding", "chunked"}}, "abc", "AcceptAllContent=\"false\"", 6,
       "Returning error, content found and AcceptAllContent set to FALSE", -1, false},
      {"POST over PostSizeLimit", "POST", {{"Content-Length", "2048"}}, std::string(2048, 'x'), "", 9,
       "qx_common: queltaCreateClient: POST (request content) greater than the size limit; please adjust "
       "PostSizeLimit attribute for this server group if you wish to allow for this. 2048 > 1024.",
       -1, false},
      {"POST within PostSizeLimit", "POST", {{"Content-Length", "1024"}}, std::string(1024, 'y'), "", 0, nullptr,
       1024, false},
      {"POST chunked", "POST", {{"Transfer-Encoding", "chunked"}}, std::string(1000, 'z'), "", 0, nullptr, 1000, true},
      {"Content-Length with Transfer-Encoding", "POST",
       {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, "abc", "", 6,
       "qx_common: queltaCreateClient: Refusing the request: it carries both Content-Length and Transfer-Encoding",
       -1, false},
      {"Content-Length not digits", "POST", {{"Content-Length", "3abc"}}, "abc", "", 6,
       "qx_common: queltaCreateClient: Refusing the request: invalid or conflicting Content-Length |3abc|", -1, false},
      {"Content-Length with sign", "POST", {{"Content-Length", "+3"}}, "abc", "", 6, nullptr, -1, false},
      {"Content-Length overflowing", "POST", {{"Content-Length", "99999999999999999999"}}, "abc", "", 6, nullptr, -1,
       false},
      {"Content-Length twice, different", "POST", {{"Content-Length", "3"}, {"Content-Length", "4"}}, "abcd", "", 6,
       "qx_common: queltaCreateClient: Refusing the request: invalid or conflicting Content-Length |4|", -1, false},
      {"Content-Length twice, same", "POST", {{"Content-Length", "3"}, {"Content-Length", "3"}}, "abc", "", 0,
       nullptr, 3, false},
      {"Transfer-Encoding not chunked", "POST", {{"Transfer-Encoding", "gzip"}}, "abc", "", 6,
       "qx_common: queltaCreateClient: Refusing the request: Transfer-Encoding |gzip| is not chunked", -1, false},
      {"Transfer-Encoding list", "POST", {{"Transfer-Encoding", "chunked, identity"}}, "abc", "", 6, nullptr, -1,
       false},
  };
  for (const Case& c : cases) {
    // A limit of 1 means 1024 bytes, which splits the two plain POSTs: 1024 is forwarded, 2048
    // ends with status 9. The other bodies stay below it, the chunked one at 1000 bytes, so size
    // is not what decides them.
    auto config = load("PostSizeLimit=\"1\"", c.configAttributes);
    const size_t before = server_->requests().size();
    LogCapture cap(LOG_ERROR);
    FakeBrowser b;
    b.method = c.method;
    b.headers = c.headers;
    // Connection lists X-Hop, which makes X-Hop a header for this hop alone. It must be dropped
    // because of that listing, while Keep-Alive and Connection go by their own names.
    b.headers.push_back({"Connection", "X-Hop"});
    b.headers.push_back({"X-Hop", "secret"});
    b.headers.push_back({"Keep-Alive", "timeout=5"});
    b.body = c.body;
    EXPECT_EQ(b.run(), c.status) << c.what;
    if (c.message != nullptr) {
      EXPECT_TRUE(cap.has(LOG_ERROR, c.message)) << c.what;
    }
    if (c.forwardedLength < 0) {
      EXPECT_EQ(server_->requests().size(), before) << c.what << ": nothing may reach the app server";
      continue;
    }
    // Exactly one record more than before, so seen.back() belongs to this case and not to an
    // earlier one.
    const std::vector<std::string> seen = server_->requests(before + 1);
    ASSERT_EQ(seen.size(), before + 1) << c.what;
    EXPECT_EQ(jsonNumber(seen.back(), "body_length"), c.forwardedLength) << c.what;
    EXPECT_EQ(seen.back().find("\"chunked\": true") != std::string::npos, c.forwardedChunked) << c.what;
    for (const char* hop : {"X-Hop", "Keep-Alive", "Connection"})
      EXPECT_EQ(seen.back().find(std::string("[\"") + hop + "\""), std::string::npos) << c.what << " " << hop;
  }
}

// PostSizeLimit 0 admits no content at all, by length or chunked, while an
// empty body still goes through; -1 is no limit. The limit is in kilobytes.
TEST_F(Lifecycle, PostSizeLimitBoundaries) {
  const std::string tooLarge =
      "qx_common: queltaCreateClient: POST (request content) greater than the size limit; please adjust "
      "PostSizeLimit attribute for this server group if you wish to allow for this. ";
  struct Case {
    const char* limit;
    bool chunked;
    // Lies on both sides of a limit: for 1, which is 1024 bytes, 1024 passes and 1025 is refused,
    // and for 0 the step is from 0 to 1. The -1 cases send 300000 bytes, far over what 1 would
    // allow.
    size_t bodyLength;
    int status;
    const char* overLimit;  // the sizes of the ERROR line, or null
  } cases[] = {
      {"0", false, 0, 0, nullptr},
      {"0", false, 1, 9, "1 > 0."},
      {"0", true, 0, 0, nullptr},
      {"0", true, 1, 9, "1 > 0."},
      {"1", false, 1024, 0, nullptr},
      {"1", false, 1025, 9, "1025 > 1024."},
      {"1", true, 1024, 0, nullptr},
      {"1", true, 1025, 9, "1025 > 1024."},
      {"-1", false, 300000, 0, nullptr},
      {"-1", true, 300000, 0, nullptr},
  };
  for (const Case& c : cases) {
    const std::string what = std::string("limit ") + c.limit + (c.chunked ? ", chunked " : ", length ") +
                             std::to_string(c.bodyLength);
    SCOPED_TRACE(what);
    auto config = load(std::string("PostSizeLimit=\"") + c.limit + "\"");
    const size_t before = server_->requests().size();
    LogCapture cap(LOG_ERROR);
    FakeBrowser b;
    b.method = "POST";
    b.body = std::string(c.bodyLength, 'p');
    // A chunked request announces no length, so the excess can be noticed only while the body is
    // read, whereas Content-Length gives it beforehand. The status and the sizes in the message
    // must be the same for both.
    if (c.chunked) {
      b.headers = {{"Transfer-Encoding", "chunked"}};
    } else {
      b.headers = {{"Content-Length", std::to_string(c.bodyLength)}};
    }
    EXPECT_EQ(b.run(), c.status);
    if (c.overLimit != nullptr) {
      EXPECT_TRUE(cap.has(LOG_ERROR, tooLarge + c.overLimit));
      EXPECT_EQ(server_->requests().size(), before) << "nothing may reach the app server";
      continue;
    }
    EXPECT_FALSE(cap.contains("greater than the size limit"));
    const std::vector<std::string> seen = server_->requests(before + 1);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(jsonNumber(seen.back(), "body_length"), static_cast<long>(c.bodyLength));
  }
}

TEST_F(Lifecycle, FailuresBeforeTheHandlerEndTheRequestWithTheirStatus) {
  auto config = load();
  // queltaGetConfig takes a pin itself, so pinned is the number of other holders plus one. Giving
  // the pin back inside the lambda leaves the count as it was.
  const int pinned = [] {
    Config* c = queltaGetConfig();
    const int n = configGetRefCount(c);
    queltaReleaseConfig(c);
    return n;
  }();
  struct Case {
    const char* what;
    void (*arrange)(FakeBrowser&);
    int status;
  } cases[] = {
      {"extended info fails", [](FakeBrowser& b) { b.extendedInfoStatus = 3; }, 3},
      {"get headers fails", [](FakeBrowser& b) { b.getHeadersStatus = 7; }, 7},
      {"browser gone while the body is read", [](FakeBrowser& b) {
         b.method = "POST";
         b.headers = {{"Content-Length", "100"}};
         b.body = std::string(100, 'q');
         // Ten of the 100 announced bytes arrive, so this failure comes after the headers were
         // taken.
         b.readBodyFailAfter = 10;
       }, 7},
      {"no route", [](FakeBrowser& b) { b.uri = "relative"; }, 1},
  };
  for (const Case& c : cases) {
    LogCapture cap(LOG_ERROR);
    FakeBrowser b;
    c.arrange(b);
    EXPECT_EQ(b.run(), c.status) << c.what;
    EXPECT_FALSE(b.headersWritten) << c.what;
    Config* now = queltaGetConfig();
    // This count again includes the pin just taken, so 1 comes off both sides to compare the other
    // holders. If there are none, the check is 0 against 0, and a request that kept its pin would
    // make it 1 against 0.
    EXPECT_EQ(configGetRefCount(now) - 1, pinned - 1) << c.what << ": the request's pin was not given back";
    queltaReleaseConfig(now);
    if (c.status == 7) {
      EXPECT_FALSE(cap.contains("Failed to handle request")) << c.what;
    }
  }
}

TEST_F(Lifecycle, BeginRefusesARequestWithoutUri) {
  auto config = load();
  LogCapture cap(LOG_ERROR);
  RequestInfo info;
  requestInfoInit(&info);
  // The encoded form is set and uri is not, so the refusal also shows that the one does not stand
  // in for the other.
  info.encodedUri = "/x";
  EXPECT_EQ(queltaHandleRequest(&info), 6);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaBeginRequest: Request Info URI is NULL"));
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaHandleRequest: Failed to begin the request"));
  EXPECT_EQ(info.pool, nullptr);
}

TEST_F(Lifecycle, BeginReloadsAChangedFileAndRequestsUseTheNewConfig) {
  AppServer other("as2");
  ASSERT_TRUE(other.ok());
  // The two files differ in nothing but the port, so an answer from as2 can come only from the
  // reloaded configuration.
  auto xml = [](int port) {
    return "<Config RefreshInterval=\"0\"><UriGroup Name=\"u\"><Uri Name=\"/*\"/></UriGroup>"
           "<ServerCluster Name=\"g\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
           std::to_string(port) + "\" Protocol=\"http\"/></Server></ServerCluster>"
                                  "<Route UriGroup=\"u\" ServerCluster=\"g\"/></Config>";
  };
  TempFile file(xml(server_->port()));
  // Times are set by hand, 1000 and later 2000, so the change shows however quickly the two writes
  // follow each other. The second time has to be set after the write, which itself moves it.
  ASSERT_TRUE(setModTime(file.path(), 1000));
  const QueltaStartArgs args{file.path().c_str(), "IIS"};
  ASSERT_EQ(queltaInit(&args), 0);
  // This pin lets the test look at the old Config after the reload; without it the last release
  // would destroy the object, and configIsDead below would read freed memory.
  Config* first = queltaGetConfig();
  FakeBrowser b;
  ASSERT_EQ(b.run(), 0);
  EXPECT_NE(b.responseBody.find("\"server\": \"as1\""), std::string::npos);

  file.write(xml(other.port()));
  ASSERT_TRUE(setModTime(file.path(), 2000));
  configSetNextStatTime(first, 0);  // the refresh interval has passed
  LogCapture cap(LOG_PLUGIN);
  FakeBrowser after;
  ASSERT_EQ(after.run(), 0);
  EXPECT_TRUE(cap.has(LOG_PLUGIN, "qx_common: queltaBeginRequest: Config was successfully reloaded: servers ~g/s"));
  EXPECT_NE(after.responseBody.find("\"server\": \"as2\""), std::string::npos);
  Config* second = queltaGetConfig();
  EXPECT_NE(second, first);
  EXPECT_EQ(configGetRefCount(second), 1) << "only this test's pin remains";
  EXPECT_TRUE(configIsDead(first));
  EXPECT_EQ(configGetRefCount(first), 1);
  queltaReleaseConfig(second);
  queltaReleaseConfig(first);  // the last holder destroys it
  // Takes the reloaded configuration out of use, since it points at other, which goes away with
  // this test.
  queltaSetCurrentConfig(nullptr);
}

TEST_F(Lifecycle, RequestRecordsPinTheConfigAndDuplicatesShareIt) {
  auto config = load();
  Config* c = queltaGetConfig();
  const int base = configGetRefCount(c);
  QXRequest* request = requestCreate();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->config, c);
  EXPECT_EQ(configGetRefCount(c), base + 1);
  EXPECT_EQ(request->requestInfo->dwlmStatus, 20);
  ASSERT_NE(request->client, nullptr);

  // The duplicate shares the request info and the config pointer but gets a client of its own with
  // its own request inside, so the two can be worked on apart.
  QXRequest* dup = requestDup(request);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->requestInfo, request->requestInfo);
  EXPECT_EQ(dup->config, c);
  EXPECT_NE(dup->client, request->client);
  EXPECT_NE(dup->client->request, request->client->request);
  EXPECT_EQ(configGetRefCount(c), base + 1) << "a duplicate does not pin again";

  // The one pin belongs to the original, so destroying it gives the pin back for both; a duplicate
  // must not rely on that pin beyond this point.
  requestDestroy(request);
  EXPECT_EQ(configGetRefCount(c), base);
  queltaReleaseConfig(c);
}

// The private headers replace the request's copies in one walk over its
// headers; what the app server gets must be what replacing them name by name
// gives (every copy of the name removed, then ours added, in order), for
// browsers' spellings, near misses and a trusted proxy's copies.
std::vector<std::string> headerLines(HTRequest* request) {
  std::vector<std::string> lines;
  for (int i = 0; i < htrequestGetHeaderCount(request); ++i)
    lines.push_back(std::string(htrequestGetHeaders(request)[i]->name) + ": " + htrequestGetHeaders(request)[i]->value);
  return lines;
}

// The slow way that serves as the yardstick, one removal and one addition for each name. The order
// of the calls is the order in which ours land at the end of the list, so a header added to
// queltaAddSpecialHeaders, or moved there, needs the same change here.
void replaceNameByName(RequestInfo* info, HTRequest* request, int trusted, Config* config) {
  const ExtRequestInfo& ext = info->extRequestInfo;
  auto replace = [&](const char* name, const char* value) {
    // Setting null removes the copies, and the value is added in a second step so that it lands at
    // the end and not in the place of an old copy. With a null value the name is simply gone.
    htrequestSetHeader(request, name, nullptr);
    if (value != nullptr) htrequestSetHeader(request, name, value);
  };
  auto client = [&](const char* name, const char* value) {
    if (!(trusted && htrequestGetHeader(request, name) != nullptr)) replace(name, value);
  };
  replace("$QXAT", ext.authType);
  replace("$QXCC", ext.clientCert);
  replace("$QXCS", ext.cipherSuite);
  replace("$QXIS", ext.isSecure);
  // Derived from isSecure, so null gives no header; the exact text "true" gives https, and other
  // text, such as "false", gives http.
  replace("$QXSC", ext.isSecure == nullptr ? nullptr : std::string(ext.isSecure) == "true" ? "https" : "http");
  replace("$QXPR", ext.protocol);
  client("$QXRA", ext.remoteAddr);
  client("$QXRH", ext.remoteHost);
  replace("$QXRU", ext.remoteUser);
  replace("$QXSN", ext.serverName);
  // Asked of the engine's own function, so this comparison cannot catch a wrong choice of port;
  // ServerPortFollowsAppServerPortPreference checks that with fixed numbers.
  replace("$QXSP", queltaGetPortForAppServer(info, config));
  replace("$QXSI", ext.sslSessionId);
  replace("rmcorrelator", ext.correlator);
}

TEST(PrivateHeaders, OneWalkGivesWhatReplacingNameByNameGives) {
  using Headers = std::vector<std::pair<const char*, const char*>>;
  ExtRequestInfo every{"Basic", "Q0VSVA==", "AES", "true", "HTTP/1.1", "10.1.2.3", "client.example", "alice",
                       "www.example.com", "81", "HTTPS", "sess", "corr"};
  // Fields not set below stay null, which means that the browser's copies go and nothing replaces
  // them: $qxat and $QXSI vanish in the second case. In every, by contrast, each field has a
  // value.
  ExtRequestInfo few{};
  few.isSecure = "false";
  few.remoteAddr = "10.1.2.3";
  few.port = "80";
  // The near misses surround the real names: $QXA is a character short, $QXATX one too long,
  // Referer and r share a first letter with rmcorrelator, and X-$QXRA has the name at its end. A
  // quick look at length or first letter must not decide alone.
  struct Case {
    const char* what;
    Headers browser;
    const ExtRequestInfo& ext;
    int trusted;
    // Written out by hand, so the result is held against fixed lines too and not just against the
    // yardstick, which could share a mistake.
    std::vector<std::string> browsersKept;  // the browser's headers the app server still gets, in order
  } cases[] = {
      {"no copies", {{"Host", "h"}, {"Accept", "*/*"}}, every, 0, {"Host: h", "Accept: */*"}},
      {"copies in any spelling, twice",
       {{"$qxat", "x"}, {"Host", "h"}, {"$QXRA", "6.6.6.6"}, {"$QxRa", "7.7.7.7"}, {"RMCORRELATOR", "x"},
        {"$QXSI", "x"}, {"Cookie", "a=1"}},
       few, 0, {"Host: h", "Cookie: a=1"}},
      {"near misses stay",
       {{"$QXA", "1"}, {"$QXATX", "2"}, {"Referer", "/r"}, {"rmcorrelatorx", "3"}, {"X-$QXRA", "4"}, {"$QXZZ", "5"},
        {"r", "6"}, {"$", "7"}},
       every, 0, {"$QXA: 1", "$QXATX: 2", "Referer: /r", "rmcorrelatorx: 3", "X-$QXRA: 4", "$QXZZ: 5", "r: 6", "$: 7"}},
      {"a trusted proxy's address stays where it was",
       {{"$QXRA", "192.0.2.7"}, {"Host", "h"}, {"$QXRA", "192.0.2.8"}, {"$QXAT", "x"}},
       every, 1, {"$QXRA: 192.0.2.7", "Host: h", "$QXRA: 192.0.2.8"}},
      {"a trusted proxy's host name alone", {{"$qxrh", "origin"}, {"$QXSP", "1"}}, few, 1, {"$qxrh: origin"}},
      {"trusted, without a proxy's copies", {{"Host", "h"}}, every, 1, {"Host: h"}},
  };
  Config* config = configCreate();
  ASSERT_NE(config, nullptr);
  for (const Case& c : cases) {
    MPool* pool = mpoolCreate();
    RequestInfo info{};
    info.pool = pool;
    info.physicalPort = 8080;
    info.extRequestInfo = c.ext;
    HTRequest* oneWalk = htrequestCreate(pool, 50);
    HTRequest* byName = htrequestCreate(pool, 50);
    ASSERT_TRUE(oneWalk != nullptr && byName != nullptr);
    for (const auto& [name, value] : c.browser) {
      ASSERT_EQ(htrequestSetHeader(oneWalk, name, value), 1);
      ASSERT_EQ(htrequestSetHeader(byName, name, value), 1);
    }
    htrequestOpenReservedSlots(oneWalk);
    htrequestOpenReservedSlots(byName);
    queltaAddSpecialHeaders(&info, oneWalk, c.trusted, config);
    replaceNameByName(&info, byName, c.trusted, config);
    const std::vector<std::string> got = headerLines(oneWalk);
    EXPECT_EQ(got, headerLines(byName)) << c.what;
    // The browser's headers come first, then only ours.
    ASSERT_GE(got.size(), c.browsersKept.size()) << c.what;
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.browsersKept.size()), c.browsersKept) << c.what;
    // Past the browser's part a line must begin with $ or with rmcorrelator in our spelling; rfind
    // from position 0 is a starts-with test. A browser's RMCORRELATOR left over here would fail.
    for (size_t i = c.browsersKept.size(); i < got.size(); ++i)
      EXPECT_TRUE(got[i][0] == '$' || got[i].rfind("rmcorrelator: ", 0) == 0) << c.what << ": " << got[i];
    mpoolDestroy(pool);
  }
  configDestroy(config);
}

TEST(RequestInfo, CreateInitAndDestroy) {
  RequestInfo* info = requestInfoCreate();
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->pool, nullptr);
  EXPECT_EQ(info->dwlmStatus, 20);
  EXPECT_EQ(info->hostname, nullptr);
  requestInfoSetHostname(info, "h");
  EXPECT_STREQ(requestInfoGetHostname(info), "h");
  requestInfoDestroy(info);
  // Null is accepted, so a caller can clean up without first asking whether creation succeeded.
  requestInfoDestroy(nullptr);
}

}  // namespace
