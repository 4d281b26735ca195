/*
 * Drives the WLM binding from three sides: loading and starting a library, the log callback it is
 * handed, and the cache of Transports looked up by server entry. The binding tests write a script,
 * copy the scripted library under a name of their own and call wlmInit, then read the captured log
 * and the library's own start counter. Bound libraries and cached Transports outlive a test within
 * the process, hence the fresh file names and the counts compared with one taken beforehand.
 */
#include "wlm/wlm.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/transport.h"
#include "platform/loader.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "wlm/wlm_transports.h"

namespace {

// The scripted library reads its answers from the file QX_WLM_SCRIPT names.
class WlmBinding : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QX_WLM_SCRIPT", script_.c_str(), 1); }
  void TearDown() override { unsetenv("QX_WLM_SCRIPT"); }
  void play(const std::string& text) { dir_.write("script", text); }
  // A copy of the scripted library under a new name: a library this process
  // has not bound yet.
  std::string freshCopy(const std::string& name) {
    const std::string path = dir_.file(name);
    std::filesystem::copy_file(WLM_SCRIPTED_PATH, path);
    return path;
  }
  // Loads the same path again to reach the image wlmInit bound, whose counter then tells how often
  // it was started. Gives -1 when the counter function cannot be bound, which no expected count
  // equals.
  static int initCalls(const std::string& path) {
    LoadedLibrary* handle = loaderLoad(path.c_str());
    auto calls = reinterpret_cast<int (*)()>(loaderBind(handle, "wlmScriptedInitCalls"));
    return calls != nullptr ? calls() : -1;
  }
  // Must stay declared before script_, whose initializer calls dir_.file().
  ScratchDir dir_;
  std::string script_ = dir_.file("script");
};

TEST_F(WlmBinding, ALibraryFileIsBoundAndStartedOnceWhateverItIsNamedBy) {
  play("init 0\nhello 42\n");
  const std::string path = freshCopy("qxwlmonce.so");
  LogCapture cap(LOG_DEBUG);
  WlmLibrary* first = nullptr;
  ASSERT_EQ(wlmInit(path.c_str(), "/etc/first.xml", &first), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_wlm: loadWLMLibrary: HelloWorld returns 42"));
  // A trace line shows up although the capture is at LOG_DEBUG: the callback drops only
  // QPL_LOG_TRACE calls below LOG_TRACE, as WlmLog checks.
  EXPECT_TRUE(cap.has(LOG_TRACE, "wlm_scripted: init with /etc/first.xml gives 0"));

  // Named again, by a ".dll" name found on PATH: the same library, not
  // started a second time while requests of the first Config may use it.
  const char* oldPath = getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  setenv("PATH", dir_.path().c_str(), 1);
  WlmLibrary* again = nullptr;
  EXPECT_EQ(wlmInit("qxwlmonce.dll", "/etc/second.xml", &again), 0);
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(again, first);
  // Still 1 after two wlmInit calls, so the second configuration path started nothing.
  EXPECT_EQ(initCalls(path), 1);
  EXPECT_STREQ(wlmLibraryGetName(first), path.c_str());

  // The same bytes in another file count as another library: identity goes by file, not by
  // content.
  WlmLibrary* other = nullptr;
  ASSERT_EQ(wlmInit(freshCopy("qxwlmother.so").c_str(), "/etc/first.xml", &other), 0);
  EXPECT_NE(other, first);
}

TEST_F(WlmBinding, LibrariesThatCannotBeUsedFailWithTheirReason) {
  play("");
  struct Case {
    const char* library;
    const char* line;
  } cases[] = {
      {"/nonexistent/qxwlm.so", "qx_wlm: loadWLMLibrary: Failed to load wlm library"},
      {"qx-no-such-wlm.dll", "qx_wlm: loadWLMLibrary: Failed to load wlm library"},
      {"lib/qxwlm.so", "qx_wlm: loadWLMLibrary: Failed to load wlm library"},
      {WLM_SCRIPTED_NOHELLO_PATH, "qx_wlm: loadWLMLibrary: Failed to resolve the wlm library functions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    LogCapture cap(LOG_ERROR);
    // Starts as a non-null pointer that is never dereferenced, so the null check below proves that
    // wlmInit itself clears the result on failure.
    WlmLibrary* library = reinterpret_cast<WlmLibrary*>(&cap);
    // 5 means the library could not be loaded or its functions not resolved; a library that loads
    // but fails to start gives 4.
    EXPECT_EQ(wlmInit(c.library, "cfg.xml", &library), 5);
    EXPECT_EQ(library, nullptr);
    EXPECT_TRUE(cap.has(LOG_ERROR, c.line));
    EXPECT_TRUE(cap.has(LOG_ERROR, "qx_wlm: wlmInit: Failed to load the wlm library"));
  }
}

TEST_F(WlmBinding, AFailedStartIsReportedAndTriedAgainAtTheNextLoad) {
  const std::string path = freshCopy("qxwlmstart.so");
  play("init 3\n");
  {
    LogCapture cap(LOG_ERROR);
    WlmLibrary* library = nullptr;
    EXPECT_EQ(wlmInit(path.c_str(), "cfg.xml", &library), 4);
    EXPECT_EQ(library, nullptr);
    EXPECT_TRUE(cap.has(LOG_ERROR, "qx_wlm: wlmInit: Failed to initialize the wlm library rc = 3"));
  }
  // The script is rewritten under the same path, so the second wlmInit gets a different answer
  // from the same library file. The counter then reads 2, one for the failed start and one for the
  // good one.
  play("init 0\n");
  WlmLibrary* library = nullptr;
  EXPECT_EQ(wlmInit(path.c_str(), "cfg.xml", &library), 0);
  EXPECT_NE(library, nullptr);
  EXPECT_EQ(initCalls(path), 2);
}

// For example, call level 5 gets through a logger at LOG_ERROR, while QPL_LOG_TRACE is dropped
// even at LOG_DEBUG.
TEST(WlmLog, LevelOneLinesNeedTraceAndEveryOtherLevelIsWrittenAsTrace) {
  struct Case {
    int loggerLevel;
    int32_t callLevel;
    bool written;
  } cases[] = {{LOG_ERROR, QPL_LOG_TRACE, false}, {LOG_DEBUG, QPL_LOG_TRACE, false}, {LOG_TRACE, QPL_LOG_TRACE, true},
               {LOG_ERROR, QPL_LOG_INFO, true},   {LOG_ERROR, 5, true},               {LOG_PLUGIN, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "logger " << c.loggerLevel << ", call " << c.callLevel);
    LogCapture cap(c.loggerLevel);
    wlmLogCallback(c.callLevel, "lib: %s %d", "value", 7);
    EXPECT_EQ(cap.has(LOG_TRACE, "lib: value 7"), c.written);
    // Rules out a second copy of the line at another level.
    EXPECT_EQ(cap.lines().size(), c.written ? 1u : 0u);
  }
}

// Zeroes the fields it does not set; snprintf cuts an overlong host to fit and still terminates
// it.
QplServerEntry entry(const char* host, int port, int protocol) {
  QplServerEntry e{};
  snprintf(e.host, sizeof e.host, "%s", host);
  e.port = port;
  e.protocol = protocol;
  return e;
}

TEST(WlmTransports, OneTransportPerHostInAnyCasePortAndProtocol) {
  LogCapture cap(LOG_ERROR);
  const int before = wlmCachedTransportCount();
  const QplServerEntry lower = entry("localhost", 41001, QPL_PROTOCOL_HTTP);
  const QplServerEntry upper = entry("LocalHost", 41001, QPL_PROTOCOL_HTTP);
  const QplServerEntry otherPort = entry("localhost", 41002, QPL_PROTOCOL_HTTP);
  Transport* t = wlmFindTransport(&lower, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(transportGetProtocol(t), "http");
  EXPECT_EQ(transportGetPort(t), 41001);
  EXPECT_NE(transportGetAddresses(t), nullptr);
  EXPECT_EQ(wlmFindTransport(&upper, nullptr), t);
  Transport* t2 = wlmFindTransport(&otherPort, nullptr);
  ASSERT_NE(t2, nullptr);
  EXPECT_NE(t2, t);
  // Three lookups, two keys: ports 41001 and 41002 each add one and the upper-case spelling adds
  // none. This holds only while no earlier test in the process has cached either port.
  EXPECT_EQ(wlmCachedTransportCount(), before + 2);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(WlmTransports, EntriesThatCannotBeReachedSafelyAreRefusedAndNotCached) {
  struct Case {
    QplServerEntry entry;
    WlmTlsSettings tls;
    const char* line;
  } cases[] = {
      {entry("no-such-host.invalid", 80, QPL_PROTOCOL_HTTP), {}, "qx_wlm: wlmFindTransport: Failed to resolve "
                                                                  "no-such-host.invalid:80"},
      // Not the HTTP Transport of the same host and port, and no plain one
      // either: without TLS the entry is not used.
      {entry("localhost", 41001, QPL_PROTOCOL_HTTPS), {}, "qx_wlm: wlmFindTransport: HTTPS server localhost:41001 "
                                                          "refused"},
      {entry("localhost", 41001, QPL_PROTOCOL_HTTPS), {"/nonexistent/keyring.p12", "/nonexistent/keyring.sth", nullptr},
       "qx_wlm: wlmFindTransport: HTTPS server localhost:41001 refused"},
  };
  // Caches the plain Transport first, so that an HTTPS lookup ignoring the protocol would find it
  // and fail the test.
  const QplServerEntry plain = entry("localhost", 41001, QPL_PROTOCOL_HTTP);
  ASSERT_NE(wlmFindTransport(&plain, nullptr), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.host);
    // A new capture for each case keeps one refusal's line from satisfying the next, since both
    // HTTPS cases expect similar text.
    LogCapture cap(LOG_ERROR);
    const int before = wlmCachedTransportCount();
    EXPECT_EQ(wlmFindTransport(&c.entry, &c.tls), nullptr);
    EXPECT_EQ(wlmCachedTransportCount(), before);
    EXPECT_TRUE(cap.contains(c.line));
  }
}

}  // namespace
