#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/request.h"
#include "engine/match.h"
#include "support/file_times.h"
#include "support/log_capture.h"
#include "support/temp_file.h"

namespace {

// Every version routes /app/* to one server; versions differ in HTTPMaxHeaders.
std::string version(int headers) {
  return "<Config RefreshInterval=\"0\" HTTPMaxHeaders=\"" + std::to_string(headers) +
         "\">"
         "<VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>"
         "<UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>"
         "<ServerCluster Name=\"s\"><Server Name=\"one\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" "
         "Protocol=\"http\"/></Server></ServerCluster>"
         "<Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"s\"/>"
         "</Config>";
}

// Readers pin, match and release while a writer replaces the file and
// reloads, and the matching readers reload on their own when they see a new
// modification time. Each Config is destroyed once, never while pinned, and
// in the end only the current one is alive.
TEST(ReloadConcurrency, ReadersSurviveReloadsAndDeadConfigsAreFreed) {
  constexpr int kBase = 300;
  constexpr int kVersions = 40;
  constexpr int kReaders = 4;
  constexpr int kRequests = 400;
  const int64_t start = static_cast<int64_t>(time(nullptr));
  const int liveBefore = configLiveCount();

  TempFile file;
  ASSERT_TRUE(replaceFile(file.path(), version(kBase), start - 100000));
  const QueltaStartArgs args{file.path().c_str(), "IIS"};
  ASSERT_EQ(queltaInit(&args), 0);

  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&bad, t, start] {
      for (int i = 0; i < kRequests; ++i) {
        if (t % 2 == 0) {
          std::string uri = "/app/page" + std::to_string(i);
          RequestInfo info{};
          info.hostname = "h";
          info.logicalPort = 80;
          info.uri = uri.data();
          info.requestTime = start + 1000 + i;  // later than every Config's next stat time
          if (queltaShouldHandleRequest(&info) != 0) bad.fetch_add(1);
        } else {
          Config* c = queltaGetConfig();
          const int headers = c != nullptr ? configGetMaximumHeaders(c) : -1;
          if (headers < kBase || headers > kBase + kVersions) bad.fetch_add(1);
          queltaReleaseConfig(c);
        }
      }
    });
  }
  threads.emplace_back([&bad, &file, start] {
    for (int v = 1; v <= kVersions; ++v) {
      if (!replaceFile(file.path(), version(kBase + v), start - 100000 + v)) bad.fetch_add(1);
      if (queltaUpdateConfig() != 0) bad.fetch_add(1);
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  Config* last = queltaGetConfig();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(configGetMaximumHeaders(last), kBase + kVersions);
  queltaReleaseConfig(last);
  EXPECT_EQ(configLiveCount(), liveBefore + 1);
  queltaSetCurrentConfig(nullptr);
  EXPECT_EQ(configLiveCount(), liveBefore);
}

}  // namespace

namespace {

// Many threads notice the same change at once: exactly one of them parses the
// file, the others find the modification time already recorded.
TEST(ReloadConcurrency, ChangeNoticedByManyThreadsIsParsedOnce) {
  constexpr int kThreads = 8;
  const int64_t start = static_cast<int64_t>(time(nullptr));
  TempFile file;
  ASSERT_TRUE(replaceFile(file.path(), version(100), start - 2000));
  const QueltaStartArgs args{file.path().c_str(), "IIS"};
  ASSERT_EQ(queltaInit(&args), 0);
  ASSERT_TRUE(replaceFile(file.path(), version(200), start - 1000));

  LogCapture cap(LOG_DEBUG);
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      for (int spin = 0; ready.load() < kThreads && spin < 1000000; ++spin) std::this_thread::yield();
      if (queltaUpdateConfig() != 0) failed.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();

  int parsed = 0;
  int unchanged = 0;
  for (const CapturedLine& l : cap.lines()) {
    parsed += l.text == "qx_common: queltaUpdateConfig: Updated configuration";
    unchanged += l.text == "qx_common: queltaUpdateConfig: plug-in config not modified";
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(parsed, 1);
  EXPECT_EQ(unchanged, kThreads - 1);
  Config* current = queltaGetConfig();
  EXPECT_EQ(configGetMaximumHeaders(current), 200);
  queltaReleaseConfig(current);
}

}  // namespace
