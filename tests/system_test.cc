/*
 * Checks the host name, kernel version and environment wrappers against what gethostname, uname
 * and a variable set by the test itself report.
 */
#include "platform/system.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(System, ComputerNameIsTheHostName) {
  char expected[256] = {};
  // One byte is held back so that expected stays terminated even when the name fills the rest.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  char name[256];
  ASSERT_EQ(osComputerName(name, sizeof name), 1);
  EXPECT_STREQ(name, expected);
  char tiny[1];
  EXPECT_EQ(osComputerName(tiny, sizeof tiny), 0);
}

TEST(System, VersionComesFromTheKernelRelease) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  OsVersion v{};
  ASSERT_EQ(osGetVersion(&v), 1);
  const std::string release = u.release;
  EXPECT_EQ(release.rfind(std::to_string(v.major) + "." + std::to_string(v.minor), 0), 0u) << release;
  EXPECT_EQ(v.build, 0);
  EXPECT_STREQ(v.text, u.version);
}

TEST(System, EnvironmentFollowsTheBufferSizeProtocol) {
  ASSERT_EQ(osSetEnv("QX_SYSTEM_TEST", "value"), 1);
  char buf[16];
  // A value that fits returns its length without the terminator, so 5 here cannot be confused with
  // the 6 returned for the five-byte buffer below.
  EXPECT_EQ(osGetEnv("QX_SYSTEM_TEST", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "value");
  char small[5];
  EXPECT_EQ(osGetEnv("QX_SYSTEM_TEST", small, sizeof small), 6);  // size needed, terminator included
  ASSERT_EQ(osSetEnv("QX_SYSTEM_TEST", nullptr), 1);
  EXPECT_EQ(osGetEnv("QX_SYSTEM_TEST", buf, sizeof buf), 0);
  EXPECT_EQ(osSetEnv("", "x"), 0);
}

}  // namespace
