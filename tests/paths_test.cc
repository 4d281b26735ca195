#include "platform/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
  EXPECT_EQ(pathDirectoryLength("/opt/odd\\name/x.so"), 14u);
  EXPECT_NE(kPathSeparators.find(kPathSeparator), std::string_view::npos);
}

}  // namespace
