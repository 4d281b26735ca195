/*
 * Exercises the transport API against real loopback sockets and the captured log. Tests create a
 * transport and, apart from the destroy test, hold it in a smart pointer that tears it down at
 * scope end. The simpler ones set a field, read it back and match the exact log text, so rewording
 * a message breaks them. The queue tests connect Streams to scripted peers, hand them to the
 * transport and take them back. A Stream belongs to the transport while queued and to the test
 * once dequeued, which decides who must destroy it.
 */
#include "config/transport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "config/property.h"
#include "http/stream.h"
#include "platform/socket.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"

namespace {

struct TransportDeleter {
  // Runs even when a failed ASSERT leaves the test early. Streams still queued at that point are
  // closed along with the transport, but dequeued ones are not.
  void operator()(Transport* t) const { transportDestroy(t); }
};
using TransportPtr = std::unique_ptr<Transport, TransportDeleter>;

// A plain Stream connected to the peer, which must already be started.
Stream* connectStream(LoopbackPeer& peer) {
  // The socket stays this function's to close until openStream succeeds, so both failure paths
  // below close it. Afterwards it goes with the Stream, and the caller ends both through
  // destroyStream or by queueing the Stream on a transport.
  const QxSocket s = peer.connectClient();
  if (s == kInvalidSocket) return nullptr;
  if (rsetnonblocking(s) != 0) {
    sockClose(s);
    return nullptr;
  }
  int result = -1;
  Stream* stream = openStream(s, 2, nullptr, &result);
  if (stream == nullptr) sockClose(s);
  return stream;
}

TEST(Transport, CreatedEmptyWithItsQueueAndLock) {
  // The capture has to exist before transportCreate runs, because the line checked at the end is
  // logged during creation.
  LogCapture cap(LOG_TRACE);
  TransportPtr t(transportCreate());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(transportGetHostname(t.get()), nullptr);
  EXPECT_EQ(transportGetProtocol(t.get()), nullptr);
  EXPECT_EQ(transportGetPort(t.get()), 0);
  EXPECT_EQ(transportGetConnectionTTL(t.get()), 0);
  EXPECT_EQ(transportGetAddresses(t.get()), nullptr);
  EXPECT_EQ(transportGetSecurityConfig(t.get()), nullptr);
  ASSERT_NE(transportGetProperties(t.get()), nullptr);
  ASSERT_NE(t->idleShards, nullptr);
  // Each shard has its own lock and its own list, so one missing pair would only show up when that
  // shard is used; hence the loop over all of them.
  for (int i = 0; i < kTransportIdleShards; ++i) {
    EXPECT_NE(t->idleShards[i].lock, nullptr) << "shard " << i;
    EXPECT_NE(t->idleShards[i].streams, nullptr) << "shard " << i;
  }
  char expected[96];
  std::snprintf(expected, sizeof expected, "qx_transport: transportCreate: Created transport at %p",
                static_cast<void*>(t.get()));
  EXPECT_TRUE(cap.has(LOG_TRACE, expected));
}

TEST(Transport, SettersKeepCopiesAndTraceTheirValues) {
  LogCapture cap(LOG_TRACE);
  TransportPtr t(transportCreate());
  ASSERT_NE(t, nullptr);
  std::string host = "app1.example";
  ASSERT_EQ(transportSetHostname(t.get(), host.c_str()), 1);
  // Changing the caller's buffer after the call shows that the transport kept its own copy and not
  // the pointer.
  host[0] = 'X';
  EXPECT_STREQ(transportGetHostname(t.get()), "app1.example");
  ASSERT_EQ(transportSetHostname(t.get(), "127.0.0.1"), 1);  // replacing frees the first copy
  EXPECT_STREQ(transportGetHostname(t.get()), "127.0.0.1");
  // A null hostname is refused with 0 and leaves the earlier value in place.
  EXPECT_EQ(transportSetHostname(t.get(), nullptr), 0);
  EXPECT_STREQ(transportGetHostname(t.get()), "127.0.0.1");
  EXPECT_EQ(transportSetProtocol(t.get(), "https"), 1);
  EXPECT_EQ(transportSetPort(t.get(), 9443), 1);
  EXPECT_EQ(transportSetConnectionTTL(t.get(), 28), 1);
  EXPECT_EQ(transportGetPort(t.get()), 9443);
  EXPECT_EQ(transportGetConnectionTTL(t.get()), 28);
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_transport: transportSetHostname: Setting the hostname app1.example"));
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_transport: transportSetProtocol: Setting the protocol https"));
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_transport: transportSetPort: Setting the port 9443"));
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_transport: transportSetConnectionTTL: Setting the ConnectionTTL 28"));
}

TEST(Transport, SecureOnlyForHttpsInAnyCase) {
  const struct {
    const char* protocol;
    int secure;
  } cases[] = {{"https", 1}, {"HTTPS", 1}, {"HttpS", 1}, {"http", 0}, {"httpss", 0}, {"", 0}, {nullptr, 0}};
  // "httpss" catches a comparison that stops after the first five characters, and the null entry
  // stands for a transport whose protocol was never set.
  for (const auto& c : cases) {
    TransportPtr t(transportCreate());
    ASSERT_NE(t, nullptr);
    if (c.protocol != nullptr) {
      ASSERT_EQ(transportSetProtocol(t.get(), c.protocol), 1);
    }
    EXPECT_EQ(transportIsSecure(t.get()), c.secure) << (c.protocol ? c.protocol : "(none)");
  }
}

TEST(Transport, PropertiesRunNewestFirstAndGoWithTheTransport) {
  LogCapture cap(LOG_DEBUG);
  TransportPtr t(transportCreate());
  ASSERT_NE(t, nullptr);
  // Each property passes to the transport once added, so the test doesn't destroy it. Adding
  // Keyring and then Password makes the list run Password, Keyring.
  for (const char* name : {"Keyring", "Password"}) {
    Property* p = propertyCreate();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(propertySetName(p, name), 1);
    ASSERT_EQ(transportAddProperty(t.get(), p), 1);
  }
  EXPECT_EQ(transportAddProperty(t.get(), nullptr), 0);
  ListCursor c;
  auto* first = static_cast<Property*>(listGetFirst(transportGetProperties(t.get()), &c));
  auto* second = static_cast<Property*>(listGetNext(transportGetProperties(t.get()), &c));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(propertyGetName(first), "Password");
  EXPECT_STREQ(propertyGetName(second), "Keyring");
  // The end of the list after two entries also shows that the refused null property was not added.
  EXPECT_EQ(listGetNext(transportGetProperties(t.get()), &c), nullptr);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_transport: transportAddProperty: Adding property Keyring"));
}

TEST(Transport, ServerAddressResolvesLoopbackWithItsPort) {
  TransportPtr t(transportCreate());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(transportSetHostname(t.get(), "127.0.0.1"), 1);
  ASSERT_EQ(transportSetPort(t.get(), 8081), 1);
  ASSERT_EQ(transportSetServerAddress(t.get()), 1);
  const SockAddress* a = transportGetAddresses(t.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(sockAddressIsIPv4(a), 1);
  char text[64];
  ASSERT_EQ(sockAddressToText(sockAddressData(a), sockAddressLength(a), 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  // Resolving again replaces the list (the sanitizer run sees any leak).
  ASSERT_EQ(transportSetServerAddress(t.get()), 1);
  EXPECT_NE(transportGetAddresses(t.get()), nullptr);
}

TEST(Transport, UnresolvableHostLogsHostPortTextAndCode) {
  LogCapture cap(LOG_ERROR);
  const char* host = "no-such-host.invalid";
  SockAddress* probe = nullptr;
  // The resolver's error number differs between platforms, so the same host and port are resolved
  // directly first and that code is used to build the expected log line.
  const int code = sockResolve(host, "8080", &probe);
  ASSERT_NE(code, 0);
  ASSERT_EQ(probe, nullptr);

  TransportPtr t(transportCreate());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(transportSetHostname(t.get(), host), 1);
  ASSERT_EQ(transportSetPort(t.get(), 8080), 1);
  EXPECT_EQ(transportSetServerAddress(t.get()), 0);
  EXPECT_EQ(transportGetAddresses(t.get()), nullptr);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_transport: transportSetServerAddress: Failed to resolve address "
                                 "[no-such-host.invalid] and port [8080], error " +
                                     std::to_string(code)));
}

TEST(Transport, EmptyQueueAndNullStream) {
  LogCapture cap(LOG_DEBUG);
  TransportPtr t(transportCreate());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(transportStreamDequeue(t.get()), nullptr);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_transport: transportStreamDequeue: Checking for existing stream from the queue"));
  EXPECT_EQ(transportStreamEnqueue(t.get(), nullptr), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_transport: transportStreamEnqueue: Tried to enqueue a NULL stream"));
  // Still empty, so the refused null left no entry behind.
  EXPECT_EQ(transportStreamDequeue(t.get()), nullptr);
}

TEST(Transport, QueueIsFirstInFirstOutFlushesAndStampsTheQueuedTime) {
  LogCapture cap(LOG_DEBUG);
  LoopbackPeer peerA, peerB;
  // This peer waits for exactly the five bytes of "hello" before it sends "ok", then reads until
  // the client closes.
  peerA.read(5).send("ok").readToEnd();
  peerB.readToEnd();
  ASSERT_TRUE(peerA.start());
  ASSERT_TRUE(peerB.start());
  Stream* a = connectStream(peerA);
  Stream* b = connectStream(peerB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  TransportPtr t(transportCreate());
  ASSERT_NE(t, nullptr);

  // Buffered output must reach the peer when the Stream is queued.
  ASSERT_EQ(streamWriteString(a, "hello", 5), 5);
  // The queued time is in whole seconds, so it is bracketed by clock readings on both sides; an
  // exact match would fail whenever the second turned over between calls.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  ASSERT_EQ(transportStreamEnqueue(t.get(), a), 1);
  ASSERT_EQ(transportStreamEnqueue(t.get(), b), 1);
  const int64_t after = static_cast<int64_t>(time(nullptr));
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_transport: transportStreamEnqueue: Adding existing stream to the queue"));
  for (Stream* s : {a, b}) {
    EXPECT_GE(streamGetQueuedAt(s), before);
    EXPECT_LE(streamGetQueuedAt(s), after);
  }

  EXPECT_EQ(transportStreamDequeue(t.get()), a);
  EXPECT_EQ(transportStreamDequeue(t.get()), b);
  EXPECT_EQ(transportStreamDequeue(t.get()), nullptr);
  // The peer answers only once the queued Stream's "hello" reached it.
  char answer[2];
  // Had the enqueue left "hello" in the output buffer, the peer would still be waiting for it and
  // no answer could arrive here.
  ASSERT_EQ(streamRead(a, answer, 2), 2);
  EXPECT_EQ(std::string(answer, 2), "ok");
  // A Stream taken out and put back goes behind the ones still waiting.
  ASSERT_EQ(transportStreamEnqueue(t.get(), b), 1);
  // The Streams go back in the reverse of their first order, b then a, so coming out as b then a
  // shows that the latest enqueue decides the position.
  ASSERT_EQ(transportStreamEnqueue(t.get(), a), 1);
  EXPECT_EQ(transportStreamDequeue(t.get()), b);
  EXPECT_EQ(transportStreamDequeue(t.get()), a);

  // Both Streams were dequeued, so the test must destroy them. This comes before finish because
  // each peer's script ends by reading until the client closes.
  destroyStream(a);
  destroyStream(b);
  ASSERT_TRUE(peerA.finish());
  ASSERT_TRUE(peerB.finish());
  EXPECT_EQ(peerA.received(), "hello");
}

TEST(Transport, DestroyClosesEveryQueuedStream) {
  LoopbackPeer peerA, peerB;
  peerA.readToEnd();
  peerB.readToEnd();
  ASSERT_TRUE(peerA.start());
  ASSERT_TRUE(peerB.start());
  Stream* a = connectStream(peerA);
  Stream* b = connectStream(peerB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Held as a raw pointer because the test calls transportDestroy itself to check its result; a
  // TransportPtr would destroy it a second time.
  Transport* t = transportCreate();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(transportStreamEnqueue(t, a), 1);
  ASSERT_EQ(transportStreamEnqueue(t, b), 1);
  LogCapture cap(LOG_DEBUG);
  EXPECT_EQ(transportDestroy(t), 1);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_transport: transportDestroy: Destroying transport"));
  // The test never destroys a or b, so the close each peer sees can only come from
  // transportDestroy.
  ASSERT_TRUE(peerA.finish());
  ASSERT_TRUE(peerB.finish());
  EXPECT_TRUE(peerA.sawClientClose());
  EXPECT_TRUE(peerB.sawClientClose());
  // Destroying a null transport counts as success and returns 1.
  EXPECT_EQ(transportDestroy(nullptr), 1);
}

}  // namespace
