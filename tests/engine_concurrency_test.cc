#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/request.h"
#include "engine/match.h"
#include "support/config_builder.h"
#include "support/log_capture.h"

namespace {

Config* buildConfig() {
  ConfigBuilder b;
  b.vhostGroup("any", {"*:*"}).uriGroup("app", {{"/app/*"}}).serverGroup("s").route("any", "app", "s");
  return b.release();
}

// DEBUG lines that begin with prefix.
int countLines(const LogCapture& cap, const std::string& prefix) {
  int n = 0;
  for (const CapturedLine& l : cap.lines()) n += l.level == LOG_DEBUG && l.text.rfind(prefix, 0) == 0;
  return n;
}

// Readers pin, match against and release the current Config while a writer
// replaces it. Every Config made must be destroyed exactly once, and never
// while pinned (the sanitizers see a use after free or a double free).
TEST(EngineConcurrency, ReplacedConfigsDieOnceWithTheirLastHolder) {
  constexpr int kReaders = 4;
  constexpr int kReads = 2000;
  constexpr int kReplacements = 200;
  LogCapture cap(LOG_DEBUG);
  queltaSetCurrentConfig(buildConfig());

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&mismatches, t] {
      for (int i = 0; i < kReads; ++i) {
        if (t % 2 == 0) {
          std::string uri = "/app/page;jsessionid=" + std::to_string(i);
          RequestInfo info{};
          info.hostname = "h";
          info.logicalPort = 80;
          info.uri = uri.data();
          if (queltaShouldHandleRequest(&info) != 0) mismatches.fetch_add(1);
        } else {
          Config* c = queltaGetConfig();
          if (c == nullptr || configGetMaximumHeaders(c) != 300) mismatches.fetch_add(1);
          queltaReleaseConfig(c);
        }
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < kReplacements; ++i) queltaSetCurrentConfig(buildConfig());
  });
  for (std::thread& t : threads) t.join();

  queltaSetCurrentConfig(nullptr);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(countLines(cap, "qx_config: configCreate: Created a new config at "), kReplacements + 1);
  EXPECT_EQ(countLines(cap, "qx_config: configDestroy: Destroying the config"), kReplacements + 1);
  // Either the installer or the last reader destroyed each one, never both.
  EXPECT_EQ(countLines(cap, "qx_common: queltaSetCurrentConfig: Destroying old config") +
                countLines(cap, "qx_common: queltaReleaseConfig: Destroying config"),
            kReplacements + 1);
}

}  // namespace
