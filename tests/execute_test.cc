// Attempts and retries through the real engine against real app servers:
// failover on each kind of server failure, 503 with and without MarkBusyDown,
// which requests may be sent again (non-idempotent ones only when the server
// surely never had them), the retry of a marked-down server, and the pairing
// of every pick with one recorded outcome.
#include "engine/execute.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/transport.h"
#include "config/vhost.h"
#include "config/vhost_group.h"
#include "core/request.h"
#include "engine/connection.h"
#include "engine/engine.h"
#include "servers/server.h"
#include "servers/server_group.h"
#include "support/app_server.h"
#include "support/fake_browser.h"
#include "support/forwarding_config.h"
#include "support/log_capture.h"

namespace {

// The pinned current Config's server named `name` ("s0", "s1", ...).
class Servers {
 public:
  Servers() : config_(queltaGetConfig()) {}
  ~Servers() { queltaReleaseConfig(config_); }
  Server* get(const char* name) const {
    ServerGroup* group = configGetServerGroup(config_, "group");
    ListCursor cursor;
    for (Server* s = serverGroupGetFirstServer(group, &cursor); s != nullptr; s = serverGroupGetNextServer(group, &cursor))
      if (std::string(serverGetName(s)) == name) return s;
    return nullptr;
  }

 private:
  Config* config_;
};

std::string servedBy(const FakeBrowser& b) { return jsonString(b.responseBody, "server"); }

TEST(Execute, EachKindOfServerFailureMovesTheRequestToAnotherServer) {
  struct Case {
    const char* what;
    std::vector<std::string> failingFlags;  // empty: nothing listens on its port
    const char* groupAttributes;
    const char* failingAttributes;
    bool markedDown;
  } cases[] = {
      {"refused connection", {}, "", "", true},
      {"reset before the answer", {"--mode", "reset"}, "", "", true},
      {"closed before the answer", {"--mode", "close-after-head"}, "", "", true},
      {"head cut short", {"--mode", "close-mid-head"}, "", "", true},
      {"I/O time-out", {"--mode", "hang"}, "", "ServerIOTimeout=\"1\"", false},
      {"I/O time-out marking down", {"--mode", "hang"}, "", "ServerIOTimeout=\"-1\"", true},
      {"503", {"--mode", "503"}, "", "", false},
      {"503 with MarkBusyDown", {"--mode", "503"}, "", "", true},
      {"extended handshake refused", {"--control", "{\"eh_status\": 503}"}, "", "ExtendedHandshake=\"true\"", true},
  };
  AppServer good("good");
  ASSERT_TRUE(good.ok());
  for (const Case& c : cases) {
    std::unique_ptr<AppServer> failing;
    int failingPort = freeLoopbackPort();
    if (!c.failingFlags.empty()) {
      failing = std::make_unique<AppServer>("bad", c.failingFlags);
      ASSERT_TRUE(failing->ok()) << c.what;
      failingPort = failing->port();
    }
    // Weights that a 503 (which restores the server's weight) cannot leave
    // the good server without.
    ForwardingConfig config({{failingPort, std::string(c.failingAttributes) + " LoadBalanceWeight=\"2\"", ""},
                             {good.port(), "LoadBalanceWeight=\"3\"", ""}},
                            "", std::string(c.what) == "503 with MarkBusyDown" ? "MarkBusyDown=\"true\"" : "");
    ASSERT_EQ(config.status(), 0) << c.what;
    Servers servers;
    // Round robin alternates, so within two requests the failing server has
    // its turn; every request must still be answered by the good one.
    for (int i = 0; i < 2; ++i) {
      FakeBrowser b;
      EXPECT_EQ(b.run(), 0) << c.what;
      EXPECT_EQ(b.status, 200) << c.what;
      EXPECT_EQ(servedBy(b), "good") << c.what;
      if (serverGetFailedRequests(servers.get("s0")) > 0) break;
    }
    EXPECT_EQ(serverGetFailedRequests(servers.get("s0")), 1) << c.what;
    EXPECT_EQ(serverIsMarkedDown(servers.get("s0")), c.markedDown ? 1 : 0) << c.what;
    EXPECT_EQ(serverGetPendingRequests(servers.get("s0")), 0) << c.what;
    EXPECT_EQ(serverGetPendingRequests(servers.get("s1")), 0) << c.what;
  }
}

TEST(Execute, WhenEveryServerAnswers503) {
  AppServer a("a", {"--mode", "503"});
  AppServer b("b", {"--mode", "503"});
  ASSERT_TRUE(a.ok() && b.ok());
  {
    ForwardingConfig config({{a.port(), "", ""}, {b.port(), "", ""}});
    ASSERT_EQ(config.status(), 0);
    FakeBrowser browser;
    EXPECT_EQ(browser.run(), 0) << "the last 503 goes to the browser";
    EXPECT_EQ(browser.status, 503);
    EXPECT_EQ(a.requests(1).size() + b.requests(1).size(), 2u);
    Servers servers;
    EXPECT_FALSE(serverIsMarkedDown(servers.get("s0")));
    EXPECT_FALSE(serverIsMarkedDown(servers.get("s1")));
  }
  {
    ForwardingConfig config({{a.port(), "", ""}, {b.port(), "", ""}}, "", "MarkBusyDown=\"true\"");
    ASSERT_EQ(config.status(), 0);
    LogCapture cap(LOG_ERROR);
    FakeBrowser browser;
    EXPECT_EQ(browser.run(), 2);
    EXPECT_FALSE(browser.headersWritten);
    EXPECT_TRUE(cap.has(LOG_ERROR,
                        "qx_common: queltaWriteRequestReadResponse: Failed to find an app server to handle this request"));
    Servers servers;
    EXPECT_TRUE(serverIsMarkedDown(servers.get("s0")));
    EXPECT_TRUE(serverIsMarkedDown(servers.get("s1")));
  }
}

// A POST the failing server may already have carried out is never sent to
// the other one; only a failed connect moves it on.
TEST(Execute, NonIdempotentRequestsAreNotReplayedOnceTheServerHadThem) {
  struct Case {
    const char* what;
    std::vector<std::string> failingFlags;
    const char* groupAttributes;
    const char* configAttributes;
    int status;  // of the request that reached the failing server
    int browserStatus;  // what the browser got from it, when it got an answer
    bool markedDown;
  } cases[] = {
      {"refused connection", {}, "", "", 0, 200, true},
      {"reset after the body", {"--mode", "reset"}, "", "", 11, 0, false},
      {"I/O time-out after the body", {"--mode", "hang"}, "", "", 11, 0, false},
      {"503", {"--mode", "503"}, "", "", 0, 503, false},
      // The 503 is the application's answer to a request that cannot go
      // elsewhere; MarkBusyDown still takes the server out.
      {"503 with MarkBusyDown", {"--mode", "503"}, "", "MarkBusyDown=\"true\"", 0, 503, true},
      // The server takes no expectations: the request goes again to it,
      // without Expect, and is answered there.
      {"417 to the continue wait", {"--control", "{\"expect\": \"417\"}"}, "", "", 0, 200, false},
      {"final answer to the continue wait", {"--control", "{\"expect\": \"final\", \"code\": 401}"}, "", "", 0, 401,
       false},
      {"content beyond PostBufferSize", {"--mode", "reset"}, "PostBufferSize=\"1\"", "", 11, 0, false},
  };
  AppServer good("good");
  ASSERT_TRUE(good.ok());
  for (const Case& c : cases) {
    std::unique_ptr<AppServer> failing;
    int failingPort = freeLoopbackPort();
    if (!c.failingFlags.empty()) {
      failing = std::make_unique<AppServer>("bad", c.failingFlags);
      ASSERT_TRUE(failing->ok()) << c.what;
      failingPort = failing->port();
    }
    ForwardingConfig config({{failingPort, "ServerIOTimeout=\"1\"", ""}, {good.port(), "", ""}}, c.groupAttributes,
                            c.configAttributes);
    ASSERT_EQ(config.status(), 0) << c.what;
    Servers servers;
    for (int i = 0; i < 2; ++i) {
      const size_t goodBefore = good.requests().size();
      FakeBrowser b;
      b.method = "POST";
      b.body = std::string(3000, 'p');
      b.headers = {{"Content-Length", "3000"}};
      const int status = b.run();
      const bool reachedFailing = serverGetFailedRequests(servers.get("s0")) > 0 ||
                                  (failing != nullptr && !failing->requests().empty()) ||
                                  (b.headersWritten && servedBy(b) != "good");
      if (!reachedFailing) {
        EXPECT_EQ(status, 0) << c.what;
        continue;
      }
      EXPECT_EQ(status, c.status) << c.what;
      if (c.browserStatus != 0) {
        EXPECT_EQ(b.status, c.browserStatus) << c.what;
      }
      EXPECT_EQ(serverIsMarkedDown(servers.get("s0")), c.markedDown ? 1 : 0) << c.what;
      if (c.failingFlags.empty()) {
        EXPECT_EQ(servedBy(b), "good") << c.what << ": a refused connect may move on";
        EXPECT_EQ(jsonNumber(b.responseBody, "body_length"), 3000) << c.what;
      } else {
        EXPECT_EQ(good.requests().size(), goodBefore) << c.what << ": replayed to another server";
      }
      break;
    }
    EXPECT_EQ(serverGetPendingRequests(servers.get("s0")), 0) << c.what;
    EXPECT_EQ(serverGetPendingRequests(servers.get("s1")), 0) << c.what;
  }
}

TEST(Execute, IOTimeoutRetriesAreBoundedByServerIOTimeoutRetry) {
  struct Case {
    const char* serverIOTimeout;
    int status;
    bool markedDown;
  } cases[] = {{"1", 14, false}, {"-1", 15, true}};
  AppServer hanging("hang", {"--mode", "hang"});
  ASSERT_TRUE(hanging.ok());
  for (const Case& c : cases) {
    // No retry after a time-out: the first one ends the request. (The
    // second server, refusing, only keeps the first from being the group's
    // only one, which is never marked down.)
    ForwardingConfig config({{hanging.port(), std::string("ServerIOTimeout=\"") + c.serverIOTimeout + "\"", ""},
                             {freeLoopbackPort(), "", ""}},
                            "ServerIOTimeoutRetry=\"0\"");
    ASSERT_EQ(config.status(), 0);
    LogCapture cap(LOG_ERROR);
    FakeBrowser b;
    EXPECT_EQ(b.run(), c.status) << c.serverIOTimeout;
    EXPECT_TRUE(cap.contains("ServerIOTimeout fired. Time out 1. retry count 0. serverIOTimeoutRetry 0, retry NO"))
        << c.serverIOTimeout;
    Servers servers;
    EXPECT_EQ(serverIsMarkedDown(servers.get("s0")), c.markedDown ? 1 : 0);
  }
}

TEST(Execute, AMarkedDownServerIsTriedAgainAfterRetryInterval) {
  const int port = freeLoopbackPort();
  AppServer good("good");
  ASSERT_TRUE(good.ok());
  // Marked-down times have one-second granularity, so the interval leaves
  // at least two whole seconds in which the server must not be tried.
  ForwardingConfig config({{port, "", ""}, {good.port(), "", ""}}, "RetryInterval=\"3\"");
  ASSERT_EQ(config.status(), 0);
  Servers servers;
  for (int i = 0; i < 2 && !serverIsMarkedDown(servers.get("s0")); ++i) {
    FakeBrowser b;
    ASSERT_EQ(b.run(), 0);
  }
  ASSERT_TRUE(serverIsMarkedDown(servers.get("s0")));
  const int failed = serverGetFailedRequests(servers.get("s0"));
  for (int i = 0; i < 3; ++i) {
    FakeBrowser b;
    ASSERT_EQ(b.run(), 0);
    EXPECT_EQ(servedBy(b), "good");
  }
  EXPECT_EQ(serverGetFailedRequests(servers.get("s0")), failed) << "not tried while its RetryInterval runs";

  AppServer revived("revived", {}, port);
  ASSERT_TRUE(revived.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  bool reached = false;
  for (int i = 0; i < 3 && !reached; ++i) {
    FakeBrowser b;
    ASSERT_EQ(b.run(), 0);
    reached = servedBy(b) == "revived";
  }
  EXPECT_TRUE(reached);
  EXPECT_FALSE(serverIsMarkedDown(servers.get("s0")));
}

// ---- The transport of an attempt -----------------------------------------

struct ServerDeleter {
  void operator()(Server* s) const { destroyServer(s); }
};
struct VhostGroupDeleter {
  void operator()(VhostGroup* g) const { vhostGroupDestroy(g); }
};

// A server with transports on the given ports, each list in the order given.
// The HTTPS ones go straight into the server's list: the choice reads only
// the lists and their counts, and no connection is made, so they need no TLS
// set-up.
std::unique_ptr<Server, ServerDeleter> serverWith(const std::vector<int>& httpPorts, const std::vector<int>& httpsPorts) {
  std::unique_ptr<Server, ServerDeleter> server(serverCreate());
  auto add = [](List* list, int* count, const std::vector<int>& ports, const char* protocol) {
    // Lists add at the head.
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
      Transport* t = transportCreate();
      transportSetHostname(t, (std::string(protocol) + std::to_string(*it)).c_str());
      transportSetPort(t, *it);
      transportSetProtocol(t, protocol);
      listAdd(list, t);
      ++*count;
    }
  };
  add(server->httpTransports, &server->httpTransportCount, httpPorts, "http");
  add(server->httpsTransports, &server->httpsTransportCount, httpsPorts, "https");
  return server;
}

std::unique_ptr<VhostGroup, VhostGroupDeleter> vhostsOnPorts(const std::vector<int>& ports) {
  std::unique_ptr<VhostGroup, VhostGroupDeleter> group(vhostGroupCreate());
  for (int port : ports) {
    Vhost* v = vhostCreate();
    vhostSetHostname(v, "*");
    vhostSetPort(v, port);
    vhostGroupAddVhost(group.get(), v);
  }
  return group;
}

TEST(FindTransport, SchemeAndTheRoutesPortsChooseTheTransport) {
  constexpr int kNoVhostGroup = -1;
  struct Case {
    const char* scheme;  // null: the web server gave none
    std::vector<int> http;
    std::vector<int> https;
    std::vector<int> vhostPorts;  // {kNoVhostGroup}: the request has no VhostGroup
    const char* chosen;           // the transport's host name: its protocol and port
    int caseNumber;
  } cases[] = {
      // One transport of the fitting kind is taken whatever the ports say.
      {"HTTPS", {80}, {443}, {80}, "https443", 1},
      {"https", {80}, {443}, {80}, "https443", 1},
      {"HTTPS", {80, 81}, {8443}, {81}, "https8443", 1},
      {"HTTP", {80}, {443}, {443}, "http80", 2},
      {nullptr, {80}, {443}, {443}, "http80", 2},
      // Without one of its own kind a request takes the only other one.
      {"HTTPS", {80}, {}, {}, "http80", 3},
      {"HTTP", {}, {443}, {}, "https443", 4},
      // Several: the first in list order on a port of the route's hosts ...
      {"HTTPS", {80}, {9443, 8443}, {8443}, "https8443", 5},
      {"HTTPS", {80, 81}, {}, {81}, "http81", 5},
      {"HTTP", {80, 81}, {443}, {81}, "http81", 5},
      {"HTTP", {80, 81}, {443}, {81, 80}, "http80", 5},
      {"HTTP", {}, {443, 8443}, {8443}, "https8443", 5},
      // ... else the first of the list.
      {"HTTPS", {80}, {9443, 8443}, {7000}, "https9443", 6},
      {"HTTP", {80, 81}, {}, {kNoVhostGroup}, "http80", 6},
      {"HTTP", {80, 81}, {443}, {443}, "http80", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme != nullptr ? c.scheme : "(no scheme)") + ", expecting " + c.chosen);
    auto server = serverWith(c.http, c.https);
    const bool grouped = c.vhostPorts.empty() || c.vhostPorts.front() != kNoVhostGroup;
    auto vhosts = vhostsOnPorts(grouped ? c.vhostPorts : std::vector<int>{});
    RequestInfo info{};
    requestInfoInit(&info);
    info.extRequestInfo.scheme = c.scheme;
    QXRequest request{};
    request.requestInfo = &info;
    request.server = server.get();
    request.vhostGroup = grouped ? vhosts.get() : nullptr;
    LogCapture cap(LOG_DETAIL);
    ASSERT_EQ(queltaFindTransport(&request), 0);
    ASSERT_NE(request.transport, nullptr);
    EXPECT_STREQ(transportGetHostname(request.transport), c.chosen);
    EXPECT_TRUE(cap.has(LOG_DETAIL, "qx_common: queltaFindTransport: Setting the transport(case " +
                                        std::to_string(c.caseNumber) + "): " + c.chosen + " on port " +
                                        std::to_string(transportGetPort(request.transport))));
  }
}

TEST(FindTransport, AServerWithoutTransportsGivesStatusFour) {
  for (const char* scheme : {"HTTPS", "HTTP"}) {
    SCOPED_TRACE(scheme);
    auto server = serverWith({}, {});
    RequestInfo info{};
    requestInfoInit(&info);
    info.extRequestInfo.scheme = scheme;
    QXRequest request{};
    request.requestInfo = &info;
    request.server = server.get();
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(queltaFindTransport(&request), 4);
    EXPECT_EQ(request.transport, nullptr);
    EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaFindTransport: Unable to find a transport"));
  }
}

}  // namespace
