// Request threads opening and using TLS Streams on one shared environment at
// once, as keep-alive connections to one app server are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/property.h"
#include "config/transport.h"
#include "http/rio.h"
#include "http/stream.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"
#include "tls/security.h"

namespace {

// Four threads run five rounds, and a round is one connection, one handshake and one request, so
// up to 20 handshakes draw on the same SecurityConfig.
TEST(TlsConcurrency, ThreadsShareOneEnvironment) {
  TestPki pki;
  TlxInstall install;
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(install.ok());
  TlsPeer peer({{"good", "tls", pki.file("server.pem"), pki.file("server.key")}}, pki.file("ca.pem"));
  ASSERT_TRUE(peer.ok());
  configSetPluginInstallRoot(install.root().c_str());
  std::unique_ptr<Transport, int (*)(Transport*)> t(transportCreate(), transportDestroy);
  transportSetHostname(t.get(), "localhost");
  transportSetProtocol(t.get(), "https");
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"Keyring", pki.file("keyring.p12")},
                                    {"Stashfile", pki.file("keyring.sth")}}) {
    Property* p = propertyCreate();
    propertySetValue(p, value.c_str());
    propertySetName(p, name);
    transportAddProperty(t.get(), p);
  }
  // Set up once on the main thread before a worker exists; the workers only use the resulting
  // pointer, and t stays alive until they are joined.
  ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
  SecurityConfig* security = transportGetSecurityConfig(t.get());

  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        const QxSocket s = connectLoopback(peer.port("good"));
        // Workers assert nothing: a failed step just leaves the round uncounted, and the total
        // checked after the joins falls short of 20.
        if (s == kInvalidSocket) continue;
        int result = -1;
        Stream* stream = openStream(s, 5, security, &result);
        if (stream == nullptr) {
          close(s);
          continue;
        }
        const char request[] = "GET /c HTTP/1.1\r\n\r\n";
        char line[256];
        // The flush comes before the read, since the peer can only answer a request that has been
        // sent. Reading stops at the status line, because the stream is not used again.
        if (streamWriteString(stream, request, sizeof request - 1) > 0 && rflush(streamGetRio(stream)) == 0 &&
            streamReadLine(stream, line, sizeof line) != nullptr && std::string(line) == "HTTP/1.1 200 OK\r\n")
          ++good;
        destroyStream(stream);
      }
    });
  }
  // The lambdas hold references to peer, security and good, so the joins must come before the
  // total is read and these locals go away.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
  configClearPluginInstallRoot();
}

}  // namespace
