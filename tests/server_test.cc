/*
 * Checks a Server's defaults, its setters, the rules for marking it down and retrying it, and how
 * it takes on transports. The state tests write fields such as markedDownTime and pendingRequests
 * directly, make one call, and then compare the getters and the captured log lines. A request's
 * outcome ties the state together: it adjusts the counters, may release the retry claim, and may
 * change the weight and the down time. Transport tests follow ownership, because the result of
 * serverAddTransport decides who must free the transport.
 */
#include "servers/server.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <memory>
#include <string>

#include "config/transport.h"
#include "tls/security.h"
#include "support/log_capture.h"

namespace {

// Destroys the server at the end of the scope, also when an ASSERT returns early; transports it
// has accepted go with it.
struct ServerDeleter {
  void operator()(Server* s) const { destroyServer(s); }
};
using ServerPtr = std::unique_ptr<Server, ServerDeleter>;

// Returns an empty pointer if creating or naming fails, so callers check it before use. Tests that
// compare log lines need the name, which appears in the messages.
ServerPtr namedServer(const char* name) {
  ServerPtr s(serverCreate());
  if (s != nullptr && !serverSetName(s.get(), name)) s.reset();
  return s;
}

// The caller owns the result until serverAddTransport returns 1 for it. A transport that can't be
// fully set up is destroyed here, so nullptr leaves nothing to free.
Transport* newTransport(const char* host, int port, const char* protocol) {
  Transport* t = transportCreate();
  if (t == nullptr) return nullptr;
  if (!transportSetHostname(t, host) || !transportSetPort(t, port) || !transportSetProtocol(t, protocol)) {
    transportDestroy(t);
    return nullptr;
  }
  return t;
}

// Counts lines of exactly this level, not of more severe ones, by adding each comparison as 0 or
// 1.
int linesAt(const LogCapture& cap, int level) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.level == level;
  return n;
}

TEST(Server, NewServerHasTheDefaults) {
  ServerPtr s(serverCreate());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(serverGetName(s.get()), nullptr);
  EXPECT_EQ(serverGetCloneID(s.get()), nullptr);
  EXPECT_EQ(serverGetServerIOTimeout(s.get()), 900);
  EXPECT_EQ(serverGetIOTimeoutMarksDown(s.get()), 0);
  EXPECT_EQ(serverGetMaxWeight(s.get()), 1);
  // The current weight starts at 0 while the maximum is 1, so a weight of 0 alone doesn't mean
  // marked down; the down time tells that.
  EXPECT_EQ(serverGetCurWeight(s.get()), 0);
  EXPECT_EQ(serverGetMaxConnections(s.get()), 0);
  EXPECT_EQ(serverGetConnectTimeout(s.get()), 0);
  EXPECT_EQ(serverGetMarkedDownTime(s.get()), 0);
  EXPECT_EQ(serverIsMarkedDown(s.get()), 0);
  EXPECT_EQ(serverGetHttpTransportCount(s.get()), 0);
  EXPECT_EQ(serverGetHttpsTransportCount(s.get()), 0);
  ListCursor c;
  EXPECT_EQ(serverGetFirstHttpTransport(s.get(), &c), nullptr);
  EXPECT_EQ(serverGetFirstHttpsTransport(s.get(), &c), nullptr);
  // A missing server is accepted where the parser may not have one.
  EXPECT_EQ(serverGetMaxWeight(nullptr), 1);
  // With no server there is nothing to store, yet the setters report success, so a caller that
  // checks the result carries on.
  EXPECT_EQ(serverSetMaxWeight(nullptr, 3), 1);
  EXPECT_EQ(serverSetMaxConnections(nullptr, 3), 1);
  EXPECT_EQ(serverSetIgnoreMarkDown(nullptr, 1), 1);
}

TEST(Server, NameAndCloneIdAreOwnedCopies) {
  ServerPtr s(serverCreate());
  ASSERT_NE(s, nullptr);
  std::string name = "app1";
  ASSERT_EQ(serverSetName(s.get(), name.c_str()), 1);
  // Changing the caller's buffer after the call shows whether the server kept a copy or just the
  // pointer.
  name[0] = 'X';
  EXPECT_STREQ(serverGetName(s.get()), "app1");
  ASSERT_EQ(serverSetCloneID(s.get(), "c1"), 1);
  ASSERT_EQ(serverSetCloneID(s.get(), "c2"), 1);
  EXPECT_STREQ(serverGetCloneID(s.get()), "c2");
  // A null name is refused with 0 and must leave the earlier name in place, so the old copy can't
  // be freed before the new one is known to be good.
  EXPECT_EQ(serverSetName(s.get(), nullptr), 0);
  EXPECT_STREQ(serverGetName(s.get()), "app1");
}

TEST(Server, ServerIOTimeoutKeepsTheMagnitudeAndANegativeOneMarksDown) {
  // The sign is a switch and the magnitude is the timeout: -30 gives 30 seconds and sets the flag.
  // INT_MIN has no positive counterpart in an int, as 2147483648 is one too many, so it becomes
  // INT_MAX. Zero is not negative and leaves the flag off.
  const struct {
    int first, second;  // second 0: not set
    int timeout, marksDown;
  } cases[] = {
      {30, 0, 30, 0},
      {-30, 0, 30, 1},
      {-30, 40, 40, 1},  // a later positive value never clears the flag
      {0, 0, 0, 0},
      {INT_MIN, 0, INT_MAX, 1},
  };
  for (const auto& c : cases) {
    ServerPtr s(serverCreate());
    ASSERT_NE(s, nullptr);
    serverSetServerIOTimeout(s.get(), c.first);
    if (c.second != 0) serverSetServerIOTimeout(s.get(), c.second);
    EXPECT_EQ(serverGetServerIOTimeout(s.get()), c.timeout) << c.first << "," << c.second;
    EXPECT_EQ(serverGetIOTimeoutMarksDown(s.get()), c.marksDown) << c.first << "," << c.second;
  }
}

TEST(Server, MaxConnectionsLimitsOnlyFromOne) {
  // A limit below 1 means no limit, so 5 pending requests pass with 0 or -1. Otherwise the limit
  // is reached at equality: with a limit of 2, one pending request is below it, while two and
  // three are not.
  const struct {
    int maxConnections, pending, reached;
  } cases[] = {{0, 5, 0}, {-1, 5, 0}, {1, 0, 0}, {2, 1, 0}, {2, 2, 1}, {2, 3, 1}};
  for (const auto& c : cases) {
    LogCapture cap(LOG_DEBUG);
    ServerPtr s = namedServer("app1");
    ASSERT_NE(s, nullptr);
    serverSetMaxConnections(s.get(), c.maxConnections);
    s->pendingRequests = c.pending;
    EXPECT_EQ(serverHasReachedMaxConnections(s.get()), c.reached) << c.maxConnections << "/" << c.pending;
    const std::string line = "qx_server: serverHasReachedMaxConnections: server app1 - currentConnectionsCount " +
                             std::to_string(c.pending) + ", maxConnectionsCount " + std::to_string(c.maxConnections) +
                             ".";
    // The line is logged whenever a limit applies, reached or not, and must be absent without one.
    EXPECT_EQ(cap.has(LOG_DEBUG, line), c.maxConnections >= 1) << line;
  }
}

TEST(Server, ReadyForRetryOnceTheIntervalHasPassed) {
  // Kept in 64 bits throughout: a 32-bit int ends at 2147483647, so narrowing either time would
  // spoil the difference.
  const int64_t down = 5000000000LL;  // beyond 32 bits
  // With an interval of 60, 59 seconds is too early and exactly 60 is enough. A down time of 0
  // means the server is up, so it needs no retry however large the current time is.
  const struct {
    int64_t markedDownTime;
    int retryInProgress;
    int64_t now;
    int ready;
  } cases[] = {
      {down, 0, down + 59, 0},
      {down, 0, down + 60, 1},
      {down, 0, down + 61, 1},
      {down, 1, down + 60, 0},  // one retry at a time
      {0, 0, down, 0},          // marked up
      {down, 0, down - 1, 0},   // clock went back
  };
  for (const auto& c : cases) {
    ServerPtr s(serverCreate());
    ASSERT_NE(s, nullptr);
    s->markedDownTime = c.markedDownTime;
    s->retryInProgress = c.retryInProgress;
    EXPECT_EQ(serverReadyForRetry(s.get(), 60, c.now), c.ready) << c.now - c.markedDownTime;
  }
}

// Every outcome from a marked-down server (weight 0) and from a marked-up one
// (weight 2): which mark down, which end a down period (only an answer),
// which keep a down server down for another interval (no usable answer), and
// the counters.
TEST(Server, FailoverStatusMarksDownAndUpAndCounts) {
  // kStaysDownAgain restarts the interval of a server that is already down, but doesn't mark down
  // one that is up. kDown does both.
  enum Effect { kUp, kDown, kStaysDownAgain, kUnchanged };
  const struct {
    int status;
    bool failure;
    Effect effect;  // on a marked-down server
  } outcomes[] = {{0, false, kUp},           {8, true, kUp},           {2, true, kDown},
                  {13, true, kDown},         {15, true, kDown},        {10, true, kStaysDownAgain},
                  {11, true, kStaysDownAgain}, {14, true, kStaysDownAgain}, {16, true, kStaysDownAgain},
                  {3, true, kUnchanged},     {6, true, kUnchanged},    {7, true, kUnchanged},
                  {9, true, kUnchanged},     {1, true, kUnchanged}};
  for (const auto& o : outcomes) {
    for (bool startDown : {true, false}) {
      SCOPED_TRACE("status " + std::to_string(o.status) + (startDown ? " from down" : " from up"));
      LogCapture cap(LOG_TRACE);
      ServerPtr s = namedServer("app1");
      ASSERT_NE(s, nullptr);
      serverSetMaxWeight(s.get(), 3);
      // The maximum is 3 and a running server starts at 2, so a weight reset to the maximum can be
      // told from one left alone.
      s->curWeight = startDown ? 0 : 2;
      s->markedDownTime = startDown ? 100 : 0;
      s->retryInProgress = 1;
      s->pendingRequests = 2;
      s->failedRequests = 4;
      s->totalRequests = 9;
      s->affinityRequests = 1;
      // The call stamps the down time from the clock, so the test brackets it between two readings
      // instead of expecting an exact second.
      const int64_t before = static_cast<int64_t>(time(nullptr));
      serverSetFailoverStatus(s.get(), o.status);
      const int64_t after = static_cast<int64_t>(time(nullptr));

      // A failure moves one request from the total to the failed count: 4 and 9 become 5 and 8. A
      // success leaves both alone, and either way pending drops from 2 to 1.
      EXPECT_EQ(serverGetFailedRequests(s.get()), o.failure ? 5 : 4);
      EXPECT_EQ(serverGetTotalRequests(s.get()), o.failure ? 8 : 9);
      EXPECT_EQ(serverGetPendingRequests(s.get()), 1);
      EXPECT_EQ(serverGetRetryInProgress(s.get()), 0);
      EXPECT_EQ(cap.has(LOG_ERROR, "qx_server: serverSetFailoverStatus: Marking app1 down"), o.effect == kDown);
      // Only a server that was down can be marked up, so a success on a running server must not
      // log the warning.
      const bool markedUp = startDown && o.effect == kUp;
      EXPECT_EQ(cap.has(LOG_WARNING, "qx_server:serverSetFailoverStatus: Marking app1 up"), markedUp);
      // Both cases need a fresh down time. The old value of 100 would fail the lower bound, which
      // shows that the interval really began again.
      if (o.effect == kDown || (startDown && o.effect == kStaysDownAgain)) {
        EXPECT_EQ(serverGetCurWeight(s.get()), 0);
        EXPECT_GE(serverGetMarkedDownTime(s.get()), before);
        EXPECT_LE(serverGetMarkedDownTime(s.get()), after);
      } else if (startDown && o.effect == kUnchanged) {
        EXPECT_EQ(serverGetCurWeight(s.get()), 0);
        EXPECT_EQ(serverGetMarkedDownTime(s.get()), 100);
      } else {
        // Coming back up restores the maximum weight of 3, while a server that was up keeps its 2.
        EXPECT_EQ(serverGetCurWeight(s.get()), startDown ? 3 : 2);
        EXPECT_EQ(serverGetMarkedDownTime(s.get()), 0);
      }
      // The line reports the counters after the update, so it must repeat the values checked
      // above.
      const std::string stats = "qx_server: serverSetFailoverStatus: Server app1 : pendingRequests 1 failedRequests " +
                                std::string(o.failure ? "5" : "4") + " affinityRequests 1 totalRequests " +
                                (o.failure ? "8" : "9") + ".";
      EXPECT_TRUE(cap.has(LOG_STATS, stats)) << stats;
    }
  }
}

// A request that did not claim the retry never releases another's claim.
TEST(Server, OnlyTheClaimantReleasesTheRetryClaim) {
  for (int holds : {0, 1}) {
    ServerPtr s = namedServer("app1");
    ASSERT_NE(s, nullptr);
    s->markedDownTime = 100;
    s->retryInProgress = 1;
    s->pendingRequests = 2;
    // Status 7 leaves the down state unchanged, so the retry claim depends on the last argument
    // alone. The pending count drops in both cases, as the request has ended either way.
    serverRecordOutcome(s.get(), 7, holds);
    EXPECT_EQ(serverGetRetryInProgress(s.get()), holds ? 0 : 1);
    EXPECT_EQ(serverGetPendingRequests(s.get()), 1);
  }
}

TEST(Server, MarkDownOfTheOnlyServerIsIgnoredAtDebugOnly) {
  // These are the statuses that mark a server down in the table above.
  for (int status : {2, 13, 15}) {
    LogCapture cap(LOG_TRACE);
    ServerPtr s = namedServer("solo");
    ASSERT_NE(s, nullptr);
    // The flag holds back the marking alone: the failure is still counted and the pending request
    // still ends, so the counters stay balanced.
    serverSetIgnoreMarkDown(s.get(), 1);
    s->curWeight = 1;
    s->pendingRequests = 1;
    serverSetFailoverStatus(s.get(), status);
    EXPECT_EQ(serverIsMarkedDown(s.get()), 0) << status;
    EXPECT_EQ(serverGetCurWeight(s.get()), 1) << status;
    EXPECT_EQ(serverGetFailedRequests(s.get()), 1) << status;
    EXPECT_EQ(serverGetPendingRequests(s.get()), 0) << status;
    EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_server: serverSetFailoverStatus: Request to mark solo down ignored."));
    // The usual "Marking ... down" error must not appear, as the server was in fact left up.
    EXPECT_EQ(linesAt(cap, LOG_ERROR), 0) << status;
    EXPECT_EQ(linesAt(cap, LOG_WARNING), 0) << status;
  }
}

TEST(Server, HttpTransportsAreAddedNewestFirst) {
  ServerPtr s = namedServer("app1");
  ASSERT_NE(s, nullptr);
  Transport* first = newTransport("127.0.0.1", 9080, "http");
  // The upper-case protocol checks that the comparison ignores case; both transports must land in
  // the HTTP list.
  Transport* second = newTransport("127.0.0.1", 9081, "HTTP");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(serverAddTransport(s.get(), first, nullptr), 1);
  ASSERT_EQ(serverAddTransport(s.get(), second, nullptr), 1);
  // Adding the transport also resolves its host, so the addresses are there once the call has
  // succeeded.
  EXPECT_NE(transportGetAddresses(first), nullptr);
  EXPECT_EQ(serverGetHttpTransportCount(s.get()), 2);
  EXPECT_EQ(serverGetHttpsTransportCount(s.get()), 0);
  ListCursor c;
  EXPECT_EQ(serverGetFirstHttpTransport(s.get(), &c), second);
  EXPECT_EQ(serverGetNextHttpTransport(s.get(), &c), first);
  EXPECT_EQ(serverGetNextHttpTransport(s.get(), &c), nullptr);
}

TEST(Server, HttpsTransportWithoutTlsIsSkippedAndReleased) {
  LogCapture cap(LOG_DEBUG);
  ServerPtr s = namedServer("app1");
  ASSERT_NE(s, nullptr);
  Transport* plain = newTransport("127.0.0.1", 9080, "http");
  Transport* secure = newTransport("127.0.0.1", 9443, "HTTPS");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(secure, nullptr);
  ASSERT_EQ(serverAddTransport(s.get(), plain, nullptr), 1);
  // With no install root or key settings the security library can't be found, which drives the add
  // into its skip path.
  TransportSecuritySettings settings{nullptr, 0, nullptr, nullptr, 0};
  // The skipped transport is freed here; the sanitizer run reports a leak.
  EXPECT_EQ(serverAddTransport(s.get(), secure, &settings), 1);
  // The add still returns 1 for the skipped transport. That result means the server has dealt with
  // it, so the test must not destroy it, and the plain one stays usable.
  EXPECT_EQ(serverGetHttpsTransportCount(s.get()), 0);
  ListCursor c;
  EXPECT_EQ(serverGetFirstHttpsTransport(s.get(), &c), nullptr);
  EXPECT_EQ(serverGetHttpTransportCount(s.get()), 1);
  EXPECT_EQ(serverGetFirstHttpTransport(s.get(), &c), plain);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_server: serverAddTransport: Transport is secure. Initializing security"));
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_transport: transportInitializeSecurity:security library not found. PluginInstallRoot is not "
                      "defined."));
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_server: serverAddTransport: Failed to initialize security. Secure transports are not possible."));
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a HTTP transport is "
                      "defined, it will be used for communication to the application server."));
  // The exact count catches any further error that the three checks above would let through.
  EXPECT_EQ(linesAt(cap, LOG_ERROR), 3);
}

TEST(Server, UnresolvableTransportIsRefusedAndStaysWithTheCaller) {
  LogCapture cap(LOG_DEBUG);
  ServerPtr s = namedServer("app1");
  ASSERT_NE(s, nullptr);
  for (const char* protocol : {"http", "https"}) {
    // Clearing the log keeps the first protocol's error from satisfying the check for the second.
    cap.clear();
    // The .invalid domain is reserved and never resolves, so the failure doesn't depend on the
    // network.
    Transport* t = newTransport("no-such-host.invalid", 9080, protocol);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(serverAddTransport(s.get(), t, nullptr), 0) << protocol;
    EXPECT_TRUE(cap.has(LOG_ERROR, "qx_server: serverAddTransport: Failed to initialize server address"));
    // Resolving the address comes before security, so even the https transport fails without
    // reaching that step.
    EXPECT_FALSE(cap.contains("Initializing security"));
    EXPECT_EQ(serverGetHttpTransportCount(s.get()), 0);
    EXPECT_EQ(serverGetHttpsTransportCount(s.get()), 0);
    // A result of 0 leaves the transport with the caller, who has to free it. Had the server kept
    // it as well, it would be destroyed twice.
    EXPECT_EQ(transportDestroy(t), 1);
  }
}

}  // namespace
