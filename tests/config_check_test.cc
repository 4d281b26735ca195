/*
 * Runs configCheckFile over small configurations in temporary files and compares the printed
 * findings and the counts with the expected ones. A case starts from kServing, withLines swaps in
 * the lines it is about, and check() collects the output in memory with the file's path shortened
 * to F. Whether the file loaded is compared apart from the error count, because a file can load
 * and still have errors. The later tests look at side effects: the log file, the install root and
 * the Logger that was current before.
 */
#include "config/config_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/temp_file.h"
#include "support/test_pki.h"

namespace {

// A configuration that serves, one element a line, so that each case can
// replace the lines it is about and name the line numbers it expects.
const std::vector<std::string> kServing = {
    "<Config RefreshInterval=\"60\">",                                                             // 1
    "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>",          // 2
    "  <UriGroup Name=\"uris\"><Uri Name=\"/app/*\"/></UriGroup>",                                // 3
    "  <ServerCluster Name=\"c\" LoadBalance=\"Round Robin\">",                                    // 4
    "    <Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server>",  // 5
    "    <Server Name=\"s2\"><Transport Hostname=\"127.0.0.1\" Port=\"9081\" Protocol=\"http\"/></Server>",  // 6
    "    <PrimaryServers><Server Name=\"s1\"/></PrimaryServers>",                                  // 7
    "  </ServerCluster>",                                                                          // 8
    "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerCluster=\"c\"/>",                // 9
    "</Config>",                                                                                   // 10
};

std::string withLines(const std::map<int, std::string>& replaced) {
  std::string text;
  for (size_t i = 0; i < kServing.size(); ++i) {
    auto found = replaced.find(static_cast<int>(i + 1));
    text += (found != replaced.end() ? found->second : kServing[i]) + "\n";
  }
  return text;
}

// The outcome of one check together with its output, split into lines.
struct Checked {
  ConfigCheckResult result;
  std::vector<std::string> lines;  // what was printed, with the file's path as "F"
};

// Collects what the check prints in a memory stream, so whole lines can be compared without a file
// for the output.
Checked check(const std::string& path, int level = LOG_WARNING) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  Checked c{configCheckFile(path.c_str(), level, out), {}};
  // The stream must be closed first: only then are buffer and size sure to hold everything that
  // was printed.
  std::fclose(out);
  std::istringstream printed(std::string(buffer, size));
  // The buffer was allocated by open_memstream and is the caller's to free; the string stream
  // already has its own copy.
  std::free(buffer);
  for (std::string line; std::getline(printed, line);) {
    // Temporary paths differ from run to run, and one line may hold the path more than once, so
    // the search repeats until none is left.
    for (size_t at = line.find(path); at != std::string::npos; at = line.find(path)) line.replace(at, path.size(), "F");
    c.lines.push_back(line);
  }
  return c;
}

using Lines = std::vector<std::string>;

// In this table the two counts equal the numbers of ERROR and WARNING lines in printed, since the
// check runs at warning level. loaded stays 1 with errors present, as with the bad ports, and is 0
// where the parser refuses the file.
struct Case {
  const char* what;
  std::map<int, std::string> replaced;
  Lines printed;
  int loaded;
  int errors;
  int warnings;
};

// Each finding names the file and the line of the attribute or element it is
// about; what the module ignores is a WARNING, what makes requests fail an
// ERROR; only a malformed file fails the reading itself.
TEST(ConfigCheck, EveryFindingNamesItsLine) {
  const Case cases[] = {
      {"a file that serves", {}, {}, 1, 0, 0},
      {"misspelt attributes",
       {{5, "    <Server Name=\"s1\"\n      Wieght=\"3\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" Portocol=\"http\"/></Server>"}},
       {"WARNING: F:6: qx_config_parser: Server has no attribute Wieght; it is ignored",
        "WARNING: F:6: qx_config_parser: Transport has no attribute Portocol; it is ignored"},
       1, 0, 2},
      {"unknown attribute of Config, which the log calls an ERROR",
       {{1, "<Config RefreshInterval=\"60\" Refresh=\"5\">"}},
       {"WARNING: F:1: qx_config_parser: Config has no attribute Refresh; it is ignored"}, 1, 0, 1},
      {"unknown element and what it holds",
       {{3, "  <UriGroup Name=\"uris\"><Uri Name=\"/app/*\"/></UriGroup><Propety Name=\"a\">\n<Inner/></Propety>"}},
       {"WARNING: F:3: qx_config_parser: unknown element Propety is ignored, with what it holds",
        "WARNING: F:4: qx_config_parser: unknown element Inner is ignored, with what it holds"},
       1, 0, 2},
      {"ports that cannot be connected to",
       {{5, "    <Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" Port=\"99999\" Protocol=\"http\"/></Server>"},
        {6, "    <Server Name=\"s2\"><Transport Hostname=\"127.0.0.1\" Port=\"abc\" Protocol=\"http\"/>"
            "<Transport Hostname=\"127.0.0.1\" Protocol=\"http\"/></Server>"}},
       {"ERROR: F:5: qx_config_parser: Transport Port=\"99999\" is not a port number from 1 to 65535",
        "ERROR: F:6: qx_config_parser: Transport Port=\"abc\" is not a port number from 1 to 65535",
        "ERROR: F:6: qx_config_parser: Transport has no Port"},
       1, 3, 0},
      {"numbers that are not numbers",
       {{5, "    <Server Name=\"s1\" ConnectTimeout=\"five\" ServerIOTimeout=\"30s\"><Transport Hostname=\"127.0.0.1\" "
            "Port=\"9080\" Protocol=\"http\"/></Server>"}},
       {"WARNING: F:5: qx_config_parser: Server ServerIOTimeout=\"30s\" is read as 30; the text after the number is ignored",
        "ERROR: F:5: qx_config_parser: Server ConnectTimeout=\"five\" is not a number; it is read as 0"},
       1, 1, 1},
      {"values outside their lists",
       {{4, "  <ServerCluster Name=\"c\" LoadBalance=\"Weighted\" IgnoreAffinityRequests=\"no\">"},
        {5, "    <Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"htps\"/></Server>"}},
       {"WARNING: F:4: qx_config_parser: ServerCluster IgnoreAffinityRequests=\"no\" is neither True nor False; it is "
        "read as True",
        "WARNING: F:4: qx_config_parser: ServerCluster LoadBalance=\"Weighted\" is neither Round Robin nor Random; it is "
        "ignored",
        "WARNING: F:5: qx_config_parser: Transport Protocol=\"htps\" is neither http nor https; the transport is plain "
        "http"},
       1, 0, 3},
      {"a listed server that the cluster does not define",
       {{7, "    <PrimaryServers><Server Name=\"s1\"/>\n<Server Name=\"s3\" Weight=\"2\"/></PrimaryServers>"}},
       {"WARNING: F:8: qx_config_parser: Server in PrimaryServers takes only a Name; its Weight is ignored",
        "ERROR: F:8: qx_config_parser: converNameListToServerList: Failed to find server s3"},
       1, 1, 1},
      {"a route to a cluster that is not defined, at the route's line",
       {{9, "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\"\n         ServerCluster=\"missing\"/>"}},
       {"ERROR: F:9: qx_config: configGetServerGroup: Failed to find server group for missing",
        "ERROR: F:9: qx_route: routeSetServerGroup: Attempted to set a NULL server group for route",
        "ERROR: F:9: qx_config_parser: resolveConfigRoutes: Failed to set the server group",
        "ERROR: lib_sxp: sxpParse: End element returned FALSE for Config. line 11 of F",
        "ERROR: qx_config_parser: configParserParse: Failed to parse the config file F"},
       0, 5, 0},
      {"no route at all", {{9, ""}},
       {"ERROR: F:1: qx_config_parser: Config has no Route: no request is forwarded to an application server"}, 1, 1, 0},
      {"a malformed tag", {{3, "  <UriGroup Name=\"uris\"><Uri Name=\"/app/*\"/></UriGroup"}},
       {"ERROR: lib_sxp: sxpParse: Expected '>' token; got '<'. line 4 of F",
        "ERROR: qx_config_parser: configParserParse: Failed to parse the config file F"},
       0, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempFile file(withLines(k.replaced));
    const Checked c = check(file.path());
    // Comparing the whole list fixes the order too, and fails on a finding too many as well as on
    // a missing one.
    EXPECT_EQ(c.lines, k.printed);
    EXPECT_EQ(c.result.loaded, k.loaded);
    EXPECT_EQ(c.result.errors, k.errors);
    EXPECT_EQ(c.result.warnings, k.warnings);
  }
}

// A check opens no log and creates no file, but says when the log it names
// could not be opened; the module would serve on without it.
TEST(ConfigCheck, LogThatCannotBeOpenedIsAWarningAndNoFileIsMade) {
  ScratchDir dir;
  const std::string writable = dir.file("plugin.log");
  // One log that could be opened, one whose directory does not exist, and one that is itself a
  // directory. Only the last two give a finding, with the system's own reason in it.
  const struct {
    std::string name;
    const char* why;  // null: no finding
  } logs[] = {{writable, nullptr}, {dir.file("no/such/dir/plugin.log"), "No such file or directory"},
              {dir.path(), "Is a directory"}};
  for (const auto& log : logs) {
    SCOPED_TRACE(log.name);
    TempFile file(withLines({{1, "<Config>\n<Log Name=\"" + log.name + "\" LogLevel=\"Lots\"/>"}}));
    const Checked c = check(file.path());
    Lines expected = {"WARNING: F:2: qx_config_parser: Log LogLevel=\"Lots\" is none of Trace, Debug, Detail, Stats, "
                      "Warn, Error; it is ignored"};
    if (log.why != nullptr)
      expected.push_back("WARNING: F:2: qx_config_parser: Log Name '" + log.name +
                         "' cannot be opened for appending: " + log.why + "; the module would go on without it");
    EXPECT_EQ(c.lines, expected);
    EXPECT_EQ(c.result.errors, 0);
  }
  EXPECT_EQ(readWholeFile(writable), "");
  // The empty text above would also fit an empty file; opening for reading tells a file that is
  // absent from one that is empty.
  FILE* made = std::fopen(writable.c_str(), "r");
  EXPECT_EQ(made, nullptr) << "a check must not create the log file";
  if (made != nullptr) std::fclose(made);
}

// Without an HTTPS transport the toolkit is not loaded, but a check says when
// the install root would not give one: the transport added later would fail.
TEST(ConfigCheck, InstallRootWithoutAToolkitThatLoadsIsAWarning) {
  TlxInstall install;
  ASSERT_TRUE(install.ok());
  ScratchDir empty;
  // The same Property with two values: the install root made by TlxInstall, which must give no
  // finding, and an empty directory, which must give one.
  const struct {
    std::string root;
    bool loads;
  } roots[] = {{install.root(), true}, {empty.path(), false}};
  for (const auto& r : roots) {
    SCOPED_TRACE(r.root);
    TempFile file(withLines({{1, "<Config>\n<Property Name=\"PluginInstallRoot\" Value=\"" + r.root + "\"/>"}}));
    const Checked c = check(file.path());
    EXPECT_EQ(c.result.errors, 0);
    if (r.loads) {
      EXPECT_EQ(c.lines, Lines{});
    } else {
      const std::string library = r.root + "/tlx8/tlx8_64/lib64/tlx8ssl_64.so";
      // Asserted because the lines below index the first entry.
      ASSERT_EQ(c.lines.size(), 1u);
      // rfind with position 0 tests for a prefix. Together with the test of the ending it leaves
      // open what the system's loader writes in between.
      EXPECT_EQ(c.lines[0].rfind("WARNING: F:2: qx_config_parser: PluginInstallRoot '" + r.root +
                                     "' holds no TLS toolkit that loads (" + library + ": cannot open shared object file",
                                 0),
                0u)
          << c.lines[0];
      EXPECT_TRUE(c.lines[0].ends_with("); an HTTPS transport would fail")) << c.lines[0];
    }
  }
}

// Printing only errors still counts the warnings, and the check leaves the
// Logger that was current before it.
TEST(ConfigCheck, ErrorsOnlyStillCountsWarningsAndRestoresTheLogger) {
  // Port 0 is just below the allowed range and gives the ERROR; Wieght gives the WARNING that is
  // counted but not printed.
  TempFile file(withLines({{5, "    <Server Name=\"s1\" Wieght=\"1\"><Transport Hostname=\"127.0.0.1\" Port=\"0\"/></Server>"}}));
  // Captures at the lowest level, so a message of the check that strayed to the outer Logger would
  // be seen here.
  LogCapture outer(LOG_TRACE);
  Logger* before = logGetCurrent();
  // The level limits only what is printed: one line comes out, while the warning count below is
  // still 1.
  const Checked c = check(file.path(), LOG_ERROR);
  EXPECT_EQ(c.lines, (Lines{"ERROR: F:5: qx_config_parser: Transport Port=\"0\" is not a port number from 1 to 65535"}));
  EXPECT_EQ(c.result.warnings, 1);
  EXPECT_EQ(logGetCurrent(), before);
  EXPECT_FALSE(outer.contains("Wieght")) << "the check's messages went to the check only";
}

}  // namespace
