#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A Config told apart from the others by its HTTPMaxHeaders.
Config* stampedConfig(int stamp) {
  Config* c = buildConfig();
  configSetMaximumHeaders(c, stamp);
  return c;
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

// Pins held across many installs: each holding reader holds two overlapping
// pins for a while and then checks that both Configs are still the ones it pinned
// (a Config destroyed under a pin is freed, and the next one is built in its
// memory, so its stamp changes even without a sanitizer). A pin never hands
// out a Config older than one the same thread already saw, and each Config
// dies exactly once, by the install or by its last release.
TEST(EngineConcurrency, PinsHeldAcrossAReloadStormKeepTheirConfig) {
  constexpr int kReaders = 4;
  constexpr int kPins = 1500;
  constexpr int kInstalls = 400;
  constexpr int kHoldYields = 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const int liveBefore = configLiveCount();
  LogCapture cap(LOG_DEBUG);
  queltaSetCurrentConfig(stampedConfig(1));

  std::atomic<int> faults{0};
  std::atomic<bool> installing{true};
  std::vector<std::thread> threads;
  // Brief pins bring the count of the current Config to 0 again and again,
  // the moment at which an install that does not wait for pins under way
  // destroys a Config that a pin is just counting itself on.
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      int newest = 0;
      for (int i = 0; i < kPins * 20 && installing.load(); ++i) {
        Config* c = queltaGetConfig();
        const int stamp = configGetMaximumHeaders(c);
        if (stamp < newest) faults.fetch_add(1);
        newest = stamp;
        queltaReleaseConfig(c);
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      int newest = 0;
      for (int i = 0; i < kPins && std::chrono::steady_clock::now() < deadline; ++i) {
        Config* first = queltaGetConfig();
        const int firstStamp = first != nullptr ? configGetMaximumHeaders(first) : -1;
        // Let installs go by while the first pin is held.
        for (int y = 0; y < kHoldYields && installing.load(); ++y) std::this_thread::yield();
        Config* second = queltaGetConfig();
        const int secondStamp = second != nullptr ? configGetMaximumHeaders(second) : -1;
        if (firstStamp < newest || secondStamp < firstStamp) faults.fetch_add(1);
        newest = secondStamp;
        queltaReleaseConfig(first);
        for (int y = 0; y < kHoldYields && installing.load(); ++y) std::this_thread::yield();
        if (configGetMaximumHeaders(second) != secondStamp || configGetRefCount(second) < 1) faults.fetch_add(1);
        queltaReleaseConfig(second);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 2; i <= kInstalls + 1 && std::chrono::steady_clock::now() < deadline; ++i)
      queltaSetCurrentConfig(stampedConfig(i));
    installing.store(false);
  });
  for (std::thread& t : threads) t.join();
  ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the storm did not finish in time";

  Config* last = queltaGetConfig();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(configGetMaximumHeaders(last), kInstalls + 1);
  EXPECT_EQ(configGetRefCount(last), 1) << "every reader's pin was given back";
  queltaReleaseConfig(last);
  EXPECT_EQ(configLiveCount(), liveBefore + 1) << "every replaced Config, and only those, was destroyed";
  queltaSetCurrentConfig(nullptr);
  EXPECT_EQ(configLiveCount(), liveBefore);
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(countLines(cap, "qx_config: configDestroy: Destroying the config"), kInstalls + 1);
  EXPECT_EQ(countLines(cap, "qx_common: queltaSetCurrentConfig: Destroying old config") +
                countLines(cap, "qx_common: queltaReleaseConfig: Destroying config"),
            kInstalls + 1);
}

}  // namespace
