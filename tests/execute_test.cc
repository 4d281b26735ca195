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

}  // namespace
