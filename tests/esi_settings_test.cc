/*
 * Checks the process-wide ESI settings, the start of a thread and the cached clock. Each
 * successful esiUtilInit puts a new snapshot in place, and esiSettingsGet gives out shared
 * ownership of the current one, so a reader's view stays whole while later ones replace it. Tests
 * that need given settings set them up through a FakeEsiPlugin first.
 */
#include "esi/esi_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <string>

#include "esi/esi_clock.h"
#include "esi/esi_thread.h"
#include "support/fake_esi_plugin.h"

namespace {

TEST(EsiSettings, InitStoresTheSettingsAndBuildsTheCapability) {
  FakeEsiPlugin plugin;
  ASSERT_EQ(esiUtilInit("edge-7", 4, ESI_LOG_DETAIL, FakeEsiPlugin::table()), 0);
  const auto s = esiSettingsGet();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->deviceName, "edge-7");
  EXPECT_EQ(s->capability, "edge-7=\"ESI/1.0+\"");
  EXPECT_EQ(s->maxIncludeDepth, 4);
  EXPECT_EQ(esiGetMaxIncludeDepth(), 4);
  EXPECT_EQ(esiGetLogLevel(), ESI_LOG_DETAIL);
  EXPECT_EQ(esiGetCallbacks(), FakeEsiPlugin::table());
  // A null device name is refused with -1.
  EXPECT_EQ(esiUtilInit(nullptr, 4, ESI_LOG_DETAIL, FakeEsiPlugin::table()), -1);
  EXPECT_EQ(esiSettingsGet()->deviceName, "edge-7");  // a failed init keeps the previous
}

// A request that read the device name before a reload keeps reading valid
// text: the old snapshot lives until its last holder lets go.
TEST(EsiSettings, ReplacedSettingsStayValidForTheirHolders) {
  FakeEsiPlugin plugin(ESI_LOG_NONE, "first-device");
  const std::shared_ptr<const EsiSettings> held = esiSettingsGet();
  // Both are bare pointers into the snapshot and stay valid only as long as held does.
  const char* name = held->deviceName.c_str();
  const char* capability = held->capability.c_str();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(esiUtilInit(("device-" + std::to_string(i)).c_str(), 10, 0, FakeEsiPlugin::table()), 0);
  EXPECT_STREQ(name, "first-device");
  EXPECT_STREQ(capability, "first-device=\"ESI/1.0+\"");
  EXPECT_EQ(esiSettingsGet()->deviceName, "device-2");
}

TEST(EsiSettings, CacheidFullSurvivesAnotherInitAndKeepsTheNames) {
  FakeEsiPlugin plugin(ESI_LOG_DEBUG, "dev");
  esiCacheidFullInit(1);
  EXPECT_TRUE(plugin.has(ESI_LOG_DEBUG, "ESI: esiCacheidFullInit"));
  EXPECT_EQ(esiGetCacheidFull(), 1);
  EXPECT_EQ(esiSettingsGet()->deviceName, "dev");
  EXPECT_TRUE(esiSettingsGet()->cacheidFull);
  // The call has no argument for the host switch, so the new snapshot must take it over from the
  // old one.
  esiUtilInit("dev2", 10, ESI_LOG_DEBUG, FakeEsiPlugin::table());
  EXPECT_EQ(esiGetCacheidFull(), 1);
  esiCacheidFullInit(0);
  EXPECT_EQ(esiGetCacheidFull(), 0);
}

TEST(EsiSettings, LogForHonoursTheLevel) {
  FakeEsiPlugin plugin(ESI_LOG_WARNING);
  EXPECT_NE(esiLogFor(ESI_LOG_ERROR), nullptr);
  EXPECT_NE(esiLogFor(ESI_LOG_WARNING), nullptr);
  // A null return tells the caller that the level is too detailed to be written.
  EXPECT_EQ(esiLogFor(ESI_LOG_STATS), nullptr);
  esiUtilInit("QX-ESI", 10, ESI_LOG_NONE, FakeEsiPlugin::table());
  EXPECT_EQ(esiLogFor(ESI_LOG_ERROR), nullptr);  // level 0 writes nothing
  EXPECT_EQ(esiGetProcessId(), static_cast<unsigned>(getpid()));
}

TEST(EsiThread, RunsTheFunctionWithItsArgument) {
  std::promise<int> ran;
  std::future<int> done = ran.get_future();
  const uintptr_t handle =
      esiThreadCreate([](void* arg) { static_cast<std::promise<int>*>(arg)->set_value(42); }, &ran);
  EXPECT_NE(handle, 0u);
  // The wait is bounded and asserted, because get() would block for ever if the thread never ran.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), 42);
}

std::atomic<int64_t> fakeNow{1000};
int64_t readFakeNow() { return fakeNow.load(); }

// The cached clock moves only when refreshed.
TEST(EsiClock, NowIsTheTimeOfTheLastRefresh) {
  esiClockSetSource(readFakeNow);
  fakeNow = 1000;
  esiClockRefresh();
  fakeNow = 5000;
  EXPECT_EQ(esiClockNow(), 1000);
  // The wall time asks the source directly and so sees 5000, while the cached value stays at 1000
  // until the refresh.
  EXPECT_EQ(esiClockWallTime(), 5000);
  esiClockRefresh();
  EXPECT_EQ(esiClockNow(), 5000);
  // Null brings back the real clock, as the comparison with time() shows; the sixty seconds allow
  // for a slow run.
  esiClockSetSource(nullptr);
  const int64_t before = time(nullptr);
  esiClockRefresh();
  EXPECT_GE(esiClockNow(), before);
  EXPECT_LE(esiClockNow(), before + 60);
}

}  // namespace
