/*
 * Checks a Config through its public functions: the defaults after configCreate, limits and unit
 * conversion in the setters, lookups by name, and newest-first iteration with a ListCursor. A test
 * builds its own Config and ends it with configDestroy; groups and properties added to it are not
 * freed separately. LogCapture collects log lines while it is in scope, so a result is checked
 * together with the message that goes with it. The plugin install root and the FIPS flag belong to
 * the process and not to a Config, so the tests that use them set a known value first.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <ctime>

#include "config/property.h"
#include "config/trusted_proxy.h"
#include "config/trusted_proxy_group.h"
#include "config/uri_group.h"
#include "config/vhost_group.h"
#include "servers/server_group.h"
#include "support/log_capture.h"

namespace {

TEST(Config, CreateSetsTheDefaults) {
  LogCapture cap;
  // The clock is read on both sides of configCreate because the second may turn during the call.
  // With before = 1000 and after = 1001, a next stat time of 1060 or 1061 is accepted.
  const int64_t before = time(nullptr);
  Config* c = configCreate();
  const int64_t after = time(nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(cap.contains("qx_config: configCreate: Created a new config at "));
  EXPECT_EQ(configGetRefreshInterval(c), 60);
  EXPECT_GE(configGetNextStatTime(c), before + 60);
  EXPECT_LE(configGetNextStatTime(c), after + 60);
  EXPECT_EQ(configGetMaximumHeaders(c), 300);
  EXPECT_EQ(configGetAcceptAllContent(c), 1);
  const int flags[] = {c->wlmEnabled, configGetRefCount(c), configIsDead(c), c->responseChunkSize, c->iisDisableNagle,
                       c->asDisableNagle, c->iisDisableFlushFlag, c->chunkedResponse, c->vhostMatchingCompat,
                       c->iisPluginPriority, c->appServerPortPreference, c->trustedProxyEnable, c->sslConsolidate,
                       c->strictSecurity, c->failoverToNext, c->convertQueryStringToJobCCSID, c->markBusyDown};
  for (int f : flags) EXPECT_EQ(f, 0);
  EXPECT_EQ(c->sslPkcsDriver, nullptr);
  EXPECT_EQ(c->reqMetrics, nullptr);
  EXPECT_EQ(configGetTproxyGroup(c), nullptr);
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_config: configGetTproxyGroup : No Trusted proxy group is defined"));
  EXPECT_EQ(configDestroy(c), 1);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_config: configDestroy: Destroying the config"));
  // A null Config is valid input: destroying it counts as success, and the getters answer null or
  // 0.
  EXPECT_EQ(configDestroy(nullptr), 1);
  EXPECT_EQ(configGetTproxyGroup(nullptr), nullptr);
  EXPECT_EQ(configGetIISDisableNagle(nullptr), 0);
}

// Two groups of each kind with the same name, in file order: the later wins.
TEST(Config, LookupsByNameFindTheLaterDefinition) {
  Config* c = configCreate();
  VhostGroup* vhosts[2];
  UriGroup* uris[2];
  ServerGroup* servers[2];
  for (int i = 0; i < 2; ++i) {
    // Both rounds use the name "g", so the pointer alone tells the two definitions apart.
    vhosts[i] = vhostGroupCreate();
    vhostGroupSetName(vhosts[i], "g");
    ASSERT_TRUE(configAddVhostGroup(c, vhosts[i]));
    uris[i] = uriGroupCreate();
    uriGroupSetName(uris[i], "g");
    ASSERT_TRUE(configAddUriGroup(c, uris[i]));
    servers[i] = serverGroupCreate();
    serverGroupSetName(servers[i], "g");
    ASSERT_TRUE(configAddServerGroup(c, servers[i]));
  }
  EXPECT_EQ(configGetVhostGroup(c, "g"), vhosts[1]);
  EXPECT_EQ(configGetUriGroup(c, "g"), uris[1]);
  EXPECT_EQ(configGetServerGroup(c, "g"), servers[1]);

  // The capture starts after the successful lookups, so the messages checked below come from the
  // failed ones.
  LogCapture cap;
  EXPECT_EQ(configGetVhostGroup(c, "G"), nullptr);  // case-sensitive
  EXPECT_EQ(configGetUriGroup(c, "none"), nullptr);
  EXPECT_EQ(configGetServerGroup(c, "none"), nullptr);
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config: configGetVhostGroup: Failed to find vhost group for G"));
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config: configGetUriGroup: Failed to find uri group for none"));
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config: configGetServerGroup: Failed to find server group for none"));

  // The cursor holds the position between calls, so the First call must come before Next with the
  // same cursor. The order is newest first, which agrees with the later definition winning above.
  ListCursor cursor;
  EXPECT_EQ(configGetFirstServerGroup(c, &cursor), servers[1]);
  EXPECT_EQ(configGetNextServerGroup(c, &cursor), servers[0]);
  EXPECT_EQ(configGetNextServerGroup(c, &cursor), nullptr);
  configDestroy(c);
}

TEST(Config, MaximumHeadersIsClampedTo4000) {
  struct Case {
    int given;
    int stored;
    bool error;
  };
  // The value 4000 is stored unchanged but still logs the error, so the message starts at 4000 and
  // not at 4001; 3999 is stored silently.
  const Case cases[] = {{100, 100, false}, {3999, 3999, false}, {4000, 4000, true}, {5000, 4000, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.given);
    // A new capture for each row keeps an error logged by one case from counting in the next.
    LogCapture cap;
    Config* c = configCreate();
    configSetMaximumHeaders(c, k.given);
    EXPECT_EQ(configGetMaximumHeaders(c), k.stored);
    EXPECT_EQ(cap.has(LOG_ERROR, "qx_config: configSetMaximumHeaders: Maximum number of headers is 4000"), k.error);
    configDestroy(c);
  }
}

TEST(Config, TimingAndSizeSettings) {
  LogCapture cap;
  Config* c = configCreate();
  const int64_t before = time(nullptr);
  // Setting the interval also moves the next stat time to the present plus 30 seconds, without a
  // separate call.
  configSetRefreshInterval(c, 30);
  EXPECT_GE(configGetNextStatTime(c), before + 30);
  EXPECT_LE(configGetNextStatTime(c), time(nullptr) + 30);
  // The argument is a base time to which the refresh interval is added: 1000 + 30 = 1030.
  configSetNextStatTime(c, 1000);
  EXPECT_EQ(configGetNextStatTime(c), 1030);
  // The size is given in units of 1024 bytes and read back in bytes: 64 * 1024 = 65536.
  configSetResponseChunkSize(c, 64);
  EXPECT_EQ(configGetResponseChunkSize(c), 65536);
  // 3000000 * 1024 is 3072000000, above the int maximum of 2147483647, so the result stops at that
  // maximum and does not wrap to a negative number.
  configSetResponseChunkSize(c, 3000000);  // too large for bytes in an int
  EXPECT_EQ(configGetResponseChunkSize(c), 2147483647);
  configSetFailoverToNext(c, 1);
  configSetConvertQueryStringToJobCCSID(c, 1);
  EXPECT_TRUE(cap.has(LOG_TRACE, "qx_config: configSetFailoverToNext: Setting failover to 1"));
  EXPECT_TRUE(cap.has(LOG_TRACE,
                      "qx_config: configSetConvertQueryStringToJobCCSID: Setting ZT700ConvertQueryStringToJobCCSID to 1"));
  EXPECT_TRUE(configSetSSLPKCSDriver(c, "driver.so"));
  // A null driver is refused and leaves the earlier name in place.
  EXPECT_FALSE(configSetSSLPKCSDriver(c, nullptr));
  EXPECT_STREQ(configGetSSLPKCSDriver(c), "driver.so");
  configDestroy(c);
}

// Attributes arrive in reverse document order, so a Property written
// Name-then-Value has its value set first and sets the install root.
TEST(Property, InstallRootIsTakenOnlyWhenTheValueCameFirst) {
  // Gives the process-wide root a known value, since an earlier test may have left another one
  // there.
  configSetPluginInstallRoot("/before");
  LogCapture cap;
  Config* c = configCreate();

  // When the name arrives there is no value to take yet, and the value that follows does not
  // change the root, so "/before" stays.
  Property* nameFirst = propertyCreate();
  ASSERT_TRUE(propertySetName(nameFirst, "PluginInstallRoot"));
  ASSERT_TRUE(propertySetValue(nameFirst, "/ignored"));
  configAddProperty(c, nameFirst);
  EXPECT_STREQ(configGetPluginInstallRoot(), "/before");

  Property* otherName = propertyCreate();
  propertySetValue(otherName, "/other");
  propertySetName(otherName, "pluginInstallRoot");  // case-sensitive
  configAddProperty(c, otherName);
  EXPECT_STREQ(configGetPluginInstallRoot(), "/before");

  // Here the value is already in the record when the matching name arrives, so the root changes.
  Property* valueFirst = propertyCreate();
  ASSERT_TRUE(propertySetValue(valueFirst, "/opt/quelta"));
  ASSERT_TRUE(propertySetName(valueFirst, "PluginInstallRoot"));
  configAddProperty(c, valueFirst);
  EXPECT_STREQ(configGetPluginInstallRoot(), "/opt/quelta");
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_property: propertySetValue: PluginInstallRoot : /opt/quelta"));

  ListCursor cursor;
  EXPECT_EQ(configGetFirstProperty(c, &cursor), valueFirst);
  EXPECT_EQ(configGetNextProperty(c, &cursor), otherName);

  // The root outlives the Config and its Property records.
  configDestroy(c);
  EXPECT_STREQ(configGetPluginInstallRoot(), "/opt/quelta");
}

TEST(Config, ProcessWideFipsSettingOutlivesConfigs) {
  configSetFipsEnable(1);
  // A whole Config life between the set and the get shows that neither creating nor destroying one
  // resets the flag.
  configDestroy(configCreate());
  EXPECT_EQ(configGetFipsEnable(), 1);
  // Also leaves the flag at 0 for tests that run later in the same process.
  configSetFipsEnable(0);
  EXPECT_EQ(configGetFipsEnable(), 0);
}

TEST(TproxyGroup, TheGroupDefinedLastIsUsedAndIteratesNewestFirst) {
  Config* c = configCreate();
  TproxyGroup* earlier = tproxyGroupCreate();
  TproxyGroup* later = tproxyGroupCreate();
  ASSERT_NE(earlier, nullptr);
  ASSERT_NE(later, nullptr);
  Tproxy* a = tproxyCreate();
  Tproxy* b = tproxyCreate();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tproxyGetHostname(a), nullptr);
  EXPECT_EQ(tproxyGetAddress(a), nullptr);
  // The earlier group stays empty and both members go into the later one, a before b, so iteration
  // must give b first.
  EXPECT_TRUE(tproxyGroupAddTproxy(later, a));
  EXPECT_TRUE(tproxyGroupAddTproxy(later, b));
  configAddTproxyGroup(c, earlier);
  configAddTproxyGroup(c, later);
  EXPECT_EQ(configGetTproxyGroup(c), later);
  ListCursor cursor;
  EXPECT_EQ(tproxyGroupGetFirstTproxy(later, &cursor), b);
  EXPECT_EQ(tproxyGroupGetNextTproxy(later, &cursor), a);
  EXPECT_EQ(tproxyGroupGetNextTproxy(later, &cursor), nullptr);
  configDestroy(c);
}

}  // namespace
