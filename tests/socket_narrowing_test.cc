// Sockets carried through interfaces that hold them in an int, checked for
// both platforms' socket types whichever one this build has.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

TEST(SocketAsInt, OnlyValuesThatComeBackWholeFit) {
  const struct {
    uintptr_t handle;
    bool fits;
  } handles[] = {
      {0, true},
      {0x2a4, true},
      {0x7fffffff, true},
      {~uintptr_t{0}, true},  // the invalid socket, as -1
      {~uintptr_t{0} - 3, true},
      {0x80000000u, false},
      {uintptr_t{0x1} << 32 | 0x2a4, false},  // would arrive as socket 0x2a4
      {uintptr_t{0xffffffff}, false},
  };
  for (const auto& c : handles) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(sockFitsInt(c.handle), c.fits);
    if (c.fits) {
      EXPECT_EQ(sockFromInt<uintptr_t>(static_cast<int>(c.handle)), c.handle);
    }
  }
  for (const int fd : {0, 7, INT_MAX, -1}) {
    SCOPED_TRACE(fd);
    EXPECT_TRUE(sockFitsInt(fd));
    EXPECT_EQ(sockFromInt<int>(fd), fd);
  }
}

TEST(SocketAsInt, MinusOneIsTheInvalidSocket) {
  EXPECT_EQ(sockFromInt(-1), kInvalidSocket);
  EXPECT_EQ(sockFromInt<uintptr_t>(-1), ~uintptr_t{0});
  EXPECT_TRUE(sockFitsInt(kInvalidSocket));
}

}  // namespace
