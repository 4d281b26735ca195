/*
 * Checks that reqMetricsGetIP reports the address the system's resolver puts first for this host's
 * name. The expected text is worked out separately, and the test is skipped when the name does not
 * resolve.
 */
#include "metrics/machine_address.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/address_text.h"

namespace {

// The first numeric address the system's resolver gives for this machine's
// name, or "" when it has none.
std::string firstAddressOfThisMachine() {
  char host[256] = {};
  // One byte less than the buffer, so a cut name still ends in a zero.
  if (gethostname(host, sizeof host - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return "";
  char text[1025] = {};
  const int rc = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  // Freed only after getnameinfo has read the address, and before either return.
  freeaddrinfo(found);
  return rc == 0 ? text : "";
}

TEST(MachineAddress, IsTheFirstNumericAddressOfTheComputerName) {
  const std::string expected = firstAddressOfThisMachine();
  if (expected.empty()) GTEST_SKIP() << "this machine's name does not resolve";
  char* ip = reqMetricsGetIP();
  ASSERT_NE(ip, nullptr);
  // Copied so that the buffer is freed even if a check fails.
  const std::string got = ip;
  std::free(ip);
  EXPECT_EQ(got, expected);
  unsigned char address[16];
  EXPECT_NE(addressParseNumeric(got.data(), got.size(), address), 0) << got;
}

}  // namespace
