// Settings replaced by configuration reloads while request threads read
// them: under ThreadSanitizer and AddressSanitizer a reader must never see a
// freed or half-written device name.
#include "esi/esi_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_esi_plugin.h"

namespace {

TEST(EsiSettingsConcurrency, ReadersKeepConsistentSnapshotsAcrossReloads) {
  FakeEsiPlugin plugin(ESI_LOG_NONE, "device-0");
  constexpr int kReloads = 2000;
  constexpr int kReaders = 4;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, inconsistent{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // Each reader reads at least a little after the reloads end too.
      for (long i = 0; i < 10'000'000 && (!stop.load() || i < 1000); ++i) {
        const auto s = esiSettingsGet();
        // The capability is made from the same snapshot's name.
        if (s->capability != s->deviceName + "=\"ESI/1.0+\"") ++inconsistent;
        if (esiGetLogLevel() != ESI_LOG_NONE) ++inconsistent;
        ++reads;
      }
    });
  }
  // The reloads start once every reader runs (waited for at most ten seconds).
  for (int spin = 0; spin < 10000 && reads.load() < kReaders; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i <= kReloads; ++i) {
    ASSERT_EQ(esiUtilInit(("device-" + std::to_string(i)).c_str(), i % 20, ESI_LOG_NONE, FakeEsiPlugin::table()), 0);
    if (i % 7 == 0) esiCacheidFullInit(i % 2);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(esiSettingsGet()->deviceName, "device-" + std::to_string(kReloads));
}

}  // namespace
