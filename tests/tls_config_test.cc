// HTTPS transports read from a configuration file, and the keystore
// password-expiry reset, which rewrites a key database only when its settings
// are given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/config_parser.h"
#include "config/property.h"
#include "config/transport.h"
#include "core/request.h"
#include "foundation/os.h"
#include "servers/load_balance.h"
#include "servers/server.h"
#include "servers/server_group.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/temp_file.h"
#include "support/test_pki.h"
#include "tls/security.h"
#include "tls/security_config.h"

namespace {

// Walks the group's own server list with a cursor and compares names exactly, case included.
// Returns the first match, or null when the group has no such server, which the tests below use to
// prove that one was left out.
Server* findServer(const ServerGroup* g, const char* name) {
  ListCursor c;
  for (Server* s = serverGroupGetFirstServer(g, &c); s != nullptr; s = serverGroupGetNextServer(g, &c))
    if (std::string(serverGetName(s)) == name) return s;
  return nullptr;
}

// Builds one Transport element for the loopback address. The properties text is pasted in as it
// stands, so it must already be markup, as property() returns it; left out, the element is empty.
std::string transport(const char* protocol, int port, const std::string& properties = "") {
  return std::string("<Transport Hostname=\"127.0.0.1\" Port=\"") + std::to_string(port) + "\" Protocol=\"" + protocol +
         "\">" + properties + "</Transport>";
}

// The value is not escaped, so a quote or ampersand in it would break the configuration text.
std::string property(const char* name, const std::string& value) {
  return std::string("<Property Name=\"") + name + "\" Value=\"" + value + "\"/>";
}

TEST(TlsConfig, HttpsTransportWithABadKeyringIsSkippedAndTheServerKeepsHttp) {
  TestPki pki;
  TlxInstall install;
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(install.ok());
  configSetPluginInstallRoot(install.root().c_str());
  // The keyring name is in lower case here and capitalised in the bad transport below. Both must
  // be recognised: this one sets up, and the other gets as far as trying to open its file.
  const std::string good = property("keyring", pki.file("keyring.p12")) + property("stashfile", pki.file("keyring.sth"));
  const std::string bad = property("Keyring", pki.file("absent.p12")) + property("Password", TestPki::kPassword);
  // Both servers have an HTTP and an HTTPS transport and differ only in the key database, so a
  // difference in their transport counts comes from the failed security set-up.
  TempFile file("<Config SSLConsolidate=\"true\"><ServerCluster Name=\"g\">"
                "<Server Name=\"a\">" + transport("http", 9080) + transport("https", 9443, good) + "</Server>"
                "<Server Name=\"b\">" + transport("http", 9081) + transport("https", 9444, bad) + "</Server>"
                "</ServerCluster></Config>");
  LogCapture cap(LOG_TRACE);
  ConfigParser* parser = configParserCreate(file.path().c_str());
  // The reading as a whole still succeeds; a transport that cannot be secured costs only itself.
  ASSERT_EQ(configParserParse(parser), 1);
  Config* config = configParserGetConfig(parser);
  ServerGroup* g = configGetServerGroup(config, "g");
  Server* a = findServer(g, "a");
  Server* b = findServer(g, "b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(serverGetHttpTransportCount(a), 1);
  EXPECT_EQ(serverGetHttpsTransportCount(a), 1);
  EXPECT_EQ(serverGetHttpTransportCount(b), 1);
  // The skipped transport is not in the HTTPS list at all, so nothing that walks the list can come
  // upon one without a security configuration.
  EXPECT_EQ(serverGetHttpsTransportCount(b), 0);
  ListCursor c;
  Transport* secure = serverGetFirstHttpsTransport(a, &c);
  ASSERT_NE(secure, nullptr);
  EXPECT_NE(transportGetSecurityConfig(secure), nullptr);
  // Follows from SSLConsolidate="true" in the file above, although only one HTTPS transport was
  // set up.
  EXPECT_EQ(securityConfigIsShared(transportGetSecurityConfig(secure)), 1);
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_server: serverAddTransport: Failed to initialize security. Secure transports are not possible."));
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a HTTP transport is "
                      "defined, it will be used for communication to the application server."));
  EXPECT_TRUE(cap.contains("The key database file could not be opened"));
  // The bad transport carries its password in the configuration file, and the capture runs at
  // trace level, so the parser's own logging is covered too.
  for (const CapturedLine& l : cap.lines()) EXPECT_EQ(l.text.find(TestPki::kPassword), std::string::npos) << l.text;
  // With 0 the config outlives the parser and is destroyed on the next line. The failed reading in
  // the next test passes 1 and destroys no config itself.
  configParserDestroy(parser, 0);
  configDestroy(config);
  configClearPluginInstallRoot();
}

// A server whose transports all fell away takes no request: it is left out of
// its group with a WARNING, so that picks go only to servers that can answer.
TEST(TlsConfig, ServerWithoutAUsableTransportIsLeftOutOfSelection) {
  TestPki pki;
  TlxInstall install;
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(install.ok());
  configSetPluginInstallRoot(install.root().c_str());
  const std::string bad = transport("https", 9444, property("Keyring", pki.file("absent.p12")) +
                                                       property("Password", TestPki::kPassword));
  const std::string good = "<Server Name=\"a\">" + transport("http", 9080) + "</Server>";
  const std::string leftOut =
      "qx_config_parser: handleServerEnd: Server b has no usable transport; it is left out of server group g";
  // The field loads is the expected result of configParserParse. A cluster address does not add to
  // serverCount: the case with a usable one still expects 1.
  const struct {
    const char* what;
    std::string servers;  // inside the ServerCluster
    int loads;
    const char* warning;  // null: none expected
    int serverCount;
    bool clusterAddress;
  } cases[] = {
      {"only an HTTPS transport, skipped", good + "<Server Name=\"b\">" + bad + "</Server>", 1, leftOut.c_str(), 1,
       false},
      {"no transport at all", good + "<Server Name=\"b\"/>", 1, leftOut.c_str(), 1, false},
      {"HTTP beside the skipped HTTPS", good + "<Server Name=\"b\">" + transport("http", 9081) + bad + "</Server>", 1,
       nullptr, 2, false},
      {"cluster address with only a skipped HTTPS transport",
       good + "<ClusterAddress Name=\"front\">" + bad + "</ClusterAddress>", 1,
       "qx_config_parser: handleClusterAddressEnd: Cluster address front has no usable transport; server group g "
       "balances over its own servers",
       1, false},
      {"usable cluster address", good + "<ClusterAddress Name=\"front\">" + transport("http", 9090) + "</ClusterAddress>",
       1, nullptr, 1, true},
      // Nothing of the group could take a request: the reading fails as for
      // a group without servers.
      {"every server left out", "<Server Name=\"b\">" + bad + "</Server>", 0, leftOut.c_str(), 0, false},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since the checks below are the same lines for
    // every row.
    SCOPED_TRACE(c.what);
    TempFile file("<Config><ServerCluster Name=\"g\" LoadBalance=\"Round Robin\">" + c.servers +
                  "</ServerCluster></Config>");
    // A new capture for each row keeps the warning of one configuration from satisfying the check
    // of the next.
    LogCapture cap(LOG_TRACE);
    ConfigParser* parser = configParserCreate(file.path().c_str());
    ASSERT_EQ(configParserParse(parser), c.loads);
    if (c.warning != nullptr) {
      EXPECT_TRUE(cap.has(LOG_WARNING, c.warning));
    } else {
      // The row with HTTP beside a skipped HTTPS transport still logs errors about the skipped
      // one, so the check is limited to the WARNING level.
      for (const CapturedLine& l : cap.lines()) EXPECT_NE(l.level, LOG_WARNING) << l.text;
    }
    // A failed reading leaves no group to look into, so the row ends here after its status and
    // message are checked.
    if (!c.loads) {
      EXPECT_EQ(configParserGetStatus(parser), 4);
      EXPECT_TRUE(cap.has(LOG_ERROR, "qx_config_parser: handleServerGroupEnd: Attempting to add a server group with no "
                                     "servers"));
      configParserDestroy(parser, 1);
      continue;
    }
    Config* config = configParserGetConfig(parser);
    ServerGroup* g = configGetServerGroup(config, "g");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(serverGroupGetServerCount(g), c.serverCount);
    // Server b is in the group exactly when two servers are expected, so a right count with the
    // wrong server in it fails too.
    EXPECT_EQ(findServer(g, "b") != nullptr, c.serverCount == 2);
    EXPECT_EQ(serverGroupGetClusterAddress(g) != nullptr, c.clusterAddress);
    // Round robin over what is left: a left-out server is never picked.
    for (int i = 0; i < 2 * c.serverCount; ++i) {
      QXRequest request{};
      int status = -1;
      Server* picked = serverGroupSelectServer(g, static_cast<uintptr_t>(i), &status, &request);
      ASSERT_NE(picked, nullptr);
      EXPECT_TRUE(serverGetHttpTransportCount(picked) + serverGetHttpsTransportCount(picked) > 0)
          << serverGetName(picked);
      // The status is changed under the group's lock. The guard ends with the loop body, so this
      // thread no longer holds the lock when it asks for the next pick.
      MutexHold hold(g->lock);
      serverSetFailoverStatus(picked, 0);
    }
    configParserDestroy(parser, 0);
    configDestroy(config);
  }
  configClearPluginInstallRoot();
}

// ---- Password-expiry reset ----------------------------------------------------

std::string bytesOf(const std::string& path) {
  // Binary mode and stream buffer iterators keep each byte, white space included, so two results
  // can be compared as file contents. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reset takes the current password, a temporary one and a marker. It acts only when the expiry
// recorded for the key database equals the marker: 1234567 leads to a rewrite, 999 does not.
TEST(TlsConfig, KeystoreIsRewrittenOnlyWhenTheResetIsConfiguredAndTheMarkerMatches) {
  TestPki pki;
  TlxInstall install;
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(install.ok());
  configSetPluginInstallRoot(install.root().c_str());
  constexpr int64_t kMarker = 1234567;
  const struct {
    const char* what;
    bool configured;
    int64_t expiry;
    bool rewritten;
  } cases[] = {
      {"not configured, marker expiry", false, kMarker, false},
      {"configured, another expiry", true, 999, false},
      {"configured, marker expiry", true, kMarker, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // Each case works on its own copy, because a rewrite would change the key database that the
    // next case starts from.
    const std::string keyring = dir.write("db.p12", bytesOf(pki.file("keyring.p12")));
    // The expiry is kept in a file beside the key database, named by adding .pwexpiry to its full
    // name; it holds the number as text.
    const std::string sidecar = dir.write("db.p12.pwexpiry", std::to_string(c.expiry) + "\n");
    const std::string before = bytesOf(keyring);
    // These settings belong to the process, not to the transport, so they must be in place before
    // transportInitializeSecurity runs. Null passwords mean that no reset is configured, even
    // though the marker is still passed.
    securitySetKeystoreExpiryReset(c.configured ? TestPki::kPassword : nullptr, c.configured ? "temp-Pw-secret" : nullptr,
                                   kMarker);
    std::unique_ptr<Transport, int (*)(Transport*)> t(transportCreate(), transportDestroy);
    transportSetHostname(t.get(), "127.0.0.1");
    transportSetProtocol(t.get(), "https");
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"Keyring", keyring},
                                      {"Password", TestPki::kPassword}}) {
      Property* p = propertyCreate();
      propertySetValue(p, value.c_str());
      propertySetName(p, name);
      transportAddProperty(t.get(), p);
    }
    LogCapture cap(LOG_TRACE);
    EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
    // Cleared before the first assertion that can end the test, so a failure below does not leave
    // the reset switched on for other tests.
    securitySetKeystoreExpiryReset(nullptr, nullptr, 0);
    const TlxLibrary* tlx = securityLibrary();
    ASSERT_NE(tlx, nullptr);
    // Starts at a value that no case expects, so a call that reports success without storing an
    // expiry is noticed.
    int64_t expiry = -1;
    // The key database still opens with its own password either way.
    ASSERT_EQ(tlx->getKeyDbPwdExpireTime(keyring.c_str(), TestPki::kPassword, &expiry), 0);
    if (c.rewritten) {
      EXPECT_NE(bytesOf(keyring), before);
      // After the rewrite the recorded expiry is 0, no longer the marker, so the same settings
      // would not match again.
      EXPECT_EQ(expiry, 0);
      EXPECT_TRUE(cap.has(LOG_DEBUG, "CHGPW: resetting expiry on " + keyring));
    } else {
      EXPECT_EQ(bytesOf(keyring), before);
      EXPECT_EQ(expiry, c.expiry);
    }
    // Without the settings the expiry check must not even be logged. With them, a key database
    // whose expiry differs is reported as needing no change.
    if (!c.configured) {
      EXPECT_FALSE(cap.contains("CHGPW"));
    } else if (!c.rewritten) {
      EXPECT_TRUE(cap.has(LOG_DEBUG, "CHGPW: No expiry change needed on " + keyring));
    }
    // Both the lasting and the temporary password are looked for, in the rewriting case as well as
    // in the two others.
    for (const CapturedLine& l : cap.lines()) {
      EXPECT_EQ(l.text.find(TestPki::kPassword), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("temp-Pw-secret"), std::string::npos) << l.text;
    }
  }
  configClearPluginInstallRoot();
}

}  // namespace
