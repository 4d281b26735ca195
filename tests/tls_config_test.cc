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
#include "servers/server.h"
#include "servers/server_group.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/temp_file.h"
#include "support/test_pki.h"
#include "tls/security.h"

namespace {

Server* findServer(const ServerGroup* g, const char* name) {
  ListCursor c;
  for (Server* s = serverGroupGetFirstServer(g, &c); s != nullptr; s = serverGroupGetNextServer(g, &c))
    if (std::string(serverGetName(s)) == name) return s;
  return nullptr;
}

std::string transport(const char* protocol, int port, const std::string& properties = "") {
  return std::string("<Transport Hostname=\"127.0.0.1\" Port=\"") + std::to_string(port) + "\" Protocol=\"" + protocol +
         "\">" + properties + "</Transport>";
}

std::string property(const char* name, const std::string& value) {
  return std::string("<Property Name=\"") + name + "\" Value=\"" + value + "\"/>";
}

TEST(TlsConfig, HttpsTransportWithABadKeyringIsSkippedAndTheServerKeepsHttp) {
  TestPki pki;
  TlxInstall install;
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(install.ok());
  configSetPluginInstallRoot(install.root().c_str());
  const std::string good = property("keyring", pki.file("keyring.p12")) + property("stashfile", pki.file("keyring.sth"));
  const std::string bad = property("Keyring", pki.file("absent.p12")) + property("Password", TestPki::kPassword);
  TempFile file("<Config SSLConsolidate=\"true\"><ServerCluster Name=\"g\">"
                "<Server Name=\"a\">" + transport("http", 9080) + transport("https", 9443, good) + "</Server>"
                "<Server Name=\"b\">" + transport("http", 9081) + transport("https", 9444, bad) + "</Server>"
                "</ServerCluster></Config>");
  LogCapture cap(LOG_TRACE);
  ConfigParser* parser = configParserCreate(file.path().c_str());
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
  EXPECT_EQ(serverGetHttpsTransportCount(b), 0);
  ListCursor c;
  Transport* secure = serverGetFirstHttpsTransport(a, &c);
  ASSERT_NE(secure, nullptr);
  EXPECT_NE(transportGetSecurityConfig(secure), nullptr);
  EXPECT_EQ(securityConfigIsShared(transportGetSecurityConfig(secure)), 1);
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_server: serverAddTransport: Failed to initialize security. Secure transports are not possible."));
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a HTTP transport is "
                      "defined, it will be used for communication to the application server."));
  EXPECT_TRUE(cap.contains("The key database file could not be opened"));
  for (const CapturedLine& l : cap.lines()) EXPECT_EQ(l.text.find(TestPki::kPassword), std::string::npos) << l.text;
  configParserDestroy(parser, 0);
  configDestroy(config);
  configClearPluginInstallRoot();
}

// ---- Password-expiry reset ----------------------------------------------------

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
    const std::string keyring = dir.write("db.p12", bytesOf(pki.file("keyring.p12")));
    const std::string sidecar = dir.write("db.p12.pwexpiry", std::to_string(c.expiry) + "\n");
    const std::string before = bytesOf(keyring);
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
    securitySetKeystoreExpiryReset(nullptr, nullptr, 0);
    const TlxLibrary* tlx = securityLibrary();
    ASSERT_NE(tlx, nullptr);
    int64_t expiry = -1;
    // The key database still opens with its own password either way.
    ASSERT_EQ(tlx->getKeyDbPwdExpireTime(keyring.c_str(), TestPki::kPassword, &expiry), 0);
    if (c.rewritten) {
      EXPECT_NE(bytesOf(keyring), before);
      EXPECT_EQ(expiry, 0);
      EXPECT_TRUE(cap.has(LOG_DEBUG, "CHGPW: resetting expiry on " + keyring));
    } else {
      EXPECT_EQ(bytesOf(keyring), before);
      EXPECT_EQ(expiry, c.expiry);
    }
    if (!c.configured) {
      EXPECT_FALSE(cap.contains("CHGPW"));
    } else if (!c.rewritten) {
      EXPECT_TRUE(cap.has(LOG_DEBUG, "CHGPW: No expiry change needed on " + keyring));
    }
    for (const CapturedLine& l : cap.lines()) {
      EXPECT_EQ(l.text.find(TestPki::kPassword), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("temp-Pw-secret"), std::string::npos) << l.text;
    }
  }
  configClearPluginInstallRoot();
}

}  // namespace
