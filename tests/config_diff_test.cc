/*
 * Reads pairs of configurations with the real parser and compares the one-line description of what
 * changed from the first to the second. The texts are put together from small builders, so each
 * case differs from the base text in one respect or a few. Groups, servers and routes are reported
 * in that order, with + for added, - for removed and ~ for changed, and the kinds without a change
 * are left out. Each Config that was read belongs to the test, which destroys it.
 */
#include "config/config_diff.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/config_parser.h"
#include "support/temp_file.h"

namespace {

// A Config read from `xml` by the real parser; null (and a test failure)
// when the text does not read.
Config* read(const std::string& xml) {
  TempFile file(xml);
  ConfigParser* parser = configParserCreate(file.path().c_str());
  const bool ok = configParserParse(parser) != 0;
  EXPECT_TRUE(ok) << xml;
  // Fetched before the parser goes, since the parser is the only way to it.
  Config* config = ok ? configParserGetConfig(parser) : nullptr;
  // With 0 the Config survives its parser and passes to the caller; after a failed reading 1 lets
  // the parser destroy what it had built.
  configParserDestroy(parser, ok ? 0 : 1);
  return config;
}

// extra goes into the Server tag as it stands, so a case can add a weight or a time-out without
// touching the Transport.
std::string server(const char* name, int port, const char* extra = "") {
  return std::string("<Server Name=\"") + name + "\" " + extra + "><Transport Hostname=\"127.0.0.1\" Port=\"" +
         std::to_string(port) + "\" Protocol=\"http\"/></Server>";
}

// Two groups, two routes; each case changes something of it.
std::string config(const std::string& clusterA, const std::string& clusterB, const std::string& uris = "/app/*",
                   const std::string& extraRoute = "") {
  // Everything but the clusters, the name in group u and an extra route is fixed, so a difference
  // between two results comes from the arguments alone.
  return "<Config><VirtualHostGroup Name=\"h\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>"
         "<UriGroup Name=\"u\"><Uri Name=\"" + uris + "\"/></UriGroup>"
         "<UriGroup Name=\"v\"><Uri Name=\"/other/*\"/></UriGroup>" +
         clusterA + clusterB +
         "<Route VirtualHostGroup=\"h\" UriGroup=\"u\" ServerCluster=\"a\"/>"
         "<Route VirtualHostGroup=\"h\" UriGroup=\"v\" ServerCluster=\"b\"/>" +
         extraRoute + "</Config>";
}

const std::string kA = "<ServerCluster Name=\"a\">" + server("a1", 9001) + server("a2", 9002) + "</ServerCluster>";
const std::string kB = "<ServerCluster Name=\"b\">" + server("b1", 9011) + "</ServerCluster>";

TEST(ConfigDiff, NamesWhatAReloadAddsRemovesAndChanges) {
  const std::string before = config(kA, kB);
  // Servers are identified by group and name. After the rename from b to c, b1 is therefore both
  // added as c/b1 and removed as b/b1, and its route counts as +1 -1 and not as ~1. A changed Uri
  // is reported on the route that uses it. A setting of the group marks only the group, not its
  // servers.
  const struct {
    const char* what;
    std::string after;
    const char* expected;
  } cases[] = {
      {"the same file", before, "no change to groups, servers or routes"},
      {"a server added, one removed",
       config("<ServerCluster Name=\"a\">" + server("a1", 9001) + server("a3", 9003) + "</ServerCluster>", kB),
       "servers +a/a3 -a/a2"},
      {"a server's port, weight and time-out",
       config("<ServerCluster Name=\"a\">" + server("a1", 9101) + server("a2", 9002, "LoadBalanceWeight=\"3\"") +
                  "</ServerCluster>",
              "<ServerCluster Name=\"b\">" + server("b1", 9011, "ConnectTimeout=\"7\"") + "</ServerCluster>"),
       "servers ~a/a1 ~a/a2 ~b/b1"},
      {"a group's setting", config(kA, "<ServerCluster Name=\"b\" RetryInterval=\"5\">" + server("b1", 9011) +
                                           "</ServerCluster>"),
       "groups ~b"},
      {"a group renamed with its route",
       "<Config><VirtualHostGroup Name=\"h\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>"
       "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup><UriGroup Name=\"v\"><Uri Name=\"/other/*\"/></UriGroup>" +
           kA + "<ServerCluster Name=\"c\">" + server("b1", 9011) + "</ServerCluster>"
           "<Route VirtualHostGroup=\"h\" UriGroup=\"u\" ServerCluster=\"a\"/>"
           "<Route VirtualHostGroup=\"h\" UriGroup=\"v\" ServerCluster=\"c\"/></Config>",
       "groups +c -b, servers +c/b1 -b/b1, routes +1 -1"},
      {"what a route matches", config(kA, kB, "/shop/*"), "routes ~1"},
      {"a route added", config(kA, kB, "/app/*", "<Route VirtualHostGroup=\"h\" UriGroup=\"v\" ServerCluster=\"a\"/>"),
       "routes +1"},
  };
  // Read once and compared with each variant, so the comparison must leave it unchanged.
  Config* old = read(before);
  ASSERT_NE(old, nullptr);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Config* now = read(k.after);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(configDescribeChanges(old, now), k.expected);
    configDestroy(now);
  }
  configDestroy(old);
}

// A reload that touches many servers stays one short line.
TEST(ConfigDiff, ManyChangesAreCountedBeyondTheFirstFew) {
  std::string many;
  // Eight new servers replace a1 and a2, which makes ten changes: n0 to n4 are named, and "and 5
  // more" stands for three additions and two removals.
  for (int i = 0; i < 8; ++i) many += server(("n" + std::to_string(i)).c_str(), 9100 + i);
  Config* old = read(config(kA, kB));
  Config* now = read(config("<ServerCluster Name=\"a\">" + many + "</ServerCluster>", kB));
  ASSERT_NE(old, nullptr);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(configDescribeChanges(old, now), "servers +a/n0 +a/n1 +a/n2 +a/n3 +a/n4 and 5 more");
  // Without an earlier Config everything counts as added, here including both routes.
  EXPECT_EQ(configDescribeChanges(nullptr, old), "groups +a +b, servers +a/a1 +a/a2 +b/b1, routes +2");
  configDestroy(now);
  configDestroy(old);
}

}  // namespace
