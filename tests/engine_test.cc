/*
 * Starts the engine on a scratch configuration file and follows that file through change checks,
 * reloads, failures and release. The tests share one pattern: write the file with a chosen
 * modification time, start, pin the current Config with queltaGetConfig, change the file, then
 * check or update and compare Config pointers, status codes and captured log lines. A pinned
 * Config has to be given back with queltaReleaseConfig, because a replaced one lives until its
 * last holder lets go. The tests at the end read the IIS error page directory from a substitute
 * registry and need no engine start.
 */
#include "engine/engine.h"
#include "esi/esi_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/request.h"
#include "engine/lifecycle.h"
#include "platform/system.h"
#include "support/file_times.h"
#include "support/log_capture.h"
#include "support/plugin_registry.h"
#include "support/scratch_dir.h"
#include "support/temp_file.h"

namespace {

// Builds the smallest file these tests load, a Config element with attributes and no children, so
// that a test varies one setting at a time.
std::string configText(const std::string& attributes) { return "<Config " + attributes + "></Config>\n"; }

// Position of the first line at `level` equal to `text`, or -1.
int indexOf(const LogCapture& cap, int level, const std::string& text) {
  const std::vector<CapturedLine>& lines = cap.lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].level == level && lines[i].text == text) return static_cast<int>(i);
  return -1;
}

// Adds the result of each comparison as 0 or 1. Matching the prefix suits messages that end in a
// varying path or time, and a count of 0 shows that a step was not reached.
int countPrefix(const LogCapture& cap, const std::string& prefix) {
  int n = 0;
  for (const CapturedLine& l : cap.lines()) n += l.text.rfind(prefix, 0) == 0;
  return n;
}

// The engine is process-wide: each test starts it on its own file and leaves
// no Config installed.
class Engine : public ::testing::Test {
 protected:
  void TearDown() override { queltaSetCurrentConfig(nullptr); }

  // Sets the modification time explicitly because the engine decides by it whether the file
  // changed; two real writes could fall within the same second. The ASSERT only leaves this
  // helper, so the calling test carries on after a failure here.
  void write(const std::string& xml, int64_t modTime) {
    file_.write(xml);
    ASSERT_TRUE(setModTime(file_.path(), modTime));
  }
  int init() {
    const QueltaStartArgs args{file_.path().c_str(), "IIS"};
    return queltaInit(&args);
  }
  // A request at `time` checked against the Config it pinned.
  int check(Config* config, int64_t time) {
    // Only the request time is filled in; the rest stays zero. The result is 1 when a changed file
    // was found and 0 when there is nothing to reload.
    RequestInfo info{};
    info.requestTime = time;
    return queltaCheckConfig(&info, config);
  }

  TempFile file_;
};

// The status tells the failures apart: 4 for missing arguments, a missing name or contents that do
// not load, and 3 for a file that cannot be examined. No Config is installed after any of them.
TEST_F(Engine, InitRefusesAMissingNameOrFile) {
  LogCapture cap(LOG_ERROR);
  EXPECT_EQ(queltaInit(nullptr), 4);
  const QueltaStartArgs noName{nullptr, "IIS"};
  EXPECT_EQ(queltaInit(&noName), 4);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaInit: no configuration filename specified"));

  const QueltaStartArgs missing{"/no/such/plugin-cfg.xml", "IIS"};
  EXPECT_EQ(queltaInit(&missing), 3);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaUpdateConfig: Failed to stat plugin config file: /no/such/plugin-cfg.xml"));
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaInit: Failed to load the config file"));
  EXPECT_EQ(queltaGetConfig(), nullptr);

  // The file exists and is well-formed XML, but its Route names a group that is not defined, so
  // the load fails after the stat succeeded. The banner must be absent too, since it belongs to a
  // successful start.
  write("<Config><Route UriGroup=\"missing\"/></Config>", 1000);
  EXPECT_EQ(init(), 4);
  EXPECT_EQ(queltaGetConfig(), nullptr);
  EXPECT_EQ(indexOf(cap, LOG_PLUGIN, "Plugins loaded."), -1);
}

TEST_F(Engine, InitLoadsTheFileAndWritesTheBanner) {
  // An unusual value such as 123 shows that the installed Config came from this file.
  write(configText("HTTPMaxHeaders=\"123\""), 1000);
  LogCapture cap(LOG_ERROR);
  ASSERT_EQ(init(), 0);
  Config* c = queltaGetConfig();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(configGetMaximumHeaders(c), 123);
  queltaReleaseConfig(c);
  // ESI is on unless the configuration switches it off.
  EXPECT_EQ(queltaGetRequestHandler(), &esiHandleRequest);

  // The banner is found by its first line and then compared as nine consecutive lines. The size
  // check comes first because the loop below indexes up to first + 8.
  const int first = indexOf(cap, LOG_PLUGIN, "Plugins loaded.");
  ASSERT_GE(first, 0);
  const std::vector<CapturedLine>& lines = cap.lines();
  ASSERT_GE(lines.size(), static_cast<size_t>(first + 9));
  // Host name and system version are asked of the same platform functions, so that the expected
  // text holds on whatever machine runs the test.
  char host[256];
  ASSERT_TRUE(osComputerName(host, sizeof host));
  OsVersion os{};
  ASSERT_TRUE(osGetVersion(&os));
  const std::string expected[] = {
      "Plugins loaded.",
      "--------------------System Information-----------------------",
      "Bld version: 1.0.0",
      std::string("Bld date: ") + __DATE__ + ", ",
      "Webserver: IIS",
      "OS : Linux 64 bit ",
      std::string("Hostname = ") + host,
      "OS version " + std::to_string(os.major) + "." + std::to_string(os.minor) + ", build 0, '" + os.text + "'",
      "--------------------------------------------------------------",
  };
  for (int i = 0; i < 9; ++i) {
    const CapturedLine& line = lines[static_cast<size_t>(first + i)];
    EXPECT_EQ(line.level, LOG_PLUGIN);
    if (i == 3) {
      EXPECT_EQ(line.text.rfind(expected[i], 0), 0u) << line.text;  // the build time follows
    } else {
      EXPECT_EQ(line.text, expected[i]);
    }
  }
  // These check the table above rather than the engine: 20 + 17 + 23 + 1 makes 61 characters for
  // the title line, one fewer than the 62 of the closing rule.
  EXPECT_EQ(expected[1].size(), 20u + 17u + 23u + 1u);
  EXPECT_EQ(expected[8].size(), 62u);
}

TEST(EngineBanner, BuildVersionCarriesTheFixPack) {
  struct Case {
    const char* label;
    const char* text;
  } cases[] = {{"quelta-1.0.0", "1.0.0"}, {"cf051234", "1.0.0.5"}, {"wascf121234", "1.0.0.12"}, {nullptr, "1.0.0"}};
  for (const Case& k : cases) {
    char out[32];
    EXPECT_EQ(queltaFormatBuildVersion("1.0.0", k.label, out, sizeof out), 1);
    EXPECT_STREQ(out, k.text);
  }
  // Four bytes hold three characters and the terminator, so the text is cut to "1.0" and the
  // result is 0 instead of 1. The buffer is still a valid string.
  char small[4];
  EXPECT_EQ(queltaFormatBuildVersion("1.0.0", "x", small, sizeof small), 0);
  EXPECT_STREQ(small, "1.0");
}

TEST_F(Engine, ChangedFileIsReloadedAndTheOldConfigDiesWithItsLastHolder) {
  write(configText("RefreshInterval=\"10\" HTTPMaxHeaders=\"100\""), 1000000);
  ASSERT_EQ(init(), 0);
  // This reference is kept across the reload on purpose; it is what delays the destruction of the
  // old Config until the end of the test.
  Config* old = queltaGetConfig();
  ASSERT_NE(old, nullptr);
  write(configText("RefreshInterval=\"10\" HTTPMaxHeaders=\"200\""), 2000000);

  // Capturing starts after the start-up, so the messages counted below come from the checks and
  // the update alone.
  LogCapture cap(LOG_DEBUG);
  const int64_t next = configGetNextStatTime(old);
  EXPECT_EQ(check(old, next), 0);  // not later than the next stat time: the file is not examined
  EXPECT_EQ(countPrefix(cap, "qx_common: queltaCheckConfig: Latest config time is"), 0);
  EXPECT_EQ(check(old, next + 1), 1);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: queltaCheckConfig: Latest config time is 2000000, lastModTime is 1000000"));
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: queltaConfigCheckConfig: New config detected"));
  // Finding a change does not push the next stat time forward. A later request with this Config
  // would therefore examine the file again, which matters as long as nobody has done the update.
  EXPECT_EQ(configGetNextStatTime(old), next);

  EXPECT_EQ(queltaUpdateConfig(), 0);
  Config* current = queltaGetConfig();
  ASSERT_NE(current, old);
  EXPECT_EQ(configGetMaximumHeaders(current), 200);
  // Replacing a Config marks it dead at once but does not free it while it is pinned. Reading from
  // old stays valid up to its release below.
  EXPECT_EQ(configIsDead(old), 1);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: queltaUpdateConfig: Setting old config to dead"));
  EXPECT_FALSE(cap.has(LOG_DEBUG, "qx_common: queltaUpdateConfig: Destroying old config"));  // still pinned
  queltaReleaseConfig(current);

  // The number is compared with its value just before, not with a constant, because the newly
  // installed Config is still alive as well.
  const int live = configLiveCount();
  queltaReleaseConfig(old);
  EXPECT_EQ(configLiveCount(), live - 1);
  const int dead = indexOf(cap, LOG_DEBUG, "qx_common: queltaReleaseConfig: Dead config detected");
  const int destroying = indexOf(cap, LOG_DEBUG, "qx_common: queltaReleaseConfig: Destroying config");
  ASSERT_GE(dead, 0);
  EXPECT_GT(destroying, dead);
}

TEST_F(Engine, UnchangedFileWaitsAnotherIntervalFromTheRequest) {
  write(configText("RefreshInterval=\"10\""), 1000);
  ASSERT_EQ(init(), 0);
  Config* c = queltaGetConfig();
  // The new stat time counts from the request and not from the previous stat time: a request 5
  // after the due time with an interval of 10 gives due + 15, not due + 10.
  const int64_t later = configGetNextStatTime(c) + 5;
  EXPECT_EQ(check(c, later), 0);
  EXPECT_EQ(configGetNextStatTime(c), later + 10);
  queltaReleaseConfig(c);
}

TEST_F(Engine, FailedReloadKeepsTheOldConfigUntilTheFileChangesAgain) {
  write(configText("HTTPMaxHeaders=\"100\""), 1000000);
  ASSERT_EQ(init(), 0);
  // The reference is returned immediately and the pointer is used further on. That works because
  // the installed Config is also held by the engine, and the failed reload below does not replace
  // it.
  Config* before = queltaGetConfig();
  queltaReleaseConfig(before);

  write("<Config><Broken</Config>", 3000000);
  LogCapture cap(LOG_DEBUG);
  EXPECT_EQ(check(before, configGetNextStatTime(before) + 1), 1);
  // The parse failure returns 4, yet the time of the broken file is remembered. Without that,
  // requests would keep parsing the same broken file at every interval.
  EXPECT_EQ(queltaUpdateConfig(), 4);
  EXPECT_EQ(countPrefix(cap, "qx_common: queltaUpdateConfig: Failed parsing plugin config file:"), 1);
  Config* still = queltaGetConfig();
  EXPECT_EQ(still, before);
  EXPECT_EQ(configIsDead(still), 0);

  // The recorded time now matches: no further attempt until it changes.
  EXPECT_EQ(check(still, configGetNextStatTime(still) + 1), 0);
  EXPECT_EQ(queltaUpdateConfig(), 0);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: queltaUpdateConfig: plug-in config not modified"));
  // Still one failure message after two updates, which shows that the second update stopped at the
  // time comparison and did not parse again.
  EXPECT_EQ(countPrefix(cap, "qx_common: queltaUpdateConfig: Failed parsing plugin config file:"), 1);
  queltaReleaseConfig(still);

  // One second more than the broken file's time is enough to count as a change, and the mended
  // file is then loaded normally.
  write(configText("HTTPMaxHeaders=\"300\""), 3000001);
  Config* pinned = queltaGetConfig();
  EXPECT_EQ(check(pinned, configGetNextStatTime(pinned) + 1), 1);
  queltaReleaseConfig(pinned);
  EXPECT_EQ(queltaUpdateConfig(), 0);
  Config* fixed = queltaGetConfig();
  EXPECT_EQ(configGetMaximumHeaders(fixed), 300);
  queltaReleaseConfig(fixed);
}

// The reload an operator asks for reads the file even when its time is the
// one seen last (a change within the same second, or a file that failed and
// was mended since), and says what it changed; a request's reload of an
// unchanged file does nothing, and a failed reload says so as before.
TEST_F(Engine, ReloadNowReadsAnUnchangedFileAndReportsWhatChanged) {
  // Only the port depends on the argument, so two generated files differ in exactly one server and
  // the reported change can be compared literally.
  auto xml = [](int port) {
    return "<Config RefreshInterval=\"-1\"><ServerCluster Name=\"g\"><Server Name=\"s\"><Transport "
           "Hostname=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\" Protocol=\"http\"/></Server>"
           "</ServerCluster></Config>";
  };
  write(xml(9001), 1000000);
  ASSERT_EQ(init(), 0);
  Config* first = queltaGetConfig();
  queltaReleaseConfig(first);
  write(xml(9002), 1000000);  // same modification time

  LogCapture cap(LOG_ERROR);
  // Status 0 and the success line also cover the case where the file was not read again, so the
  // pointer comparison is what shows that the Config stayed. The argument is the name that appears
  // in the log line.
  EXPECT_EQ(queltaReloadChangedConfig("queltaShouldHandleRequest"), 0);
  Config* same = queltaGetConfig();
  EXPECT_EQ(same, first) << "an unchanged time is no reason for a request to reload";
  queltaReleaseConfig(same);
  EXPECT_TRUE(cap.has(LOG_PLUGIN, "qx_common: queltaShouldHandleRequest: Config was successfully reloaded"));

  EXPECT_EQ(queltaReloadNow(), 0);
  Config* now = queltaGetConfig();
  EXPECT_NE(now, first);
  queltaReleaseConfig(now);
  EXPECT_TRUE(cap.has(LOG_PLUGIN, "qx_common: queltaReloadNow: Config was successfully reloaded: servers ~g/s"));

  // The file is read once more, but its contents equal the installed Config, so the report says
  // that nothing changed instead of naming a server.
  EXPECT_EQ(queltaReloadNow(), 0);
  EXPECT_TRUE(cap.has(LOG_PLUGIN, "qx_common: queltaReloadNow: Config was successfully reloaded: no change to groups, "
                                  "servers or routes"));

  write("<Config><Route UriGroup=\"missing\"/></Config>", 1000000);
  EXPECT_EQ(queltaReloadNow(), 4);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaReloadNow: Config reloading FAILED; using old config"));
  Config* kept = queltaGetConfig();
  EXPECT_NE(kept, nullptr);
  EXPECT_EQ(configIsDead(kept), 0);
  queltaReleaseConfig(kept);
}

// Each load decides the handler: ESI's unless the file switches ESI off, so
// a reload turns it off and on again; a failed reload keeps the one in use.
TEST_F(Engine, EveryLoadInstallsTheHandlerItsConfigurationAsksFor) {
  // A null argument leaves the property out altogether, which is a different case from giving it a
  // value.
  auto xml = [](const char* esiEnable) {
    std::string properties = esiEnable != nullptr
                                 ? std::string("<Property Name=\"esiEnable\" Value=\"") + esiEnable + "\"/>"
                                 : std::string();
    return "<Config RefreshInterval=\"-1\">" + properties + "</Config>";
  };
  write(xml("false"), 1000000);
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(queltaGetRequestHandler(), nullptr);
  // Each step expects a handler other than the one before it, starting from null, so a reload that
  // left the handler alone would fail at every step. "TRUE" counts in capitals, while "yes" does
  // not switch ESI on.
  struct Step {
    const char* esiEnable;
    QueltaRequestHandler handler;
  } steps[] = {{"TRUE", &esiHandleRequest}, {"false", nullptr}, {nullptr, &esiHandleRequest}, {"yes", nullptr}};
  for (const Step& step : steps) {
    write(xml(step.esiEnable), 1000000);
    EXPECT_EQ(queltaReloadNow(), 0);
    EXPECT_EQ(queltaGetRequestHandler(), step.handler) << (step.esiEnable ? step.esiEnable : "no property");
  }
  // The last step left no handler. ESI is switched on again first, so that a failed load which
  // cleared the handler would be noticed.
  write(xml(nullptr), 1000000);
  EXPECT_EQ(queltaReloadNow(), 0);
  write("<Config><Route UriGroup=\"missing\"/></Config>", 1000000);
  EXPECT_NE(queltaReloadNow(), 0);
  EXPECT_EQ(queltaGetRequestHandler(), &esiHandleRequest);
}

TEST_F(Engine, RefreshIntervalMinusOneNeverLooksAtTheFile) {
  write(configText("RefreshInterval=\"-1\""), 1000);
  ASSERT_EQ(init(), 0);
  // The file really changes, in contents and in time, so a check that looked at it would return 1.
  write(configText("RefreshInterval=\"5\""), 2000);
  LogCapture cap(LOG_DEBUG);
  Config* c = queltaGetConfig();
  EXPECT_EQ(check(c, configGetNextStatTime(c) + 1000000), 0);
  EXPECT_EQ(check(c, configGetNextStatTime(c) + 2000000), 0);
  queltaReleaseConfig(c);
  int disabled = 0;
  // Compares the whole line, which has no space after the first colon, unlike the other messages.
  // Two checks must give exactly two of them.
  for (const CapturedLine& l : cap.lines()) disabled += l.text == "qx_common:queltaCheckConfig: Config refresh disabled";
  EXPECT_EQ(disabled, 2);
  EXPECT_EQ(countPrefix(cap, "qx_common: queltaCheckConfig: Latest config time is"), 0);
}

TEST_F(Engine, VanishedFileKeepsTheCurrentConfig) {
  write(configText("RefreshInterval=\"10\""), 1000);
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(::unlink(file_.path().c_str()), 0);
  LogCapture cap(LOG_ERROR);
  Config* c = queltaGetConfig();
  // A failed stat moves the next stat time on by the interval, as an unchanged file does. The
  // error is therefore logged once per interval and not for every request.
  const int64_t later = configGetNextStatTime(c) + 1;
  EXPECT_EQ(check(c, later), 0);
  EXPECT_EQ(configGetNextStatTime(c), later + 10);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: queltaCheckConfig: Failed to stat plugin config file: " + file_.path() +
                                     "; keeping the current config"));
  // An explicit update meets the same missing file and returns 3, as a start does, but here a
  // Config is already installed and stays.
  EXPECT_EQ(queltaUpdateConfig(), 3);
  Config* same = queltaGetConfig();
  EXPECT_EQ(same, c);
  queltaReleaseConfig(same);
  queltaReleaseConfig(c);
}

// ---- GetIISErrorLocation --------------------------------------------------

class ErrorLocation : public ::testing::Test {
 protected:
  void registry(const std::string& values) { registry_.set(values); }
  PluginRegistry registry_;
};

// The caller asks twice: a null buffer yields the size needed, then a buffer of at least that size
// gets the value. The size includes the terminator, so the nine characters of C:\errors give 10.
// The doubled backslash in the registry text stands for one.
TEST_F(ErrorLocation, SizeThenValue) {
  registry("\"IIS Error Location\"=\"C:\\\\errors\"\n");
  LogCapture cap(LOG_DEBUG);
  size_t size = 0;
  ASSERT_EQ(GetIISErrorLocation(nullptr, &size), 1);
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: GetIISErrorLocation: return key size 10."));
  char buffer[64];
  size = sizeof buffer;
  ASSERT_EQ(GetIISErrorLocation(buffer, &size), 1);
  EXPECT_STREQ(buffer, "C:\\errors");
  EXPECT_EQ(size, 10u);

  // Four bytes cannot hold ten, so the call fails with an error line. A null size pointer fails as
  // well, even with a large enough buffer.
  char small[4];
  size = sizeof small;
  EXPECT_EQ(GetIISErrorLocation(small, &size), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_common: GetIISErrorLocation: Failed to read the key: IIS Error Location"));
  EXPECT_EQ(GetIISErrorLocation(buffer, nullptr), 0);
}

TEST_F(ErrorLocation, EmptyValueHasSizeOne) {
  registry("\"IIS Error Location\"=\"\"\n");
  size_t size = 0;
  ASSERT_EQ(GetIISErrorLocation(nullptr, &size), 1);
  // The terminator alone makes up the size, so an empty value can be told from a missing one,
  // which returns 0.
  EXPECT_EQ(size, 1u);
}

TEST_F(ErrorLocation, MissingValueOrKey) {
  registry("\"Other\"=\"x\"\n");
  LogCapture cap(LOG_DEBUG);
  size_t size = 0;
  EXPECT_EQ(GetIISErrorLocation(nullptr, &size), 0);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: GetIISErrorLocation: Failed to get keysize of IIS Error Location, rc=2"));
  // Removing the variable takes away the whole substitute registry, so the failure now comes from
  // opening the key and no longer from reading a value.
  unsetenv("QUELTA_REGISTRY");
  EXPECT_EQ(GetIISErrorLocation(nullptr, &size), 0);
  // A missing key is an error-page directory that was never configured.
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_common: GetIISErrorLocation: Failed to open registry: SOFTWARE\\ORQ\\QueltaPlugins\\8.0.0.0"));
  EXPECT_FALSE(cap.has(LOG_ERROR, "qx_common: GetIISErrorLocation: Failed to open registry: SOFTWARE\\ORQ\\QueltaPlugins\\8.0.0.0"));
}

}  // namespace
