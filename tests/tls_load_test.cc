// Loading the TLS toolkit from the install root. The toolkit is loaded once
// per process and never unloaded, so the cases that must find it unloaded
// come first in this file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/property.h"
#include "config/transport.h"
#include "http/stream.h"
#include "support/https_transport.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"
#include "tls/security.h"

namespace {

// Port 1 is only a placeholder, as these tests set up security and never connect. The leading ::
// reaches the support helper, which this function's own name would otherwise hide.
TransportPtr httpsTransport(const std::string& keyring, const std::string& stash) {
  return ::httpsTransport("127.0.0.1", 1, {{"Keyring", keyring}, {"Stashfile", stash}});
}

TEST(TlsLoad, WithoutAnInstallRootEveryHttpsTransportFails) {
  // Clears whatever root an earlier test in the process may have set.
  configClearPluginInstallRoot();
  TransportPtr t = httpsTransport("/nonexistent/key.p12", "/nonexistent/key.sth");
  LogCapture cap(LOG_TRACE);
  EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr), 0);
  // A single line even at trace level shows that set-up stops at the missing root, before it looks
  // at the key files.
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_TRUE(cap.has(LOG_ERROR,
                      "qx_transport: transportInitializeSecurity:security library not found. PluginInstallRoot is not defined."));
  EXPECT_EQ(securityLibrary(), nullptr);
  EXPECT_EQ(streamSecureOps(), nullptr);
}

TEST(TlsLoad, AnInstallRootWithoutTheToolkitFails) {
  ScratchDir root;
  configSetPluginInstallRoot(root.path().c_str());
  TransportPtr t = httpsTransport("/nonexistent/key.p12", "/nonexistent/key.sth");
  LogCapture cap(LOG_ERROR);
  EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr), 0);
  EXPECT_TRUE(cap.has(LOG_ERROR, "lib_security: loadSecurityLibrary: Failed to load tlx library from " + root.path() +
                                     "/tlx8/tlx8_64/lib64"));
  EXPECT_TRUE(cap.has(LOG_ERROR, "qx_transport: transportInitializeSecurity: Unable to load security library"));
  // The failed load must leave no half-loaded toolkit behind, or the retry below would not be a
  // real one.
  EXPECT_EQ(securityLibrary(), nullptr);
  // Every HTTPS transport tries again; PATH gets the directory in front once.
  const std::string oldPath = std::getenv("PATH");
  // oldPath was read after the first attempt and so already begins with the directory; the second
  // attempt must leave it unchanged.
  EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr), 0);
  EXPECT_EQ(std::string(std::getenv("PATH")), oldPath);
  EXPECT_EQ(oldPath.rfind(root.path() + "/tlx8/tlx8_64/lib64:", 0), 0u) << oldPath;
  // Drops the entry that the load put in front, up to and including the first colon, which gives
  // later tests the earlier PATH back.
  setenv("PATH", oldPath.substr(oldPath.find(':') + 1).c_str(), 1);
  configClearPluginInstallRoot();
}

TEST(TlsLoad, ToolkitComesFromTheInstallRootWhateverIsOnThePath) {
  TlxInstall install;
  TestPki pki;
  ASSERT_TRUE(install.ok());
  ASSERT_TRUE(pki.ok());
  // A library of the same name planted earlier on PATH is never the one loaded.
  ScratchDir planted;
  planted.write("tlx8ssl_64.so", "not a library");
  const char* before = std::getenv("PATH");
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
  const std::string oldPath = before != nullptr ? before : "";
  setenv("PATH", (planted.path() + ":" + oldPath).c_str(), 1);

  // The root is given with a trailing slash, while the log line and PATH are compared with
  // install's own libraryDirectory().
  configSetPluginInstallRoot((install.root() + "/").c_str());
  TransportPtr t = httpsTransport(pki.file("keyring.p12"), pki.file("keyring.sth"));
  LogCapture cap(LOG_DEBUG);
  EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "qx_transport: transportInitializeSecurity: security library loading from " +
                                     install.libraryDirectory()));
  const std::string path = std::getenv("PATH");
  // The toolkit's directory goes in front of the planted one, and the rest of PATH is kept in its
  // order.
  EXPECT_EQ(path, install.libraryDirectory() + "/lib64:" + planted.path() + ":" + oldPath);
  EXPECT_NE(securityLibrary(), nullptr);
  EXPECT_NE(securityLibrary()->getKeyDbPwdExpireTime, nullptr);
  EXPECT_NE(streamSecureOps(), nullptr);
  EXPECT_NE(transportGetSecurityConfig(t.get()), nullptr);
  // Undoes both additions at once, the planted directory and the toolkit's.
  setenv("PATH", oldPath.c_str(), 1);
  configClearPluginInstallRoot();
}

}  // namespace
