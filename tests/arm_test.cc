// ARM: the correlator text, the status mapping, the agent binding (where it
// is looked for, what a missing call does) and a transaction through the
// agent stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/request.h"
#include "foundation/log.h"
#include "metrics/arm.h"
#include "metrics/arm_correlator.h"
#include "metrics/arm_library.h"
#include "support/log_capture.h"

namespace {

// Each byte becomes two upper-case digits, high half first: 0xab gives "AB". Six bytes need 12
// digits and the terminator, 13 characters in all, so a buffer of 12 is refused rather than filled
// without its end.
TEST(ArmCorrelator, TextOut) {
  const uint8_t bytes[] = {0x00, 0x14, 0xab, 0x0f, 0xf0, 0x9c};
  char text[2 * sizeof bytes + 1];
  ASSERT_EQ(armStringifyCorrelator(bytes, sizeof bytes, text, sizeof text), 1);
  EXPECT_STREQ(text, "0014AB0FF09C");
  EXPECT_EQ(armStringifyCorrelator(bytes, sizeof bytes, text, sizeof text - 1), 0);  // no room for the end

  // One byte more than the maximum, so the same array serves the largest accepted length and the
  // first refused one.
  static uint8_t big[kArmCorrelatorMax + 1];
  static char out[2 * sizeof big + 1];
  EXPECT_EQ(armStringifyCorrelator(big, kArmCorrelatorMax, out, sizeof out), 1);
  EXPECT_EQ(std::strlen(out), 2u * kArmCorrelatorMax);
  LogCapture cap(LOG_ERROR);
  EXPECT_EQ(armStringifyCorrelator(big, kArmCorrelatorMax + 1, out, sizeof out), 0);
  EXPECT_TRUE(cap.contains("qx_arm: _stringifyCorrelator: 10: Correlator length > ARM_CORR_MAX_LENGTH: : 513"));
}

// The 1025-character text is both odd and too large, and the expected message shows that size is
// checked before parity. The texts refused for their characters have an even length, so that they
// get as far as the digit check.
TEST(ArmCorrelator, TextIn) {
  struct Case {
    std::string text;
    int length;           // -1: refused
    const char* message;  // in the ERROR of a refusal
  } cases[] = {
      {"0014ab0FF09c", 6, nullptr},
      {"", 0, nullptr},
      {"ABC", -1, "Odd length correlator"},
      {std::string(1024, 'a'), 512, nullptr},   // 512 bytes: the most
      {std::string(1026, 'a'), -1, "Incoming Correlator too large"},  // 513 bytes
      {std::string(1025, 'a'), -1, "Incoming Correlator too large"},
      {"00G1", -1, "not hexadecimal"},
      {"0x12", -1, "not hexadecimal"},
      {std::string("00\r\n", 4), -1, "not hexadecimal"},
      {std::string("\xff\xfe", 2), -1, "not hexadecimal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16) + " (" + std::to_string(c.text.size()) + ")");
    uint8_t bytes[kArmCorrelatorMax];
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(armDeStringifyCorrelator(c.text.c_str(), bytes), c.length);
    if (c.message != nullptr) {
      EXPECT_TRUE(cap.contains(c.message));
    } else {
      // An accepted text, the empty one included, must log nothing at ERROR level.
      EXPECT_TRUE(cap.lines().empty());
    }
  }
  uint8_t bytes[kArmCorrelatorMax];
  ASSERT_EQ(armDeStringifyCorrelator("0014ab0FF09c", bytes), 6);
  const uint8_t expected[] = {0x00, 0x14, 0xab, 0x0f, 0xf0, 0x9c};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
}

// The values sit on the edges of the classes: 399 is still good, 400 to 499 failed, 500 and above
// aborted. A number that is no HTTP status, such as 3, is unknown.
TEST(ArmStatus, FromHttpStatus) {
  struct Case {
    int http;
    int arm;
  } cases[] = {{3, ARM_STATUS_UNKNOWN}, {200, ARM_STATUS_GOOD},    {399, ARM_STATUS_GOOD},
               {400, ARM_STATUS_FAILED}, {404, ARM_STATUS_FAILED}, {499, ARM_STATUS_FAILED},
               {500, ARM_STATUS_ABORTED}, {503, ARM_STATUS_ABORTED}};
  for (const Case& c : cases) EXPECT_EQ(armStatusFor(c.http), c.arm) << c.http;
}

// A process binds the agent once: the tests of the binding need a process in
// which nothing was bound yet, which ctest gives each test. Run together in
// one process, the later ones are skipped.
class ArmBinding : public ::testing::Test {
 protected:
  // Saves the working directory and PATH, which the tests below change for the whole process.
  void SetUp() override {
    char pattern[] = "/tmp/qx_arm_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    const char* path = getenv("PATH");
    // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
    oldPath_ = path != nullptr ? path : "";
  }
  // Leaves the temporary directory before removing it, so the process does not stay in a directory
  // that is gone.
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    ASSERT_EQ(chdir(cwd_), 0);
    std::filesystem::remove_all(dir_);
    unsetenv("QUELTA_ARM4_LOG");
  }
  std::string dir_;
  std::string oldPath_;
  char cwd_[PATH_MAX];
};

TEST_F(ArmBinding, NeverFromTheWorkingDirectoryOrARelativePathEntry) {
  if (armLibraryGet() != nullptr) GTEST_SKIP() << "an agent is bound in this process already";
  // The library is placed where a relative lookup would find it, since the test then changes into
  // that directory. A null result below therefore means that the entry was not used, not that no
  // library was there.
  ASSERT_EQ(symlink(ARM4_PATH, (dir_ + "/libarm4.so").c_str()), 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(armLibrarySetPath("libarm4.so"), 0);  // a configured path must be absolute
  for (const char* path : {".", "", "./", "::", ".:/nonexistent"}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(armLibraryLoad(), nullptr);
    EXPECT_TRUE(cap.has(LOG_ERROR, "lib_arm: loadArmLibrary: Failed to load arm library"));
  }
  // The absolute entry finds the same library, after a directory that does not exist has been
  // passed over.
  setenv("PATH", ("/nonexistent:" + dir_).c_str(), 1);
  EXPECT_NE(armLibraryLoad(), nullptr);
}

// A library that lacks one of the calls is refused as a whole, with a single error that names the
// call. The refusal does not last: after a path to a complete library is set, loading succeeds in
// the same process.
TEST_F(ArmBinding, AMissingCallRefusesTheLibrary) {
  if (armLibraryGet() != nullptr) GTEST_SKIP() << "an agent is bound in this process already";
  ASSERT_EQ(armLibrarySetPath(ARM4_NOFLAGS_PATH), 1);
  LogCapture cap(LOG_ERROR);
  EXPECT_EQ(armLibraryLoad(), nullptr);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_arm: loadArmLibrary: r_arm_get_correlator_flags  function undefined"));
  EXPECT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(armLibraryGet(), nullptr);
  ASSERT_EQ(armLibrarySetPath(ARM4_PATH), 1);
  EXPECT_NE(armLibraryLoad(), nullptr);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ArmBinding, TransactionWithAndWithoutAValidParent) {
  const std::string log = dir_ + "/arm.jsonl";
  setenv("QUELTA_ARM4_LOG", log.c_str(), 1);
  ASSERT_EQ(armLibrarySetPath(ARM4_PATH), 1);
  ASSERT_NE(armLibraryLoad(), nullptr);
  ArmApplication* app = armGetApplication();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->initialized, 1);
  // The application is created on the first call and shared after that.
  EXPECT_EQ(armGetApplication(), app);  // created once

  RequestInfo info{};
  requestInfoInit(&info);
  info.hostname = "www.example.com";
  info.logicalPort = 8080;
  info.queryString = "a=1";
  info.extRequestInfo.remoteAddr = "127.0.0.1";

  struct Case {
    const char* parent;
    bool valid;
  } cases[] = {{nullptr, false},
               {"0014510100000000000000070000000000000003", true},
               {"0014510100000000", false},  // declares 20 bytes, carries 8
               {"0001", false},              // a length the agent refuses
               {"ABC", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent != nullptr ? c.parent : "none");
    // A parent that cannot be used does not stop the transaction: it starts all the same, with
    // parentValid 0. The first four digits give the length in bytes: 0014 is 20, so the valid
    // parent has 40 digits, while "0014510100000000" has only 16, or 8 bytes.
    ArmRequest* r = armStart(app, &info, c.parent);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->started, 1);
    EXPECT_EQ(r->parentValid, c.valid ? 1 : 0);
    EXPECT_EQ(std::strlen(r->correlator), 40u);  // the stand-in's 20 bytes
    EXPECT_EQ(std::string(r->correlator).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    armBlock(r);
    EXPECT_EQ(r->blocked, 1);
    armUnBlock(r);
    EXPECT_EQ(r->blocked, 0);
    armUnBlock(r);  // once only
    // Status 404 maps to ARM_STATUS_FAILED, which the log shows as "status":2; the count of stops
    // below looks for that text.
    armStop(r->startHandle, 404);
    free(r);
  }
  const std::string text = readAll(log);
  EXPECT_NE(text.find("\"context\":[\"WWW.EXAMPLE.COM\",\"8080\",\"127.0.0.1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"parent\":\"0014510100000000000000070000000000000003\""), std::string::npos);
  size_t unblocks = 0, stops = 0;
  for (size_t at = 0; (at = text.find("unblock_transaction", at)) != std::string::npos; ++at) ++unblocks;
  for (size_t at = 0; (at = text.find("\"status\":2", at)) != std::string::npos; ++at) ++stops;
  // Each of the five transactions called armUnBlock twice, and the second call must not reach the
  // agent: 5 lines, not 10.
  EXPECT_EQ(unblocks, 5u);
  EXPECT_EQ(stops, 5u);
  EXPECT_NE(text.find("\"name\":\"ORQ Webserving Plugin\",\"identity_name\":\"PluginType\",\"identity_value\":\"Quelta\""),
            std::string::npos);
  EXPECT_NE(text.find("\"instance\":"), std::string::npos);
  // The process id is padded with zeros to ten digits, so 1234 appears as 0000001234.
  EXPECT_NE(text.find("/PID=" + std::string(10 - std::to_string(getpid()).size(), '0') + std::to_string(getpid())),
            std::string::npos);
}

}  // namespace
