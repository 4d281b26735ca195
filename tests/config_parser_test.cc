/*
 * Drives the configuration parser with whole files, mostly put together from the small builders
 * below, and checks the Config it yields, the messages it logs and its status. The Reading class
 * carries each run: it creates the parser, parses at once, and on leaving scope puts back the
 * earlier Logger and frees parser and Config. Pointers taken from a Config are therefore good only
 * while its Reading lives. A LogCapture is set up before the Reading, since parsing happens in the
 * constructor. Some settings outlast a Reading because they belong to the process, and the tests
 * that touch them reset them.
 */
#include "config/config_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/property.h"
#include "config/route.h"
#include "config/transport.h"
#include "config/trusted_proxy.h"
#include "config/trusted_proxy_group.h"
#include "config/uri.h"
#include "config/uri_group.h"
#include "config/vhost.h"
#include "config/vhost_group.h"
#include "foundation/log.h"
#include "metrics/reqmetrics.h"
#include "platform/paths.h"
#include "servers/server.h"
#include "servers/server_group.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/temp_file.h"

namespace {

// One reading of a file holding `xml`, destroyed the way the engine destroys
// it; a Config read successfully is then the test's and goes too. A Logger
// that the file made current is put back and freed afterwards.
class Reading {
 public:
  // The current Logger has to be remembered before run(), since a Log element in the file replaces
  // it. Members are initialized in the order they are declared, so file_ and before_ are ready by
  // then.
  explicit Reading(const std::string& xml) : file_(xml), before_(logGetCurrent()) { run(file_.path()); }
  // Reads a file that already exists, or one that does not. The bool only selects this
  // constructor; path() does not name the file read here.
  Reading(const std::string& path, bool) : before_(logGetCurrent()) { run(path); }
  ~Reading() {
    // Only a Logger that differs from the remembered one was made by this reading, so only that
    // one is taken out of use and freed.
    Logger* now = logGetCurrent();
    if (now != before_) {
      logSetCurrent(before_);
      logDestroy(now);
    }
    // The Config is fetched before the parser is destroyed. After a success the parser is told to
    // leave it and it is destroyed here; after a failure the parser destroys it and read stays
    // null, so it is not freed twice.
    Config* read = ok_ ? config() : nullptr;
    configParserDestroy(parser_, !ok_);
    configDestroy(read);
  }
  bool ok() const { return ok_; }
  int status() const { return configParserGetStatus(parser_); }
  // Good until this Reading ends.
  Config* config() const { return configParserGetConfig(parser_); }
  const std::string& path() const { return file_.path(); }

 private:
  // The parser is kept after a failure as well, because status() asks it for the reason.
  void run(const std::string& path) {
    parser_ = configParserCreate(path.c_str());
    ok_ = configParserParse(parser_) != 0;
  }
  TempFile file_;
  Logger* before_;
  ConfigParser* parser_ = nullptr;
  bool ok_ = false;
};

// Gives a server one plain transport. The host can be replaced by a name that does not resolve, to
// make the transport fail.
std::string server(const std::string& name, const std::string& extra = "", const std::string& host = "127.0.0.1") {
  return "<Server Name=\"" + name + "\" " + extra + "><Transport Hostname=\"" + host +
         "\" Port=\"9080\" Protocol=\"http\"/></Server>";
}

// servers may hold any content of the element, so tests also pass primary and backup lists through
// it.
std::string cluster(const std::string& name, const std::string& servers, const std::string& attributes = "") {
  return "<ServerCluster Name=\"" + name + "\" " + attributes + ">" + servers + "</ServerCluster>";
}

std::string config(const std::string& body, const std::string& attributes = "") {
  return "<Config " + attributes + ">" + body + "</Config>";
}

// Walks the group's candidates and compares names exactly, so "b" does not find "B"; null when
// there is none. A cluster address is not among the candidates.
Server* findServer(const ServerGroup* g, const char* name) {
  ListCursor c;
  for (Server* s = serverGroupGetFirstServer(g, &c); s != nullptr; s = serverGroupGetNextServer(g, &c))
    if (std::string(serverGetName(s)) == name) return s;
  return nullptr;
}

// Names in the group's own order, which runs from the Uri added last to the one added first.
std::vector<std::string> uriNames(const UriGroup* g) {
  std::vector<std::string> names;
  ListCursor c;
  for (Uri* u = uriGroupGetFirstUri(g, &c); u != nullptr; u = uriGroupGetNextUri(g, &c)) names.push_back(uriGetName(u));
  return names;
}

// Gives the value of the first property with exactly this name, or null, which the tests use to
// show that a property went elsewhere.
const char* propertyValue(List* properties, const char* name) {
  ListCursor c;
  for (void* d = listGetFirst(properties, &c); d != nullptr; d = listGetNext(properties, &c)) {
    Property* p = static_cast<Property*>(d);
    if (std::string(propertyGetName(p)) == name) return propertyGetValue(p);
  }
  return nullptr;
}

// ---- Whole files ----------------------------------------------------------

TEST(ConfigParser, ReadsEveryElementOfAFullFile) {
  ScratchDir dir;
  const std::string log = dir.file("plugin.log");
  // Attributes are written in mixed case on purpose, as in "true", "True" and "TRUE", and the
  // values differ from the defaults where possible, so a setting that was not read shows up.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!-- every element -->\n"
      "<Config RefreshInterval=\"30\" ResponseChunkSize=\"128\" ASDisableNagle=\"true\" IISDisableNagle=\"True\"\n"
      "        IISDisableFlushFlag=\"TRUE\" AcceptAllContent=\"False\" ChunkedResponse=\"true\"\n"
      "        AppServerPortPreference=\"WebServerPort\" IISPluginPriority=\"low\" HTTPMaxHeaders=\"500\"\n"
      "        FailoverToNext=\"true\" MarkBusyDown=\"true\" TrustedProxyEnable=\"true\" SSLConsolidate=\"true\"\n"
      "        StrictSecurity=\"true\" SSLPKCSdriver=\"/lib/pkcs11.so\" SSLPKCSpassword=\"pin\"\n"
      "        ZT700ConvertQueryStringToJobCCSID=\"true\" VHostMatchingCompat=\"true\" KillWebServerStartUpOnParseErr=\"true\">\n"
      "  <Log Name=\"" + log + "\" LogLevel=\"Stats\"/>\n"
      "  <Property Name=\"esiEnable\" Value=\"false\"/>\n"
      "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"www.example.com:8080\"/><VirtualHost Name=\"*:443\"/></VirtualHostGroup>\n"
      "  <UriGroup Name=\"uris\"><Uri Name=\"*.jsp\" AffinityCookie=\"SID\" AffinityURLIdentifier=\"sid\"/></UriGroup>\n"
      "  <ServerCluster Name=\"cluster\" LoadBalance=\"random\" RetryInterval=\"45\" ServerIOTimeoutRetry=\"2\"\n"
      "                 RemoveSpecialHeaders=\"False\" CloneSeparatorChange=\"yes\" IgnoreAffinityRequests=\"False\"\n"
      "                 PostSizeLimit=\"2\" PostBufferSize=\"8\" GetDWLMTable=\"true\" ContinueTimeout=\"3\">\n"
      "    <Server Name=\"a\" CloneID=\"ca\" LoadBalanceWeight=\"3\" ConnectTimeout=\"7\" ServerIOTimeout=\"-20\"\n"
      "            MaxConnections=\"50\" WaitForContinue=\"true\" ExtendedHandshake=\"true\">\n"
      "      <Transport Hostname=\"127.0.0.1\" Port=\"9081\" Protocol=\"http\" ConnectionTTL=\"10\">\n"
      "        <Property Name=\"keyring\" Value=\"k.p12\"/>\n"
      "      </Transport>\n"
      "    </Server>\n"
      "    " + server("b") + "\n"
      "    <ClusterAddress Name=\"front\"><Transport Hostname=\"127.0.0.1\" Port=\"9090\" Protocol=\"http\"/></ClusterAddress>\n"
      "    <PrimaryServers><Server Name=\"a\"/></PrimaryServers>\n"
      "    <BackupServers><Server Name=\"B\"/></BackupServers>\n"
      "  </ServerCluster>\n"
      "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerCluster=\"cluster\"/>\n"
      "  <TrustedProxyGroup><TrustedProxy Name=\"127.0.0.1\"/></TrustedProxyGroup>\n"
      "  <RequestMetrics rmEnabled=\"true\" loggingEnabled=\"true\" traceLevel=\"DEBUG\">\n"
      "    <filters type=\"URI\" enable=\"true\"><filterValues value=\"/app/*\" enable=\"true\"/></filters>\n"
      "  </RequestMetrics>\n"
      "</Config>\n";
  Reading r(xml);
  // Stops here if the file was refused; the checks below follow pointers into the Config.
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r.status(), 0);
  Config* c = r.config();

  EXPECT_EQ(configGetRefreshInterval(c), 30);
  // The file gives kilobytes and the getter bytes: 128 becomes 131072.
  EXPECT_EQ(configGetResponseChunkSize(c), 128 * 1024);
  EXPECT_EQ(configGetASDisableNagle(c), 1);
  EXPECT_EQ(configGetIISDisableNagle(c), 1);
  EXPECT_EQ(configGetIISDisableFlushFlag(c), 1);
  EXPECT_EQ(configGetAcceptAllContent(c), 0);
  EXPECT_EQ(configGetChunkedResponse(c), 1);
  EXPECT_EQ(configGetAppServerPortPreference(c), 1);
  EXPECT_EQ(configGetIISPluginPriority(c), 2);
  EXPECT_EQ(configGetMaximumHeaders(c), 500);
  EXPECT_EQ(configGetTrustedProxyEnable(c), 1);
  EXPECT_EQ(configGetSSLConsolidate(c), 1);
  EXPECT_EQ(configGetStrictSecurity(c), 1);
  EXPECT_STREQ(configGetSSLPKCSDriver(c), "/lib/pkcs11.so");
  EXPECT_STREQ(configGetSSLPKCSPassword(c), "pin");
  EXPECT_EQ(configGetConvertQueryStringToJobCCSID(c), 1);
  EXPECT_EQ(configGetVHostMatchingCompat(c), 1);
  // No WLM library is named in the file, so this stays off.
  EXPECT_EQ(configGetWlmEnabled(c), 0);

  // The Log element made its own Logger the current one; the Reading puts the earlier one back
  // when the test ends.
  Logger* logger = logGetCurrent();
  EXPECT_STREQ(logGetName(logger), log.c_str());
  EXPECT_EQ(logger->level, LOG_STATS);

  EXPECT_STREQ(propertyValue(c->properties, "esiEnable"), "false");

  VhostGroup* hosts = configGetVhostGroup(c, "hosts");
  ASSERT_NE(hosts, nullptr);
  ListCursor vc;
  Vhost* last = vhostGroupGetFirstVhost(hosts, &vc);
  ASSERT_NE(last, nullptr);
  // The host "*" is stored as null, leaving only the port to compare.
  EXPECT_EQ(vhostGetHostname(last), nullptr);  // "*:443", added last, comes first
  EXPECT_EQ(vhostGetPort(last), 443);
  Vhost* first = vhostGroupGetNextVhost(hosts, &vc);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(vhostGetHostname(first), "www.example.com");
  EXPECT_EQ(vhostGetPort(first), 8080);

  UriGroup* uris = configGetUriGroup(c, "uris");
  ASSERT_NE(uris, nullptr);
  ListCursor uc;
  Uri* jsp = uriGroupGetFirstUri(uris, &uc);
  ASSERT_NE(jsp, nullptr);
  EXPECT_STREQ(uriGetAffinityCookie(jsp), "SID");
  EXPECT_STREQ(uriGetAffinityURL(jsp), "sid");

  ServerGroup* g = configGetServerGroup(c, "cluster");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(serverGroupGetLoadBalance(g), kLoadBalanceRandom);
  EXPECT_EQ(serverGroupGetRetryInterval(g), 45);
  EXPECT_EQ(serverGroupGetServerIOTimeoutRetry(g), 2);
  EXPECT_EQ(serverGroupGetRemoveSpecialHeaders(g), 0);
  EXPECT_EQ(serverGroupGetCloneSeparatorChange(g), 1);
  EXPECT_EQ(serverGroupGetIgnoreAffinityRequests(g), 0);
  // Both sizes are given in kilobytes and held in bytes: 2 gives 2048 and 8 gives 8192.
  EXPECT_EQ(serverGroupGetPostSizeLimit(g), 2048);
  EXPECT_EQ(serverGroupGetPostBufferSize(g), 8192);
  EXPECT_EQ(serverGroupGetGetDWLMTable(g), 1);
  EXPECT_EQ(serverGroupGetContinueTimeout(g), 3);
  // FailoverToNext and MarkBusyDown are written on Config but take effect per group, so they are
  // checked here on the group.
  EXPECT_EQ(serverGroupGetFailoverToNext(g), 1);
  EXPECT_EQ(serverGroupGetMarkBusyDown(g), 1);
  EXPECT_EQ(serverGroupGetServerCount(g), 2);

  Server* a = findServer(g, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(serverGetCloneID(a), "ca");
  // The weight stays 3 because the second server has the default of 1, and the common divisor of 3
  // and 1 is 1.
  EXPECT_EQ(serverGetMaxWeight(a), 3);
  EXPECT_EQ(serverGetConnectTimeout(a), 7);
  // The sign of "-20" is kept apart from the amount: the time-out is 20 seconds, and the minus
  // turns on the flag checked next.
  EXPECT_EQ(serverGetServerIOTimeout(a), 20);
  EXPECT_EQ(serverGetIOTimeoutMarksDown(a), 1);
  EXPECT_EQ(serverGetMaxConnections(a), 50);
  EXPECT_EQ(serverGetWaitForContinue(a), 1);
  EXPECT_EQ(serverGetExtendedHandshake(a), 1);
  ListCursor tc;
  Transport* t = serverGetFirstHttpTransport(a, &tc);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(transportGetHostname(t), "127.0.0.1");
  EXPECT_EQ(transportGetPort(t), 9081);
  EXPECT_EQ(transportGetConnectionTTL(t), 10);
  // A Property inside a Transport belongs to that Transport, and the next line shows that it did
  // not also reach the Config.
  EXPECT_STREQ(propertyValue(transportGetProperties(t), "keyring"), "k.p12");
  EXPECT_EQ(propertyValue(c->properties, "keyring"), nullptr);

  Server* front = serverGroupGetClusterAddress(g);
  ASSERT_NE(front, nullptr);
  EXPECT_STREQ(serverGetName(front), "front");
  // The cluster address is kept apart from the candidates, which is also why the server count
  // above is 2 and not 3.
  EXPECT_EQ(findServer(g, "front"), nullptr);

  ListCursor pc;
  Server* primary = serverGroupGetFirstPrimaryServer(g, &pc);
  // The list refers to the very server the cluster defines, not to a second one with the same
  // name.
  EXPECT_EQ(primary, a);
  EXPECT_EQ(serverGroupGetPrimaryServerCount(g), 1);
  ListCursor bc;
  EXPECT_EQ(serverGroupGetFirstBackupServer(g, &bc), findServer(g, "b"));  // names match without case
  EXPECT_EQ(serverGroupGetBackupServerCount(g), 1);

  ListCursor rc;
  Route* route = configGetFirstRoute(c, &rc);
  ASSERT_NE(route, nullptr);
  // Compared as pointers: the route must refer to the groups of this Config, not to copies of
  // them.
  EXPECT_EQ(routeGetVhostGroup(route), hosts);
  EXPECT_EQ(routeGetUriGroup(route), uris);
  EXPECT_EQ(routeGetServerGroup(route), g);

  TproxyGroup* proxies = configGetTproxyGroup(c);
  ASSERT_NE(proxies, nullptr);
  ListCursor xc;
  Tproxy* proxy = tproxyGroupGetFirstTproxy(proxies, &xc);
  ASSERT_NE(proxy, nullptr);
  EXPECT_STREQ(tproxyGetAddress(proxy), "127.0.0.1");

  QXReqMetrics* rm = configGetReqMetrics(c);
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->rmEnabled, 1);
  EXPECT_EQ(rm->logEnabled, 1);
  EXPECT_EQ(rm->traceLevel, 3);
  ASSERT_NE(rm->uriFilter, nullptr);
  EXPECT_EQ(rm->uriFilter->enable, 1);
  ASSERT_NE(rm->uriFilter->values, nullptr);
  EXPECT_STREQ(rm->uriFilter->values->value, "/app/*");
}

TEST(ConfigParser, LoadsTheSampleConfiguration) {
  const std::string source = __FILE__;
  // The sample is found from this source file's own path, which must contain "/tests/". It has to
  // be an absolute path, because the current directory changes before the sample is read.
  const std::string sample = source.substr(0, source.rfind("/tests/")) + "/examples/plugin-cfg.xml";
  ScratchDir dir;
  // The sample's log goes to build/run, so both directories must exist below the scratch directory
  // before the file is read.
  ASSERT_EQ(::mkdir(dir.file("build").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("build/run").c_str(), 0700), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // the sample's log path is relative
  {
    // Declared before the Reading and so destroyed after it: by then the Reading has put back the
    // Logger that was current when it began.
    LogCapture cap(LOG_WARNING);
    Reading r(sample, true);
    ASSERT_TRUE(r.ok()) << r.status();
    Config* c = r.config();
    EXPECT_EQ(configGetResponseChunkSize(c), 64 * 1024);
    ServerGroup* g = configGetServerGroup(c, "app_cluster");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(serverGroupGetServerCount(g), 2);
    EXPECT_EQ(serverGetMaxWeight(findServer(g, "app1")), 1);  // 2 and 2 reduced by 2
    EXPECT_EQ(serverGroupGetPrimaryServerCount(g), 2);
    EXPECT_EQ(serverGroupGetPostBufferSize(g), 65536);
    EXPECT_EQ(uriNames(configGetUriGroup(c, "app_uris")), (std::vector<std::string>{"*.jsp", "/app", "/app/*"}));
    ListCursor rc;
    EXPECT_EQ(routeGetServerGroup(configGetFirstRoute(c, &rc)), g);
    EXPECT_NE(configGetTproxyGroup(c), nullptr);
    EXPECT_STREQ(configGetPluginInstallRoot(), "build");
    EXPECT_STREQ(logGetName(logGetCurrent()), "build/run/quelta.log");
    // The sample has to read without a single captured warning or error, and each one found is
    // printed.
    for (const CapturedLine& l : cap.lines()) ADD_FAILURE() << "unexpected: " << l.text;
  }
  // The install root belongs to the process and would otherwise be seen by the tests that run
  // later.
  configClearPluginInstallRoot();
  ASSERT_EQ(::chdir(cwd), 0);
}

// ---- Attribute values -----------------------------------------------------

TEST(ConfigParser, ValueKindsFollowTheirRules) {
  // The getter is part of the case, so one loop can test flags and numbers alike. A flag is on
  // only for "true" in any mix of case, so "yes" and "1" leave it off. A number may follow blanks
  // and a sign and ends at the first other character: " 42abc" gives 42, "abc" gives 0, and a
  // value too large for an int becomes 2147483647.
  struct Case {
    const char* attribute;
    const char* value;
    int expected;
    int (*get)(const Config*);
  } cases[] = {
      {"ASDisableNagle", "True", 1, configGetASDisableNagle},   // true-flag
      {"ASDisableNagle", "tRUE", 1, configGetASDisableNagle},
      {"ASDisableNagle", "yes", 0, configGetASDisableNagle},
      {"ASDisableNagle", "1", 0, configGetASDisableNagle},
      {"AcceptAllContent", "no", 0, configGetAcceptAllContent},
      {"RefreshInterval", " 42abc", 42, configGetRefreshInterval},  // number
      {"RefreshInterval", "-7", -7, configGetRefreshInterval},
      {"RefreshInterval", "+5", 5, configGetRefreshInterval},
      {"RefreshInterval", "abc", 0, configGetRefreshInterval},
      {"RefreshInterval", "99999999999", 2147483647, configGetRefreshInterval},
      {"HTTPMaxHeaders", "12x", 12, configGetMaximumHeaders},
  };
  for (const Case& k : cases) {
    Reading r(config("", std::string(k.attribute) + "=\"" + k.value + "\""));
    ASSERT_TRUE(r.ok()) << k.attribute;
    EXPECT_EQ(k.get(r.config()), k.expected) << k.attribute << "=" << k.value;
  }
  // false-flag: only "False" turns the setting off.
  struct FlagCase {
    const char* value;
    int expected;
  } flags[] = {{"False", 0}, {"FALSE", 0}, {"no", 1}, {"0", 1}, {"True", 1}};
  for (const FlagCase& k : flags) {
    // These flags work the other way round: anything but "false" in some mix of case leaves the
    // setting on, so "no" and "0" both give 1.
    Reading r(config(cluster("g", server("s"), std::string("RemoveSpecialHeaders=\"") + k.value + "\"")));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(serverGroupGetRemoveSpecialHeaders(configGetServerGroup(r.config(), "g")), k.expected) << k.value;
  }
}

TEST(ConfigParser, EnumeratedConfigValuesWarnAndDefault) {
  // port and priority are the stored numbers: 0 for HostHeader and 1 for WebServerPort, 0 for high
  // and 1 for medium. A null warning means that nothing may be logged.
  struct Case {
    const char* attributes;
    int port;
    int priority;
    const char* warning;
  } cases[] = {
      {"AppServerPortPreference=\"HOSTHEADER\" IISPluginPriority=\"Medium\"", 0, 1, nullptr},
      {"AppServerPortPreference=\"webserverport\" IISPluginPriority=\"HIGH\"", 1, 0, nullptr},
      {"IISPluginPriority=\"urgent\"", 0, 0,
       "qx_config_parser: 'urgent' is not a recognized IISPluginPriority level, defaulting to 'HIGH'"},
      {"AppServerPortPreference=\"both\"", 0, 0,
       "qx_config_parser: 'both' is not a recognized AppServerPortPreference value, defaulting to 'HostHeader'"},
  };
  for (const Case& k : cases) {
    LogCapture cap(LOG_WARNING);
    Reading r(config("", k.attributes));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(configGetAppServerPortPreference(r.config()), k.port) << k.attributes;
    EXPECT_EQ(configGetIISPluginPriority(r.config()), k.priority) << k.attributes;
    if (k.warning != nullptr) {
      EXPECT_TRUE(cap.has(LOG_WARNING, k.warning)) << k.attributes;
    } else {
      // Recognized values, whatever their case, must pass without any message.
      EXPECT_TRUE(cap.lines().empty()) << k.attributes;
    }
  }
}

TEST(ConfigParser, ResponseChunkSizeOutsideItsRangeBecomes64) {
  const char* kError = "qx_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default value of 64k.";
  // Both ends of the range, 1 and 2000000, are accepted as they stand. The upper end times 1024 is
  // 2048000000, which still fits in an int.
  struct Case {
    const char* value;
    int kilobytes;
    bool error;
  } cases[] = {{"0", 64, true}, {"2000001", 64, true}, {"-5", 64, true}, {"1", 1, false}, {"100", 100, false},
               {"2000000", 2000000, false}};
  for (const Case& k : cases) {
    LogCapture cap(LOG_ERROR);
    Reading r(config("", std::string("ResponseChunkSize=\"") + k.value + "\""));
    ASSERT_TRUE(r.ok());
    // Reads the field itself, which holds kilobytes, and not the getter, which gives bytes.
    EXPECT_EQ(r.config()->responseChunkSize, k.kilobytes) << k.value;
    EXPECT_EQ(cap.has(LOG_ERROR, kError), k.error) << k.value;
  }
}

TEST(ConfigParser, UnknownConfigAttributeIsReportedAndReadingGoesOn) {
  LogCapture cap(LOG_ERROR);
  // The unknown attribute stands first, so the check of RefreshInterval shows that the attributes
  // after it are still read.
  Reading r(config("", "Bogus=\"1\" RefreshInterval=\"9\""));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config_parser: handleConfigStart: Unknown property Bogus"));
  EXPECT_EQ(configGetRefreshInterval(r.config()), 9);
}

// What the module ignores stays ignored; the log now says so, with the
// line, and rates a port that cannot be connected to as an ERROR.
TEST(ConfigParser, FindingsAreLoggedAtTheirLineAndChangeNothing) {
  LogCapture cap(LOG_WARNING);
  TempFile file(config("\n" + cluster("g", "<Server Name=\"a\" Wieght=\"5\">\n<Transport Hostname=\"127.0.0.1\" "
                                             "Port=\"99999\" Protocol=\"http\"/></Server>")));
  Reading r(file.path(), true);
  ASSERT_TRUE(r.ok());
  Server* a = findServer(configGetServerGroup(r.config(), "g"), "a");
  ASSERT_NE(a, nullptr);
  // The misspelt weight of 5 has no effect: the server keeps the default of 1.
  EXPECT_EQ(serverGetMaxWeight(a), 1);
  EXPECT_TRUE(cap.has(LOG_WARNING, "qx_config_parser: Server has no attribute Wieght; it is ignored. line 2 of " +
                                       file.path()));
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config_parser: Transport Port=\"99999\" is not a port number from 1 to 65535. "
                                     "line 3 of " + file.path()));
  EXPECT_FALSE(cap.contains("no Route")) << "only a check asks for routes";
}

TEST(ConfigParser, LogLevelNamesMapToLevels) {
  ScratchDir dir;
  // Names are matched without regard to case, and one that is not known, such as "loud", gives the
  // ERROR level.
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"warn", LOG_WARNING}, {"WARN", LOG_WARNING}, {"Trace", LOG_TRACE}, {"debug", LOG_DEBUG},
               {"Detail", LOG_DETAIL}, {"stats", LOG_STATS}, {"Error", LOG_ERROR}, {"loud", LOG_ERROR}};
  for (const Case& k : cases) {
    // Each case gets a log file of its own, so the name check below shows that this reading, not
    // an earlier one, set the current Logger.
    const std::string log = dir.file(std::string("log-") + k.name);
    Reading r(config("<Log Name=\"" + log + "\" LogLevel=\"" + k.name + "\"/>"));
    ASSERT_TRUE(r.ok());
    EXPECT_STREQ(logGetName(logGetCurrent()), log.c_str());
    EXPECT_EQ(logGetCurrent()->level, k.level) << k.name;
  }
}

TEST(ConfigParser, UnwritableLogKeepsThePreviousLogger) {
  LogCapture cap(LOG_ERROR);
  Logger* before = logGetCurrent();
  Reading r(config("<Log Name=\"/no/such/dir/plugin.log\" LogLevel=\"Trace\"/>"));
  ASSERT_TRUE(r.ok());
  // A log that cannot be opened does not fail the reading; messages go on to the Logger that was
  // there before.
  EXPECT_EQ(logGetCurrent(), before);
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_config_parser: handleLogEnd: Failed to open log file: '/no/such/dir/plugin.log', OS Err: 2 "
                      "(No such file or directory)"));
}

// A configuration test reads the Log element but keeps the current Logger,
// so the messages of the whole reading reach the one that runs the test.
TEST(ConfigParser, CheckOnlyReadingLeavesTheCurrentLoggerInPlace) {
  ScratchDir dir;
  const std::string log = dir.file("plugin.log");
  TempFile file(config("<Log Name=\"" + log + "\" LogLevel=\"Trace\"/><Route UriGroup=\"missing\"/>"));
  LogCapture cap(LOG_ERROR);
  Logger* before = logGetCurrent();
  // The parser is used directly here because check-only has to be set between creating it and
  // parsing, and Reading does both in one go.
  ConfigParser* parser = configParserCreate(file.path().c_str());
  configParserSetCheckOnly(parser, 1);
  EXPECT_FALSE(configParserParse(parser));
  EXPECT_EQ(configParserGetStatus(parser), 4);
  configParserDestroy(parser, 1);
  EXPECT_EQ(logGetCurrent(), before);
  // The failing Route comes after the Log element, so this message would have gone to the new log
  // if the element had replaced the Logger.
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config: configGetUriGroup: Failed to find uri group for missing"));
  FILE* f = std::fopen(log.c_str(), "r");
  EXPECT_EQ(f, nullptr) << "a configuration test must not create the log file";
  if (f != nullptr) std::fclose(f);
}

TEST(ConfigParser, PropertyWithAnUnknownAttributeFailsTheReading) {
  LogCapture cap(LOG_ERROR);
  // Stricter than for Config, where an attribute that is not known is only reported: here it ends
  // the reading with status 4.
  Reading r(config("<Property Name=\"a\" Value=\"b\" Colour=\"red\"/>"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status(), 4);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config_parser: handlePropertyStart: Unknown attribute: Colour"));
}

// ---- Server groups --------------------------------------------------------

TEST(ConfigParser, WeightsAreReducedByTheirCommonDivisor) {
  // Zero weights are left out when the divisor is found and stay zero: for 12, 0, 18 the divisor
  // is 6 and the result 2, 0, 3. With nothing but zeros the divisor is 1, so nothing is divided by
  // zero.
  struct Case {
    std::vector<int> weights;
    std::vector<int> expected;
    int divisor;
  } cases[] = {
      {{2, 4, 6}, {1, 2, 3}, 2},
      {{0, 4, 6}, {0, 2, 3}, 2},
      {{3, 5}, {3, 5}, 1},
      {{0, 0}, {0, 0}, 1},
      {{12, 0, 18}, {2, 0, 3}, 6},
  };
  for (const Case& k : cases) {
    std::string servers;
    // The names s0, s1 and so on tie each weight to its server, since the group does not list them
    // in file order.
    for (size_t i = 0; i < k.weights.size(); ++i)
      servers += server("s" + std::to_string(i), "LoadBalanceWeight=\"" + std::to_string(k.weights[i]) + "\"");
    LogCapture cap(LOG_DEBUG);
    Reading r(config(cluster("g", servers)));
    ASSERT_TRUE(r.ok());
    ServerGroup* g = configGetServerGroup(r.config(), "g");
    for (size_t i = 0; i < k.weights.size(); ++i) {
      Server* s = findServer(g, ("s" + std::to_string(i)).c_str());
      EXPECT_EQ(serverGetMaxWeight(s), k.expected[i]) << "server " << i << " of case with divisor " << k.divisor;
      // With two servers or more, marking a server down stays in effect; the next test shows the
      // other case.
      EXPECT_EQ(serverGetIgnoreMarkDown(s), 0);
    }
    // The message is written even when the divisor is 1 and nothing changes.
    EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_config_parser: normalizeServerGroupWeights: Weights for g reduced by " +
                                       std::to_string(k.divisor) + "."));
  }
}

TEST(ConfigParser, OneServerGroupKeepsItsWeightAndIgnoresMarkDown) {
  LogCapture cap(LOG_DEBUG);
  Reading r(config(cluster("g", server("only", "LoadBalanceWeight=\"4\""))));
  ASSERT_TRUE(r.ok());
  Server* s = findServer(configGetServerGroup(r.config(), "g"), "only");
  // A group with one server is not reduced at all: 4 stays 4, where the rule for several servers
  // would give 1.
  EXPECT_EQ(serverGetMaxWeight(s), 4);
  EXPECT_EQ(serverGetIgnoreMarkDown(s), 1);
  EXPECT_FALSE(cap.contains("normalizeServerGroupWeights"));
}

TEST(ConfigParser, NegativeWeightAndEmptyGroupFailTheReading) {
  {
    LogCapture cap(LOG_ERROR);
    // Only values below zero are refused; a weight of 0 is accepted, as the test of the common
    // divisor shows.
    Reading r(config(cluster("g", server("s", "LoadBalanceWeight=\"-2\""))));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status(), 4);
    EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config_parser: handleServerStart: LoadBalanceWeight must be a positive integer: -2"));
  }
  {
    LogCapture cap(LOG_ERROR);
    // A cluster without servers is found out at its end tag, when the group would be added.
    Reading r(config(cluster("g", "")));
    EXPECT_EQ(r.status(), 4);
    EXPECT_TRUE(cap.has(LOG_ERROR,
                        "qx_config_parser: handleServerGroupEnd: Attempting to add a server group with no servers"));
  }
}

TEST(ConfigParser, PrimaryAndBackupListsKeepTheFileOrder) {
  LogCapture cap(LOG_ERROR);
  // The lists name servers without regard to case, so "s1" finds S1. A name that no server has is
  // reported and left out, and the reading still succeeds.
  Reading r(config(cluster("g", server("S1") + server("S2") + server("S3") +
                                    "<PrimaryServers><Server Name=\"S2\"/><Server Name=\"s1\"/><Server Name=\"gone\"/>"
                                    "</PrimaryServers><BackupServers><Server Name=\"S3\"/></BackupServers>")));
  ASSERT_TRUE(r.ok());
  ServerGroup* g = configGetServerGroup(r.config(), "g");
  ListCursor c;
  std::vector<std::string> primary;
  for (Server* s = serverGroupGetFirstPrimaryServer(g, &c); s != nullptr; s = serverGroupGetNextPrimaryServer(g, &c))
    primary.push_back(serverGetName(s));
  // S2 before S1 is the order of the list, not the order in which the cluster defines its servers.
  EXPECT_EQ(primary, (std::vector<std::string>{"S2", "S1"}));
  EXPECT_EQ(serverGroupGetPrimaryServerCount(g), 2);
  EXPECT_EQ(serverGroupGetBackupServerCount(g), 1);
  EXPECT_EQ(serverGroupGetServerCount(g), 3);  // the listed names are no extra servers
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config_parser: converNameListToServerList: Failed to find server gone"));
}

TEST(ConfigParser, UnresolvableTransportDropsTheServerOnlyWithIgnoreDNSFailures) {
  // The top-level domain "invalid" is reserved and never resolves, so the second server fails
  // wherever the test runs.
  const std::string servers = server("good") + server("bad", "", "no-such-host.invalid");
  {
    Reading r(config(cluster("g", servers), "IgnoreDNSFailures=\"true\""));
    ASSERT_TRUE(r.ok());
    ServerGroup* g = configGetServerGroup(r.config(), "g");
    EXPECT_EQ(serverGroupGetServerCount(g), 1);
    EXPECT_NE(findServer(g, "good"), nullptr);
    EXPECT_EQ(findServer(g, "bad"), nullptr);
    // Servers are counted after the drop: with "bad" gone, "good" is the only one left and is
    // treated as a group of one.
    EXPECT_EQ(serverGetIgnoreMarkDown(findServer(g, "good")), 1);
  }
  {
    Reading r(config(cluster("g", servers)));
    // Without the setting, one host that does not resolve is enough to refuse the whole file.
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status(), 4);
  }
}

TEST(ConfigParser, TransportGetsConnectionTTL28UnlessItSaysOtherwise) {
  // The second transport gives no Protocol either, and still has to turn up among the plain HTTP
  // transports below.
  Reading r(config(cluster("g", server("a") +
                                    "<Server Name=\"b\"><Transport Hostname=\"127.0.0.1\" Port=\"1\" ConnectionTTL=\"5\"/></Server>")));
  ASSERT_TRUE(r.ok());
  ServerGroup* g = configGetServerGroup(r.config(), "g");
  ListCursor c;
  EXPECT_EQ(transportGetConnectionTTL(serverGetFirstHttpTransport(findServer(g, "a"), &c)), 28);
  EXPECT_EQ(transportGetConnectionTTL(serverGetFirstHttpTransport(findServer(g, "b"), &c)), 5);
}

TEST(ConfigParser, PostSizesThatWouldOverflowAreRefused) {
  // Kilobytes become bytes in an int: 2097151 times 1024 is 2147482624 and fits, while 2097152
  // times 1024 is one more than the largest int. A refused value leaves the default in place,
  // 65536 for the buffer and -1 for the limit. A limit of -1 is accepted and stays -1; it is not
  // multiplied.
  struct Case {
    const char* attributes;
    int bufferBytes;
    int limitBytes;
    bool error;
  } cases[] = {
      {"PostBufferSize=\"2097151\" PostSizeLimit=\"2097151\"", 2097151 * 1024, 2097151 * 1024, false},
      {"PostBufferSize=\"0\" PostSizeLimit=\"0\"", 0, 0, false},
      {"PostBufferSize=\"2097152\"", 65536, -1, true},
      {"PostBufferSize=\"-1\"", 65536, -1, true},
      {"PostSizeLimit=\"2097152\"", 65536, -1, true},
      {"PostSizeLimit=\"99999999999\"", 65536, -1, true},
      {"PostSizeLimit=\"-1\"", 65536, -1, false},
  };
  for (const Case& k : cases) {
    LogCapture cap(LOG_ERROR);
    Reading r(config(cluster("g", server("s"), k.attributes)));
    ASSERT_TRUE(r.ok()) << k.attributes;
    ServerGroup* g = configGetServerGroup(r.config(), "g");
    EXPECT_EQ(serverGroupGetPostBufferSize(g), k.bufferBytes) << k.attributes;
    EXPECT_EQ(serverGroupGetPostSizeLimit(g), k.limitBytes) << k.attributes;
    // Looks for the common start of both messages, so one check serves the buffer and the limit.
    EXPECT_EQ(cap.contains("qx_config_parser: handleServerGroupStart: Post"), k.error) << k.attributes;
  }
}

// ---- URIs, hosts, routes, proxies -------------------------------------------

TEST(ConfigParser, WildcardUriGetsAnExactCompanionBeforeIt) {
  Reading r(config("<UriGroup Name=\"u\"><Uri Name=\"/app/*\" AffinityCookie=\"APPSID\" AffinityURLIdentifier=\"appsid\"/>"
                   "<Uri Name=\"/*\"/><Uri Name=\"*\"/></UriGroup>"));
  ASSERT_TRUE(r.ok());
  UriGroup* g = configGetUriGroup(r.config(), "u");
  EXPECT_EQ(uriNames(g), (std::vector<std::string>{"*", "", "/*", "/app", "/app/*"}));
  ListCursor c;
  for (Uri* u = uriGroupGetFirstUri(g, &c); u != nullptr; u = uriGroupGetNextUri(g, &c)) {
    if (std::string(uriGetName(u)) == "/app") {
      // The companion takes over the cookie name but not the URL identifier: that is the default,
      // not "appsid". Its score of 4 equals the length of "/app".
      EXPECT_STREQ(uriGetAffinityCookie(u), "APPSID");
      EXPECT_STREQ(uriGetAffinityURL(u), "jsessionid");
      EXPECT_EQ(uriGetScore(u), 4);
    }
    if (std::string(uriGetName(u)).empty()) {
      EXPECT_EQ(uriGetPattern(u), nullptr);
    }
  }
}

TEST(ConfigParser, VirtualHostWithAnInvalidNameIsDropped) {
  LogCapture cap(LOG_ERROR);
  // The first name opens a bracket for an IPv6 address and never closes it. Only this host is
  // dropped; its group and the second host stay.
  Reading r(config("<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"[::1:80\"/><VirtualHost Name=\"a.example\"/>"
                   "</VirtualHostGroup>"));
  ASSERT_TRUE(r.ok());
  ListCursor c;
  VhostGroup* g = configGetVhostGroup(r.config(), "v");
  Vhost* v = vhostGroupGetFirstVhost(g, &c);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(vhostGetHostname(v), "a.example");
  // Nothing may follow, which shows that no half-built host was added in place of the refused one.
  EXPECT_EQ(vhostGroupGetNextVhost(g, &c), nullptr);
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_config_parser: handleVhostStart: Ignoring virtual host '[::1:80': not a valid host[:port]"));
}

TEST(ConfigParser, RouteToAnUndefinedGroupFailsTheReading) {
  // Each route has a single reference that cannot be resolved, so the message belongs to that kind
  // of group. The last one also shows that ServerGroup is accepted as another name for
  // ServerCluster.
  struct Case {
    const char* route;
    const char* message;
  } cases[] = {
      {"<Route UriGroup=\"missing\" ServerCluster=\"g\"/>", "qx_config_parser: resolveConfigRoutes: Failed to set the uri group"},
      {"<Route VirtualHostGroup=\"missing\" ServerCluster=\"g\"/>",
       "qx_config_parser: resolveConfigRoutes: Failed to set the vhost group"},
      {"<Route ServerGroup=\"missing\"/>", "qx_config_parser: resolveConfigRoutes: Failed to set the server group"},
  };
  for (const Case& k : cases) {
    LogCapture cap(LOG_ERROR);
    Reading r(config(cluster("g", server("s")) + k.route));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status(), 4);
    EXPECT_TRUE(cap.has(LOG_ERROR, k.message)) << k.route;
  }
  Reading r(config(cluster("g", server("s")) + "<Route ServerGroup=\"g\"/>"));
  ASSERT_TRUE(r.ok());
  ListCursor c;
  Route* route = configGetFirstRoute(r.config(), &c);
  // A route may leave out its UriGroup, which then stays null; only a name that cannot be found is
  // an error.
  EXPECT_EQ(routeGetUriGroup(route), nullptr);
  EXPECT_EQ(routeGetServerGroup(route), configGetServerGroup(r.config(), "g"));
}

TEST(ConfigParser, RefusedTrustedProxyFailsTheReading) {
  // A trusted proxy whose name does not resolve is not passed over: the whole file is refused.
  Reading r(config("<TrustedProxyGroup><TrustedProxy Name=\"no-such-host.invalid\"/></TrustedProxyGroup>"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status(), 4);
}

// ---- Request metrics and WLM ------------------------------------------------

TEST(ConfigParser, RequestMetricsSettingsAndFilters) {
  // Captures at trace level because the filter lines checked at the end are written only there.
  LogCapture cap(LOG_TRACE);
  Reading r(config(
      "<RequestMetrics rmEnabled=\"TRUE\" armEnabled=\"true\" loggingEnabled=\"false\" traceLevel=\"hops\">"
      "<filters enable=\"true\" type=\"SOURCE_IP\"><filterValues enable=\"true\" value=\"10.1.*\"/>"
      "<filterValues enable=\"no\" value=\"192.168.0.7\"/></filters>"
      "<filters enable=\"false\" type=\"uri\"><filterValues enable=\"True\" value=\"/app/*\"/></filters>"
      "<filters enable=\"true\" type=\"OTHER\"><filterValues value=\"x\"/></filters>"
      "</RequestMetrics>"));
  ASSERT_TRUE(r.ok());
  QXReqMetrics* rm = configGetReqMetrics(r.config());
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->version, 1);
  EXPECT_EQ(rm->rmEnabled, 1);
  // ARM was asked for but is off in the result, because its library could not be loaded.
  EXPECT_EQ(rm->armEnabled, 0);
  EXPECT_EQ(rm->logEnabled, 0);
  EXPECT_EQ(rm->traceLevel, 1);
  ASSERT_NE(rm->ipFilter, nullptr);
  EXPECT_EQ(rm->ipFilter->enable, 1);
  ASSERT_NE(rm->ipFilter->values, nullptr);
  EXPECT_STREQ(rm->ipFilter->values->value, "192.168.0.7");  // added last, first in the chain
  // Only "true" in some case turns a value on, so "no" gives 0.
  EXPECT_EQ(rm->ipFilter->values->enable, 0);
  ASSERT_NE(rm->ipFilter->values->next, nullptr);
  EXPECT_STREQ(rm->ipFilter->values->next->value, "10.1.*");
  EXPECT_EQ(rm->ipFilter->values->next->enable, 1);
  ASSERT_NE(rm->uriFilter, nullptr);
  // The filter's switch and the switches of its values are kept apart: this filter is off while
  // its value is on. The type was written as "uri", so the type name is matched without regard to
  // case.
  EXPECT_EQ(rm->uriFilter->enable, 0);
  EXPECT_EQ(rm->uriFilter->values->enable, 1);
  // No agent library is found through this test's PATH.
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_arm: loadArmLibrary: Failed to load arm library"));
  // ARM is asked for when the element ends; the agent is looked for when the file is read.
  EXPECT_TRUE(cap.contains("ReqMetrics config: rmEnable=1, armEnable=1, logEnable=0, traceLevel=1, ip="));
  EXPECT_TRUE(cap.has(LOG_TRACE, "ipFilters: type=SOURCE_IP, enable=1"));
  EXPECT_TRUE(cap.has(LOG_TRACE, "value=192.168.0.7, enable=0"));
  EXPECT_TRUE(cap.has(LOG_TRACE, "uriFilters: type=uri, enable=0"));
}

// Only an absolute ArmLibrary is loaded; the current directory never picks
// the agent. The rules are this platform's.
TEST(ConfigParser, ArmLibraryMustBeAnAbsolutePath) {
  // "C:libarm4.dll" names a drive but no root, so it depends on that drive's current directory and
  // is not absolute under either set of rules.
  const struct {
    const char* library;
    bool absoluteOnPosix;
    bool absoluteOnWindows;
  } cases[] = {
      {"/nonexistent/arm/libarm4.so", true, false},
      {"C:\\nonexistent\\arm\\libarm4.dll", false, true},
      {"\\\\nonexistent\\share\\libarm4.dll", false, true},
      {"arm/libarm4.so", false, false},
      {"C:libarm4.dll", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    // The table holds both answers, and the one for the platform the test runs on is picked here.
    const bool absolute = kPathRules == PathRules::kWindows ? c.absoluteOnWindows : c.absoluteOnPosix;
    LogCapture cap(LOG_WARNING);
    Reading r(config(std::string("<Property Name=\"ArmLibrary\" Value=\"") + c.library + "\"/>"
                     "<RequestMetrics rmEnabled=\"true\" armEnabled=\"true\"/>"));
    ASSERT_TRUE(r.ok());
    // Exactly one of the two messages is expected: this one for a path that is turned away, the
    // load failure for a path that is tried.
    EXPECT_EQ(cap.contains(std::string("ArmLibrary \"") + c.library + "\" is not an absolute path; ARM stays off"),
              !absolute);
    // An absolute path is tried, and none of these names a file.
    EXPECT_EQ(cap.has(LOG_ERROR, "lib_arm: loadArmLibrary: Failed to load arm library"), absolute);
    // ARM ends up off in both cases, and the reading itself succeeds.
    EXPECT_EQ(configGetReqMetrics(r.config())->armEnabled, 0);
  }
}

TEST(ConfigParser, TraceLevelNamesAndDigits) {
  // Calls the setter without a file. Names in any case and the digits up to 3 are understood;
  // anything else, such as "verbose" or "4", gives level 0.
  struct Case {
    const char* text;
    int level;
  } cases[] = {{"NONE", 0}, {"1", 1}, {"perf_debug", 2}, {"3", 3}, {"Debug", 3}, {"verbose", 0}, {"4", 0}};
  for (const Case& k : cases) {
    QXReqMetrics* rm = reqMetricsCreate();
    ASSERT_NE(rm, nullptr);
    // The setter returns 1 for text it does not know as well, so its result does not tell whether
    // the text was recognized.
    EXPECT_EQ(reqMetricsSetTraceLevel(rm, k.text), 1);
    EXPECT_EQ(rm->traceLevel, k.level) << k.text;
    reqMetricsDestroy(rm);
  }
}

TEST(ConfigParser, AWlmLibraryThatDoesNotLoadLeavesTheRoutesInForce) {
  LogCapture cap(LOG_ERROR);
  Reading r(config("<Property Name=\"wlmlibrary\" Value=\"qx-no-such-wlm.dll\"/>"));
  // A WLM library that cannot be loaded does not fail the reading: WLM stays off and no library is
  // kept in the Config.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(configGetWlmEnabled(r.config()), 0);
  EXPECT_EQ(configGetWlmLibrary(r.config()), nullptr);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_wlm: loadWLMLibrary: Failed to load wlm library"));
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_wlm: wlmInit: Failed to load the wlm library"));
}

// ---- Refusals and what they leave behind -------------------------------------

TEST(ConfigParser, ElementsOutsideTheirParentFailTheReading) {
  const std::string group = "<ServerCluster Name=\"g\">";
  // The body is placed inside a Config element, so a wrong parent is the only fault in it. The
  // last three cases are about nesting an element in one of its own kind, which is refused even
  // where the parent would otherwise allow it.
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"<Transport Hostname=\"127.0.0.1\" Port=\"1\"/>",
       "qx_config_parser: handleStartElement: Transport is not inside an open Server or ClusterAddress element"},
      {"<VirtualHost Name=\"a\"/>", "qx_config_parser: handleStartElement: VirtualHost is not inside an open VirtualHostGroup element"},
      {"<Uri Name=\"/a\"/>", "qx_config_parser: handleStartElement: Uri is not inside an open UriGroup element"},
      {"<Server Name=\"s\"/>", "qx_config_parser: handleStartElement: Server is not inside an open ServerCluster element"},
      {"<PrimaryServers/>", "qx_config_parser: handleStartElement: PrimaryServers is not inside an open ServerCluster element"},
      {"<TrustedProxy Name=\"127.0.0.1\"/>",
       "qx_config_parser: handleStartElement: TrustedProxy is not inside an open TrustedProxyGroup element"},
      {"<filters type=\"URI\"/>", "qx_config_parser: handleStartElement: filters is not inside an open RequestMetrics element"},
      {"<RequestMetrics><filterValues value=\"x\"/></RequestMetrics>",
       "qx_config_parser: handleStartElement: filterValues is not inside an open filters element"},
      // The Server under PrimaryServers only names a server; it has no transports.
      {group + server("a") + "<PrimaryServers>" + server("a") + "</PrimaryServers></ServerCluster>",
       "qx_config_parser: handleStartElement: Transport is not inside an open Server or ClusterAddress element"},
      {"<VirtualHostGroup Name=\"o\"><VirtualHostGroup Name=\"i\"/></VirtualHostGroup>",
       "qx_config_parser: handleStartElement: VirtualHostGroup cannot be nested in another VirtualHostGroup element"},
      {group + "<Server Name=\"a\">" + server("b") + "</Server></ServerCluster>",
       "qx_config_parser: handleStartElement: Server cannot be nested in another Server element"},
      {"<Config/>", "qx_config_parser: handleStartElement: Config cannot be nested in another Config element"},
  };
  // Compared with the count at the start and not with zero, so the test does not depend on what
  // else is alive in the process.
  const int live = configLiveCount();
  for (const Case& k : cases) {
    LogCapture cap(LOG_ERROR);
    {
      // Kept in a block of its own so that the Reading is destroyed before the live count is
      // compared.
      Reading r(config(k.body));
      EXPECT_FALSE(r.ok()) << k.body;
      EXPECT_EQ(r.status(), 4) << k.body;
      EXPECT_TRUE(cap.has(LOG_ERROR, k.message)) << k.body;
    }
    EXPECT_EQ(configLiveCount(), live);
  }
}

TEST(ConfigParser, PropertyAfterATransportBelongsToTheConfig) {
  // The Transport is closed long before this Property begins. If the parser still held it as the
  // open one, the property would land there, which the last check rules out.
  Reading r(config(cluster("g", server("a")) + "<Property Name=\"esiEnable\" Value=\"true\"/>"));
  ASSERT_TRUE(r.ok());
  EXPECT_STREQ(propertyValue(r.config()->properties, "esiEnable"), "true");
  ListCursor c;
  Transport* t = serverGetFirstHttpTransport(findServer(configGetServerGroup(r.config(), "g"), "a"), &c);
  EXPECT_EQ(propertyValue(transportGetProperties(t), "esiEnable"), nullptr);
}

// Each of these fails with records open at several levels; the sanitizer
// build reports any of them left behind.
TEST(ConfigParser, FailedReadingsDestroyEveryOpenRecord) {
  // None of these elements is closed except the server "done", so at the point of failure the
  // group holds one finished server and has another one open, with a Transport and a Property
  // inside it.
  const std::string open = "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"h\">"
                           "<UriGroup Name=\"u\"><Uri Name=\"/x\"><Route ServerCluster=\"g\">"
                           "<TrustedProxyGroup><TrustedProxy Name=\"127.0.0.1\">"
                           "<RequestMetrics><filters type=\"URI\">"
                           "<ServerCluster Name=\"g\">" + server("done") + "<Server Name=\"s\">"
                           "<Transport Hostname=\"127.0.0.1\" Port=\"1\"><Property Name=\"p\" Value=\"v\">";
  // The first three are refused by the parser's own rules, and the last is a tag that the file
  // ends in the middle of.
  const char* failures[] = {
      "<Server Name=\"nested\"/>",
      "<Property Bad=\"1\"/>",
      "<Log Name=\"x\"><Log Name=\"y\"/></Log>",
      "<unclosed",
  };
  const int live = configLiveCount();
  for (const char* failure : failures) {
    // The text is passed without config(), which would add a closing Config tag.
    Reading r("<Config>" + open + failure);
    EXPECT_FALSE(r.ok()) << failure;
    EXPECT_EQ(r.status(), 4) << failure;
  }
  // Each Reading has ended with its turn of the loop, so a Config left behind by any of the four
  // would raise the count.
  EXPECT_EQ(configLiveCount(), live);
}

TEST(ConfigParser, MalformedOrMissingFiles) {
  {
    LogCapture cap(LOG_ERROR);
    Reading r("<Config><Route ServerCluster=\"g\"></Config>");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status(), 4);
    EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config_parser: configParserParse: Failed to parse the config file " + r.path()));
  }
  {
    LogCapture cap(LOG_ERROR);
    // A well-formed file with another root element never starts a Config, and the end handler is
    // the one to notice.
    Reading r("<Other></Other>");
    EXPECT_EQ(r.status(), 4);
    EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config_parser: handleEndElement: current config is NULL"));
  }
  {
    LogCapture cap(LOG_ERROR);
    Reading r("/no/such/plugin-cfg.xml", true);
    EXPECT_FALSE(r.ok());
    // Status 3 stands for a file that could not be opened; the refusals of content above give 4.
    EXPECT_EQ(r.status(), 3);
    EXPECT_TRUE(cap.has(LOG_ERROR,
                        "qx_config_parser: configParserParse: Failed to create the sxpParser object for /no/such/plugin-cfg.xml"));
  }
}

TEST(ConfigParser, RefusedFileLeavesProcessSettingsAlone) {
  // Both settings belong to the process, so the test starts from known values, whatever ran before
  // it.
  configSetFipsEnable(0);
  configClearPluginInstallRoot();
  // Comes before the failing Route in the file, so the value has been read by the time the file is
  // refused.
  const std::string body = "<Property Name=\"PluginInstallRoot\" Value=\"/opt/new\"/>";
  {
    Reading r(config(body + "<Route UriGroup=\"missing\"/>", "FIPSEnable=\"true\""));
    ASSERT_FALSE(r.ok());
  }
  EXPECT_EQ(configGetFipsEnable(), 0);
  EXPECT_EQ(configGetPluginInstallRoot(), nullptr);
  {
    // Now with an earlier root in place: a refused file must leave that one alone, not clear it.
    ASSERT_TRUE(configSetPluginInstallRoot("/opt/old"));
    Reading r(config(body + "<Route UriGroup=\"missing\"/>", "FIPSEnable=\"true\""));
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(configGetPluginInstallRoot(), "/opt/old");
  }
  {
    // The same settings without the bad Route. They take effect only now and stay after the
    // Reading has ended, as the checks below the block show.
    Reading r(config(body, "FIPSEnable=\"true\""));
    ASSERT_TRUE(r.ok());
  }
  EXPECT_EQ(configGetFipsEnable(), 1);
  EXPECT_STREQ(configGetPluginInstallRoot(), "/opt/new");
  // Puts the settings back for the tests that follow.
  configSetFipsEnable(0);
  configClearPluginInstallRoot();
}

TEST(ConfigParser, DumpOfTheFileMasksPasswords) {
  LogCapture cap(LOG_DEBUG);
  // Whether a Value is masked depends on the Name in the same element, which may stand on the line
  // before or come after the Value; both orders are here. The word "password" counts in any case
  // and also as part of a longer name.
  Reading r(
      "<Config SSLPKCSpassword=\"topsecret\">\n"
      "  <Property Name=\"Password\"\n"
      "            Value=\"pw-one\"/>\n"
      "  <Property Value=\"pw-two\" Name=\"keyringPASSWORD\"/>\n"
      "  <Property Name=\"esiEnable\" Value=\"visible\"/>\n"
      "</Config>\n");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> dump;
  for (const CapturedLine& l : cap.lines()) {
    // Only the lines of the dump are collected, but the three checks below run over each captured
    // line, so a password in some other message fails the test too.
    if (l.level == LOG_DEBUG && l.text.rfind("Config: ", 0) == 0) dump.push_back(l.text);
    EXPECT_EQ(l.text.find("topsecret"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("pw-one"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("pw-two"), std::string::npos) << l.text;
  }
  // The dump keeps the file's lines and indentation and swaps only the masked values, each for
  // five asterisks whatever its length; "visible" shows that other properties are left readable.
  EXPECT_EQ(dump, (std::vector<std::string>{
                      "Config: <Config SSLPKCSpassword=\"*****\">",
                      "Config:   <Property Name=\"Password\"",
                      "Config:             Value=\"*****\"/>",
                      "Config:   <Property Value=\"*****\" Name=\"keyringPASSWORD\"/>",
                      "Config:   <Property Name=\"esiEnable\" Value=\"visible\"/>",
                      "Config: </Config>",
                  }));
}

}  // namespace
