// The connection pool: keep-alive reuse, stale idle connections, the
// connection TTL, Nagle, the extended handshake and the decision to pool a
// Stream after its answer, through the engine to a real app server and
// directly on a Transport of the loaded Config; new connections over a
// transport's several addresses with and without a connect time-out.
#include "engine/connection.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/transport.h"
#include "engine/engine.h"
#include "foundation/mpool.h"
#include "http/htclient.h"
#include "http/htresponse.h"
#include "http/stream.h"
#include "servers/server.h"
#include "servers/server_group.h"
#include "support/app_server.h"
#include "support/fake_browser.h"
#include "support/forwarding_config.h"
#include "support/log_capture.h"
#include "support/loopback_addresses.h"
#include "support/loopback_peer.h"
#include "support/other_shard_thread.h"
#include "support/stalled_listener.h"

namespace {

// An answer read whole on a kept-alive connection: one whose Stream may go
// back to the idle queue.
void markReusable(HTResponse* response) {
  // queltaFreeStream needs these four fields in this state before it queues a Stream again; the
  // fault table further down spoils them one at a time.
  response->readCount = 1;
  response->keepAlive = 1;
  response->bodyComplete = 1;
  response->hasError = 0;
}

// The app server's JSON answer carries the number of the connection that served it, so equal
// numbers in two answers mean that one socket was used for both.
long connectionOf(const FakeBrowser& b) { return jsonNumber(b.responseBody, "connection"); }

TEST(Connection, OneConnectionServesManyRequests) {
  AppServer server("as1");
  ASSERT_TRUE(server.ok());
  ForwardingConfig config({{server.port(), "", ""}});
  ASSERT_EQ(config.status(), 0);
  // -1 means that no answer has been seen yet; the first round replaces it with the number the
  // later rounds must match.
  long first = -1;
  for (int i = 1; i <= 10; ++i) {
    FakeBrowser b;
    ASSERT_EQ(b.run(), 0);
    if (first < 0) first = connectionOf(b);
    EXPECT_EQ(connectionOf(b), first);
    // The server counts requests per connection, so round i must read i. A request sent over a
    // second connection would break the sequence.
    EXPECT_EQ(jsonNumber(b.responseBody, "request"), i);
  }
}

TEST(Connection, AnIdleConnectionTheServerClosedIsReplacedWithoutAnError) {
  AppServer server("as1");
  ASSERT_TRUE(server.ok());
  // The only server: a failed attempt could not move anywhere else.
  ForwardingConfig config({{server.port(), "", ""}});
  ASSERT_EQ(config.status(), 0);
  long last = 0;
  for (int i = 0; i < 5; ++i) {
    FakeBrowser closing;
    // Makes the server close the connection after this answer, so the next request finds an idle
    // Stream whose far end is gone.
    closing.query = "_peer_max_requests=1";
    ASSERT_EQ(closing.run(), 0);
    FakeBrowser next;
    ASSERT_EQ(next.run(), 0) << "round " << i;
    EXPECT_EQ(next.status, 200);
    // A higher connection number proves that a new connection was opened in place of the closed
    // one.
    EXPECT_GT(connectionOf(next), connectionOf(closing)) << "round " << i;
    // Round 0 has no earlier connection to compare with. If round 0 closes connection 1 and then
    // opens 2, round 1 must first reuse 2, and closing that leads to a third.
    if (i > 0) {
      EXPECT_EQ(connectionOf(closing), last) << "the healthy connection was reused";
    }
    last = connectionOf(next);
  }
}

// Fixture that calls queltaGetStream directly on the first HTTP transport of the loaded Config.
// GoogleTest builds a new fixture object for each test, so server, Config and idle queue start
// afresh. The Config stays pinned from SetUp to TearDown because transport_ points into it.
class Acquire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_EQ(config_.status(), 0);
    pinned_ = queltaGetConfig();
    ListCursor c;
    Server* s = serverGroupGetFirstServer(configGetServerGroup(pinned_, "group"), &c);
    transport_ = serverGetFirstHttpTransport(s, &c);
    ASSERT_NE(transport_, nullptr);
  }
  void TearDown() override { queltaReleaseConfig(pinned_); }
  Stream* get(int* isNew, int ttl, int handshake = 0) {
    // Starts at a value that is neither outcome, so the check below also proves that the call
    // wrote the status: 0 with a Stream, 2 without one.
    int status = -1;
    Stream* s = queltaGetStream(transport_, &status, isNew, 2, 2, handshake, ttl, 1);
    EXPECT_EQ(status, s != nullptr ? 0 : 2);
    return s;
  }
  // Must stay declared before config_, whose initializer asks this server for its port; members
  // are initialized in declaration order.
  AppServer server_{"as1"};
  ForwardingConfig config_{{{server_.port(), "", ""}}};
  Config* pinned_ = nullptr;
  Transport* transport_ = nullptr;
};

TEST_F(Acquire, IdleStreamsOlderThanTheirTTLAreNotReused) {
  int isNew = -1;
  LogCapture cap(LOG_DEBUG);
  Stream* s = get(&isNew, 30);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(isNew, 1);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: maybeDisableNagling: Nagle disabled."));
  ASSERT_TRUE(transportStreamEnqueue(transport_, s));
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // Backdating the queue time stands in for a wait of 30 seconds.
  streamSetQueuedAt(s, now - 30);
  Stream* again = get(&isNew, 30);
  // If the second has turned since now was read, the age is already 31 and a replacement is
  // correct, so the reuse checks apply just within the same second. The steps below work with
  // whichever Stream came back.
  if (static_cast<int64_t>(time(nullptr)) == now) {
    EXPECT_EQ(again, s) << "an age of exactly the TTL is still fresh";
    EXPECT_EQ(isNew, 0);
  }
  ASSERT_TRUE(transportStreamEnqueue(transport_, again));
  streamSetQueuedAt(again, now - 31);
  // Drops a replacement message that the previous call may have logged, so the one checked below
  // belongs to the call that follows.
  cap.clear();
  Stream* fresh = get(&isNew, 30);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(isNew, 1);
  EXPECT_TRUE(cap.contains("qx_common: queltaGetStream: Destroying queued stream; socket too old (age 31)"));
  ASSERT_TRUE(transportStreamEnqueue(transport_, fresh));
  streamSetQueuedAt(fresh, now - 100000);
  // A TTL of 0 switches the age check off, so even 100000 seconds in the queue do not matter.
  Stream* anyAge = get(&isNew, 0);
  EXPECT_EQ(anyAge, fresh) << "TTL 0 reuses idle Streams of any age";
  destroyStream(anyAge);
}

// Idle connections are kept per worker first: the caller's own comes back
// before an older one another thread queued, which is still found and
// checked like any other (here it has outlived its TTL).
TEST_F(Acquire, AWorkersOwnIdleStreamComesFirstAndAnotherWorkersIsStillChecked) {
  int isNew = -1;
  // This Stream is held and not queued while the other thread runs, which forces that thread to
  // open a connection of its own.
  Stream* own = get(&isNew, 30);
  ASSERT_NE(own, nullptr);
  Stream* others = nullptr;
  int othersNew = -1;
  ASSERT_TRUE(runOnThreadOfAnotherShard([&] {
    others = get(&othersNew, 30);
    if (others != nullptr) {
      EXPECT_EQ(transportStreamEnqueue(transport_, others), 1);
    }
  }));
  ASSERT_NE(others, nullptr);
  EXPECT_EQ(othersNew, 1) << "the caller held the only idle connection";
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // Ten seconds is within the TTL of 30, so this Stream could be reused. Getting own back below
  // therefore shows a preference for the caller's own queue and not the expiry of the other
  // Stream.
  streamSetQueuedAt(others, now - 10);
  ASSERT_TRUE(transportStreamEnqueue(transport_, own));

  EXPECT_EQ(get(&isNew, 30), own);
  EXPECT_EQ(isNew, 0);
  // Taking own leaves this Stream as the single idle one. At 31 seconds it is past the TTL, so the
  // next call must find it, destroy it and connect anew. The pointer must not be used after that.
  streamSetQueuedAt(others, now - 31);
  LogCapture cap(LOG_DEBUG);
  Stream* fresh = get(&isNew, 30);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(isNew, 1);
  // 31, or 32 when the second turned meanwhile.
  EXPECT_TRUE(cap.contains("qx_common: queltaGetStream: Destroying queued stream; socket too old (age 3"));
  EXPECT_EQ(transportStreamDequeue(transport_), nullptr) << "the other worker's Stream was destroyed";
  destroyStream(fresh);
  destroyStream(own);
}

TEST_F(Acquire, TheExtendedHandshakeIsAnsweredBeforeTheStreamIsHandedOut) {
  int isNew = -1;
  LogCapture cap(LOG_DEBUG);
  // The third argument turns the extended handshake on. The logged status line shows that the
  // server's answer was read before the call returned.
  Stream* s = get(&isNew, 0, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "ExtendedHandshake-Response:   HTTP/1.1 200 OK"));
  ASSERT_TRUE(transportStreamEnqueue(transport_, s));
  // Empties the idle queue and ends the Stream in it, so s is not destroyed again here.
  closeKeepAliveStreams(transport_);
  EXPECT_EQ(transportStreamDequeue(transport_), nullptr);
}

// One healthy answer read to its end lets the Stream back into the queue;
// each single fault sends it to be closed instead.
TEST_F(Acquire, OnlyAStreamWhoseAnswerWasReadToItsEndGoesBackToTheQueue) {
  struct Case {
    const char* fault;
    // Runs after markReusable, so a row differs from the healthy answer in just the point it
    // names.
    void (*spoil)(HTResponse* response, Stream* stream);
    bool withTransport;
    bool queued;
  };
  const Case cases[] = {
      {"none", [](HTResponse*, Stream*) {}, true, true},
      {"no transport", [](HTResponse*, Stream*) {}, false, false},
      {"no response read", [](HTResponse* r, Stream*) { r->readCount = 0; }, true, false},
      {"no keep-alive", [](HTResponse* r, Stream*) { r->keepAlive = 0; }, true, false},
      {"body not read to its end", [](HTResponse* r, Stream*) { r->bodyComplete = 0; }, true, false},
      {"response in error", [](HTResponse* r, Stream*) { r->hasError = 1; }, true, false},
      {"marked to close", [](HTResponse*, Stream* s) { streamSetCloseOnEnd(s, 1); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The client is made from this pool, and destroying the pool at the end of the round is its
    // only cleanup. The Stream is handled apart from it.
    MPool* pool = mpoolCreate();
    ASSERT_NE(pool, nullptr);
    HTClient* client = htclientCreate(pool, 0);
    ASSERT_NE(client, nullptr);
    int isNew = -1;
    Stream* s = get(&isNew, 0);
    ASSERT_NE(s, nullptr);
    htclientSetStream(client, s);
    HTResponse* response = htclientGetResponse(client);
    markReusable(response);
    c.spoil(response, s);
    LogCapture cap(LOG_DEBUG);
    EXPECT_EQ(queltaFreeStream(client, c.withTransport ? transport_ : nullptr), c.queued ? 1 : 0);
    // The client lets go of the Stream in both outcomes, whether it was queued or closed.
    EXPECT_EQ(htclientGetStream(client), nullptr) << "the client never keeps the Stream";
    // Taking the Stream out checks the outcome and also leaves the queue empty; otherwise the next
    // round would get this Stream instead of a new one.
    Stream* idle = transportStreamDequeue(transport_);
    EXPECT_EQ(idle, c.queued ? s : nullptr);
    if (c.withTransport) {
      EXPECT_TRUE(cap.contains(c.queued ? "was added back to" : "will be closed"));
    }
    // A Stream taken from the queue belongs to the caller, who must destroy it.
    if (idle != nullptr) destroyStream(idle);
    mpoolDestroy(pool);
  }
}

// The log names a Stream by its socket's number, the same through its life:
// made, handed back to the queue and taken from it again.
TEST_F(Acquire, TheLogNamesAStreamByItsSocketNumber) {
  LogCapture cap(LOG_DEBUG);
  int isNew = -1;
  Stream* s = get(&isNew, 0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(isNew, 1);
  // The number is copied now because the Stream is already destroyed when the log is checked.
  const std::string socket = std::to_string(streamGetSocket(s));
  int localPort = 0;
  ASSERT_EQ(sockLocalPort(streamGetSocket(s), &localPort), 0);
  const std::string where =
      std::string(transportGetHostname(transport_)) + ":" + std::to_string(transportGetPort(transport_));

  MPool* pool = mpoolCreate();
  ASSERT_NE(pool, nullptr);
  HTClient* client = htclientCreate(pool, 0);
  ASSERT_NE(client, nullptr);
  htclientSetStream(client, s);
  HTResponse* response = htclientGetResponse(client);
  markReusable(response);
  ASSERT_EQ(queltaFreeStream(client, transport_), 1);
  // The pool goes while the Stream waits in the queue; getting the same pointer back below shows
  // that the Stream does not live in the pool.
  mpoolDestroy(pool);
  Stream* again = get(&isNew, 0);
  ASSERT_EQ(again, s);
  ASSERT_EQ(isNew, 0);
  destroyStream(again);

  EXPECT_TRUE(cap.has(LOG_DETAIL, "qx_common: queltaGetStream: Created a new stream; queue was empty, socket = " +
                                      socket + " Local Port=" + std::to_string(localPort)));
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: queltaEndRequest: socket " + socket + " was added back to " + where +
                                     " queue"));
  EXPECT_TRUE(cap.has(LOG_DETAIL, "qx_common: queltaGetStream: Using existing stream from transport " + where +
                                      " queue, socket = " + socket));
}

TEST(Connection, NoListenerMeansStatus2) {
  const int port = freeLoopbackPort();
  ForwardingConfig config({{port, "", ""}});
  ASSERT_EQ(config.status(), 0);
  // The pin keeps the Config, and with it the transport t, alive until the release at the end of
  // the test.
  Config* pinned = queltaGetConfig();
  ListCursor c;
  Server* s = serverGroupGetFirstServer(configGetServerGroup(pinned, "group"), &c);
  Transport* t = serverGetFirstHttpTransport(s, &c);
  // 0 connects in blocking mode and 2 in non-blocking mode with a limit. Both end in status 2, but
  // they report the refusal with different messages, so both are tried.
  for (int connectTimeout : {0, 2}) {
    LogCapture cap(LOG_ERROR);
    int status = -1;
    int isNew = -1;
    EXPECT_EQ(queltaGetStream(t, &status, &isNew, connectTimeout, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(cap.contains(connectTimeout == 0 ? "qx_common: queltaGetStream: Failed to connect to app server on host "
                                                   "'127.0.0.1', OS err="
                                                 : "qx_common: queltaGetStream: socket error conditions pending"))
        << connectTimeout;
  }
  queltaReleaseConfig(pinned);
}

// ---- New connections over several addresses ------------------------------

struct TransportDeleter {
  // Lets unique_ptr release a Transport through transportDestroy instead of delete.
  void operator()(Transport* t) const { transportDestroy(t); }
};

// Builds a Transport that belongs to no Config, so the caller owns it. The port is left for the
// test to set.
std::unique_ptr<Transport, TransportDeleter> loopbackTransport() {
  std::unique_ptr<Transport, TransportDeleter> t(transportCreate());
  transportSetHostname(t.get(), "127.0.0.1");
  transportSetProtocol(t.get(), "http");
  return t;
}

// A refusal is reported by the first message for a blocking connect and by the second for a
// non-blocking one. The first stops at "OS err=" because the error number that follows depends on
// the platform.
constexpr char kRefused[] = "qx_common: queltaGetStream: Failed to connect to app server on host '127.0.0.1', OS err=";
constexpr char kRefusedNonBlocking[] = "qx_common: queltaGetStream: socket error conditions pending";
constexpr char kTimedOut[] = "qx_common: queltaGetStream: Connect timeout fired";

// A host name resolving to several addresses: an address that refuses or
// does not answer within the connect time-out gives way to the next, and the
// Stream is a new one to the address that answered.
TEST(NewConnection, AnAddressThatFailsGivesWayToTheNext) {
  // Lives outside the loop because the case table stores its port; the port must go on giving no
  // answer until the last row has run.
  StalledListener stalled;
  ASSERT_TRUE(stalled.ok());
  const int refusing = freeLoopbackPort();
  const struct {
    const char* what;
    int firstPort;
    int connectTimeout;
    const char* failure;
  } cases[] = {
      {"refused, blocking connect", refusing, 0, kRefused},
      {"refused, connect time-out", refusing, 2, kRefusedNonBlocking},
      {"no answer within the connect time-out", stalled.port(), 1, kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackPeer second;
    // The line to send is set before the peer starts, so it is ready when the connection arrives.
    second.send("second address\r\n");
    ASSERT_TRUE(second.start());
    auto transport = loopbackTransport();
    transportSetPort(transport.get(), second.port());
    // Gives the transport two addresses on the loopback host that differ in their port, the
    // failing one first. It is declared after the transport it works on, so it is destroyed before
    // it.
    LoopbackAddresses addresses(transport.get(), {c.firstPort, second.port()});
    ASSERT_TRUE(addresses.ok());
    LogCapture cap(LOG_DEBUG);
    int status = -1;
    int isNew = -1;
    Stream* stream = queltaGetStream(transport.get(), &status, &isNew, c.connectTimeout, 2, 0, 0, 0);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(status, 0);
    // A first address that failed does not change how the Stream is reported: it is new, because
    // it did not come from the queue.
    EXPECT_EQ(isNew, 1);
    EXPECT_TRUE(cap.contains(c.failure));
    char line[64];
    // Reading the second peer's own text proves which address the Stream reached; a non-null
    // Stream alone would not.
    ASSERT_NE(streamReadLine(stream, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "second address\r\n");
    destroyStream(stream);
    EXPECT_TRUE(second.finish());
  }
}

// Every address failing gives no Stream and status 2, each failure told with
// its own message: a connect time-out is not a refusal.
TEST(NewConnection, EveryAddressFailingGivesStatus2WithEachReason) {
  StalledListener stalled;
  ASSERT_TRUE(stalled.ok());
  const int refusing = freeLoopbackPort();
  const struct {
    const char* what;
    std::vector<int> ports;
    int connectTimeout;
    std::vector<const char*> told;
    // Messages that must be absent. These rows use a limit of 1 and so connect in non-blocking
    // mode, which is why the blocking message is listed in all three. The first row has no
    // refusing port and excludes the other refusal message too.
    std::vector<const char*> notTold;
  } cases[] = {
      {"one address not answering", {stalled.port()}, 1, {kTimedOut}, {kRefusedNonBlocking, kRefused}},
      {"refused, then not answering", {refusing, stalled.port()}, 1, {kRefusedNonBlocking, kTimedOut}, {kRefused}},
      {"not answering, then refused", {stalled.port(), refusing}, 1, {kTimedOut, kRefusedNonBlocking}, {kRefused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto transport = loopbackTransport();
    transportSetPort(transport.get(), c.ports.front());
    LoopbackAddresses addresses(transport.get(), c.ports);
    ASSERT_TRUE(addresses.ok());
    LogCapture cap(LOG_DEBUG);
    int status = -1;
    int isNew = -1;
    EXPECT_EQ(queltaGetStream(transport.get(), &status, &isNew, c.connectTimeout, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(status, 2);
    // The flag is written on failure as well: it goes from -1 to 0.
    EXPECT_EQ(isNew, 0);
    for (const char* message : c.told) EXPECT_TRUE(cap.has(LOG_ERROR, message)) << message;
    for (const char* message : c.notTold) EXPECT_FALSE(cap.contains(message)) << message;
    // Failed attempts must not leave their sockets open. Two ports must give two such log lines,
    // and one port gives one.
    int closed = 0;
    for (const CapturedLine& line : cap.lines())
      if (line.text.find("closed - failed non-blocking connect") != std::string::npos) ++closed;
    EXPECT_EQ(closed, static_cast<int>(c.ports.size())) << "every socket tried is closed";
  }
}

}  // namespace
