/*
 * Checks how the hostname given to a Tproxy becomes a stored host and a set of addresses that may
 * be matched later. The tests create a Tproxy, call tproxySetHostname one or more times, then
 * compare the return code, the getters and the captured log. Literal addresses are given in
 * bracketed and bare form, while a name with several records is resolved through a FakeHosts
 * table. A LogCapture is set up before the call whose lines it has to see.
 */
#include "config/trusted_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/socket.h"
#include "support/fake_hosts.h"
#include "support/log_capture.h"

namespace {

// Sends the release through tproxyDestroy, so a Tproxy is freed even when a failed ASSERT returns
// early from a test.
struct TproxyDeleter {
  void operator()(Tproxy* t) const { tproxyDestroy(t); }
};
using TproxyPtr = std::unique_ptr<Tproxy, TproxyDeleter>;

TEST(TrustedProxy, LiteralAddressesKeepTheirNumericText) {
  const struct {
    const char* name;
    const char* hostname;
    const char* address;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"[::1]", "::1", "::1"},
      {"::1", "::1", "::1"},
      {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
  };
  for (const auto& c : cases) {
    LogCapture cap(LOG_DEBUG);
    TproxyPtr t(tproxyCreate());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tproxySetHostname(t.get(), c.name), 1) << c.name;
    EXPECT_STREQ(tproxyGetHostname(t.get()), c.hostname);
    EXPECT_STREQ(tproxyGetAddress(t.get()), c.address);
    // The log shows the name as it was typed, the getters show it without brackets: "[::1]" is
    // logged as "[[::1]] | [::1]".
    EXPECT_TRUE(cap.has(LOG_DEBUG, std::string("qx_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [") +
                                       c.name + "] | [" + c.address + "]"));
  }
}

TEST(TrustedProxy, SettingAgainReplacesHostAndAddress) {
  TproxyPtr t(tproxyCreate());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tproxySetHostname(t.get(), "127.0.0.1"), 1);
  ASSERT_EQ(tproxySetHostname(t.get(), "[::1]"), 1);
  EXPECT_STREQ(tproxyGetHostname(t.get()), "::1");
  EXPECT_STREQ(tproxyGetAddress(t.get()), "::1");
}

// A proxy known by a name with several address records may connect from any
// of them; each address is kept once, however often the resolver lists it.
TEST(TrustedProxy, EveryAddressOfANameIsTrusted) {
  FakeHosts hosts({{"proxies.test", {"192.0.2.10", "::1", "192.0.2.10", "127.0.0.1"}}});
  SockAddress* probe = nullptr;
  // Asks the resolver directly first, so a host table that is not in effect fails here and not in
  // the Tproxy checks. The probe list is the test's own and goes back through sockFreeAddresses.
  ASSERT_EQ(sockResolve("proxies.test", nullptr, &probe), 0);
  sockFreeAddresses(probe);
  LogCapture cap(LOG_DEBUG);
  TproxyPtr t(tproxyCreate());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tproxySetHostname(t.get(), "proxies.test"), 1);
  EXPECT_STREQ(tproxyGetHostname(t.get()), "proxies.test");
  EXPECT_STREQ(tproxyGetAddress(t.get()), "192.0.2.10");
  EXPECT_EQ(t->addressCount, 3);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [proxies.test] | "
                                 "[192.0.2.10, ::1, 127.0.0.1]"));
  const struct {
    const char* address;
    int trusted;
  } cases[] = {{"192.0.2.10", 1}, {"::1", 1}, {"127.0.0.1", 1}, {"192.0.2.11", 0}, {"127.0.0.10", 0}, {"", 0},
               {nullptr, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(tproxyHasAddress(t.get(), c.address), c.trusted) << (c.address != nullptr ? c.address : "(null)");

  // Setting another name forgets every address of the first.
  ASSERT_EQ(tproxySetHostname(t.get(), "127.0.0.1"), 1);
  EXPECT_EQ(tproxyHasAddress(t.get(), "192.0.2.10"), 0);
  EXPECT_EQ(tproxyHasAddress(t.get(), "::1"), 0);
  EXPECT_EQ(tproxyHasAddress(t.get(), "127.0.0.1"), 1);
}

TEST(TrustedProxy, UnclosedBracketIsRefused) {
  LogCapture cap(LOG_ERROR);
  TproxyPtr t(tproxyCreate());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tproxySetHostname(t.get(), "[::1"), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_trusted_proxy: tproxySetHostname: invalid IPv6 format |[::1|"));
  EXPECT_EQ(tproxyGetHostname(t.get()), nullptr);
  EXPECT_EQ(tproxyGetAddress(t.get()), nullptr);
}

TEST(TrustedProxy, UnresolvableNameKeepsTheHostButNoAddress) {
  LogCapture cap(LOG_ERROR);
  const char* name = "no-such-proxy.invalid";
  SockAddress* probe = nullptr;
  // The error number depends on the resolver, so it is taken from the same lookup and placed in
  // the expected log line.
  const int code = sockResolve(name, nullptr, &probe);
  ASSERT_NE(code, 0);
  TproxyPtr t(tproxyCreate());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tproxySetHostname(t.get(), "127.0.0.1"), 1);
  EXPECT_EQ(tproxySetHostname(t.get(), name), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_trusted_proxy: tproxySetHostname: Failed to resolve address [no-such-proxy.invalid], "
                                 "error " +
                                     std::to_string(code)));
  EXPECT_STREQ(tproxyGetHostname(t.get()), name);
  EXPECT_EQ(tproxyGetAddress(t.get()), nullptr);
  EXPECT_EQ(tproxyHasAddress(t.get(), "127.0.0.1"), 0);
}

TEST(TrustedProxy, NullNameIsRefusedAtDebug) {
  LogCapture cap(LOG_DEBUG);
  TproxyPtr t(tproxyCreate());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tproxySetHostname(t.get(), nullptr), 0);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_trusted_proxy: tproxySetHostname: hostname is NULL"));
  EXPECT_EQ(tproxyGetHostname(t.get()), nullptr);
}

}  // namespace
