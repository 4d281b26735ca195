/*
 * Checks a thin layer over the operating system: bounded formatting that reports truncation
 * through its size argument, the error number that means running out of handles, and a mutex
 * shared by several threads.
 */
#include "foundation/os.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(OsSnprintf, ReportsTruncationTheWindowsWay) {
  const struct {
    int capacity;
    const char* text;
    int size;   // *size on return
    int truncated;
    const char* kept;
  } cases[] = {
      {8, "abcdefgh", -1, 1, "abcdefg"},
      {8, "abcdefg", 7, 0, "abcdefg"},
      {8, "", 0, 0, ""},
      {9, "abcdefgh", 8, 0, "abcdefgh"},
      {1, "a", -1, 1, ""},
  };
  for (const auto& c : cases) {
    char buffer[16];
    std::memset(buffer, 'X', sizeof buffer);
    // Goes in as the capacity and comes back as the length without the terminator, or -1 when the
    // text was cut: "abcdefgh" needs 9 bytes, so capacity 8 keeps seven characters and gives -1.
    int size = c.capacity;
    EXPECT_EQ(osSnprintf(buffer, &size, "%s", c.text), c.truncated) << c.text << " in " << c.capacity;
    EXPECT_EQ(size, c.size) << c.text << " in " << c.capacity;
    EXPECT_STREQ(buffer, c.kept);
    EXPECT_EQ(buffer[c.capacity], 'X');  // nothing past the buffer
  }
}

TEST(OsSnprintf, FormatsArgumentsAndRefusesAnEmptyBuffer) {
  char buffer[32];
  int size = sizeof buffer;
  EXPECT_EQ(osSnprintf(buffer, &size, "%s:%d", "host", 8080), 0);
  EXPECT_STREQ(buffer, "host:8080");
  EXPECT_EQ(size, 9);

  char untouched = 'X';
  // With capacity 0 there is no room even for the terminator, so the byte must stay as it was.
  size = 0;
  EXPECT_EQ(osSnprintf(&untouched, &size, "%s", "a"), 1);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(untouched, 'X');
}

TEST(OsErrors, OutOfHandlesIsExactly10024) {
  EXPECT_TRUE(isOutOfHandlesError(10024));
  EXPECT_FALSE(isOutOfHandlesError(10035));
  EXPECT_FALSE(isOutOfHandlesError(24));  // EMFILE is mapped before it gets here
  EXPECT_FALSE(isOutOfHandlesError(0));
}

TEST(Mutex, SerialisesIncrementsFromSeveralThreads) {
  Mutex* m = mutexCreate();
  ASSERT_NE(m, nullptr);
  // A plain long: without the lock, increments could be lost and the total fall short of 4 * 20000
  // = 80000.
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        MutexHold hold(m);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);

  mutexLock(m);  // released by the holder and by plain unlock alike
  mutexUnlock(m);
  mutexDestroy(m);
}

}  // namespace
