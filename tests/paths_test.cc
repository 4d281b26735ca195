/*
 * Checks how a path is split after its directory part and how it is judged absolute. Both
 * functions take the platform's conventions as an argument, so the tables run Windows and POSIX
 * cases on either host. Two short tests then cover the defaults that apply when the argument is
 * left out.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The length includes the last separator, so a file name can be appended to the prefix directly:
// "/opt/quelta/lib/" is 16 characters. Without a separator it is 0. A backslash counts only if the
// given set holds it.
TEST(PathDirectoryLength, EndsAfterTheLastSeparatorOfTheGivenSet) {
  const std::string_view windows = "\\/";
  const std::string_view posix = "/";
  const struct {
    const char* path;
    std::string_view separators;
    size_t expected;
  } cases[] = {
      {"C:\\inetpub\\quelta\\iisQRVPlugin_http.dll", windows, 18},
      {"C:/inetpub/quelta\\iisQRVPlugin_http.dll", windows, 18},
      {"C:\\inetpub/quelta/iisQRVPlugin_http.dll", windows, 18},
      {"\\\\server\\share\\iisQRVPlugin_http.dll", windows, 15},
      {"iisQRVPlugin_http.dll", windows, 0},
      {"C:\\plugins\\", windows, 11},
      {"", windows, 0},
      {"/opt/quelta/lib/iisQRVPlugin_http.so", posix, 16},
      {"/iisQRVPlugin_http.so", posix, 1},
      {"/opt/odd\\name/iisQRVPlugin_http.so", posix, 14},
      {"odd\\name\\iisQRVPlugin_http.so", posix, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathDirectoryLength(c.path, c.separators), c.expected);
  }
}

// The module's own file name on this platform, as the filter looks for the
// location file beside it.
TEST(PathDirectoryLength, TakesThePlatformSeparatorsByDefault) {
  // Gives 14 under either platform's set, because the last separator is a slash and the backslash
  // comes before it.
  EXPECT_EQ(pathDirectoryLength("/opt/odd\\name/x.so"), 14u);
  EXPECT_NE(kPathSeparators.find(kPathSeparator), std::string_view::npos);
}

// Windows needs a drive letter, colon and separator, or two leading separators followed by a name;
// a third separator spoils it. POSIX needs only a leading slash.
TEST(PathIsAbsolute, FollowsTheRulesOfTheGivenPlatform) {
  const PathRules windows = PathRules::kWindows;
  const PathRules posix = PathRules::kPosix;
  const struct {
    const char* path;
    PathRules rules;
    bool absolute;
  } cases[] = {
      {"C:\\Program Files\\arm\\libarm4.dll", windows, true},
      {"c:/arm/libarm4.dll", windows, true},
      {"Z:\\", windows, true},
      {"\\\\server\\share\\libarm4.dll", windows, true},
      {"//server/share/libarm4.dll", windows, true},
      {"C:libarm4.dll", windows, false},  // the drive's current directory
      {"C:", windows, false},
      {"\\arm\\libarm4.dll", windows, false},  // the current drive's root
      {"/arm/libarm4.dll", windows, false},
      {"\\\\\\server\\share", windows, false},
      {"\\\\", windows, false},
      {"1:\\arm\\libarm4.dll", windows, false},
      {"arm\\libarm4.dll", windows, false},
      {"", windows, false},
      {"/opt/arm/lib/libarm4.so", posix, true},
      {"/", posix, true},
      {"opt/arm/libarm4.so", posix, false},
      {"C:\\arm\\libarm4.dll", posix, false},
      {"\\\\server\\share\\libarm4.so", posix, false},
      {"", posix, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathIsAbsolute(c.path, c.rules), c.absolute);
  }
}

TEST(PathIsAbsolute, TakesThePlatformRulesByDefault) {
  // Compared with the platform constant instead of a fixed result, so the same lines hold on both
  // platforms.
  EXPECT_EQ(pathIsAbsolute("C:\\arm\\libarm4.dll"), kPathRules == PathRules::kWindows);
  EXPECT_EQ(pathIsAbsolute("/opt/arm/lib/libarm4.so"), kPathRules == PathRules::kPosix);
}

}  // namespace
