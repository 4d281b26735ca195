// Many browsers at once through a few app servers: every answer is the one
// to its own request (no connection is ever shared by two requests or handed
// on with bytes of another answer), even while some answers leave their
// connection unusable, and the servers' counters balance at the end.
#include <gtest/gtest.h>

#include <atomic>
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

namespace {

TEST(EngineRequestConcurrency, EveryBrowserGetsItsOwnAnswer) {
  std::vector<std::unique_ptr<AppServer>> servers;
  std::vector<BackendSpec> specs;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<AppServer>("as" + std::to_string(i)));
    ASSERT_TRUE(servers.back()->ok());
    specs.push_back({servers.back()->port(), "", ""});
  }
  ForwardingConfig config(specs, "", "ResponseChunkSize=\"4\"");
  ASSERT_EQ(config.status(), 0);

  constexpr int kThreads = 8;
  constexpr int kRequests = 30;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong, &failed, &done] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string tag = "t" + std::to_string(t) + "r" + std::to_string(i);
        FakeBrowser b;
        b.uri = "/app/" + tag;
        // Some answers end with their connection, some are large, the rest
        // are plain echoes on kept-alive connections.
        if (i % 5 == 1) b.query = "_peer=eof";
        if (i % 5 == 2) b.query = "_peer=chunked&_peer_chunks=3,100";
        if (i % 7 == 3) b.query = "_peer_max_requests=1";
        if (i % 5 == 4) {
          b.method = "POST";
          b.body = std::string(20000 + i, static_cast<char>('a' + t));
          b.headers = {{"Content-Length", std::to_string(b.body.size())}};
        }
        if (b.run() != 0 || b.status != 200) {
          failed++;
          continue;
        }
        // The echo names the request it answers.
        const bool whole = b.responseBody.size() > 2 && b.responseBody.rfind("}\n") == b.responseBody.size() - 2;
        if (jsonString(b.responseBody, "target").rfind("/app/" + tag, 0) != 0 || !whole) wrong++;
        if (b.method == "POST" && jsonNumber(b.responseBody, "body_length") != static_cast<long>(b.body.size())) wrong++;
        done++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kRequests);

  size_t answered = 0;
  for (auto& s : servers) answered += s->requests().size();
  EXPECT_EQ(answered, static_cast<size_t>(kThreads * kRequests));
  Config* c = queltaGetConfig();
  ListCursor cursor;
  ServerGroup* group = configGetServerGroup(c, "group");
  for (Server* s = serverGroupGetFirstServer(group, &cursor); s != nullptr; s = serverGroupGetNextServer(group, &cursor))
    EXPECT_EQ(serverGetPendingRequests(s), 0) << serverGetName(s);
  queltaReleaseConfig(c);
}

}  // namespace
