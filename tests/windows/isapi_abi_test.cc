#include <gtest/gtest.h>

#include "windows/isapi_abi.h"

namespace {

// A record laid out differently from the web server's, or a code with
// another value, breaks the DLL only when a real web server loads it; here
// it fails the build's tests instead.
TEST(IsapiAbi, EveryRecordFieldAndCodeIsTheSystems) {
  size_t ours = 0, system = 0;
  const IsapiAbiEntry* a = ourIsapiAbi(&ours);
  const IsapiAbiEntry* b = systemIsapiAbi(&system);
  ASSERT_EQ(ours, system);
  ASSERT_GT(ours, 100u);
  for (size_t i = 0; i < ours; ++i) {
    ASSERT_STREQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].value, b[i].value) << a[i].name;
    EXPECT_EQ(a[i].size, b[i].size) << a[i].name;
  }
}

}  // namespace
