// The TLS toolkit as the module loads it: from the build tree, which is an
// install root (<build>/tlx8/tlx8_64/lib64), through transportInitializeSecurity,
// then connections made by queltaGetStream to an app server on a thread of
// this process that demands a client certificate. Certificates and key
// databases are made in memory, so the test needs no POSIX and runs on
// Windows too, where it checks the cross-built DLLs.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/property.h"
#include "config/transport.h"
#include "engine/connection.h"
#include "http/rio.h"
#include "http/stream.h"
#include "platform/loader.h"
#include "platform/paths.h"
#include "support/file_protection.h"
#include "support/https_transport.h"
#include "support/log_capture.h"
#include "support/made_pki.h"
#include "support/stream_get.h"
#include "support/temp_file.h"
#include "support/tls_loopback_server.h"
#include "tls/security.h"
#include "tls/tlx.h"
#include "tls/tlx_library.h"

namespace {

constexpr char kPassword[] = "kr-Pw.toolkit-test";

struct StreamDeleter {
  void operator()(Stream* s) const { destroyStream(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

// The build tree: this program is <build>/tests/<name>.
std::string buildDirectory() {
  char self[4096];
  const int n = loaderModuleFileName(self, sizeof self);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  path.resize(pathDirectoryLength(path));
  if (!path.empty()) path.pop_back();
  path.resize(pathDirectoryLength(path));
  if (!path.empty()) path.pop_back();
  return path;
}

std::string logText(const LogCapture& cap) {
  std::string text;
  for (const CapturedLine& line : cap.lines()) text += line.text + "\n";
  return text;
}

class TlsToolkitTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new MadePki;
    stranger_ = new MadePki("Stranger CA");
    keyring_ = new TempFile;
    server_ = pki_->issue("localhost", "IP:127.0.0.1,DNS:localhost", 0x51A7E5);
    wrongHost_ = pki_->issue("other.example", "DNS:other.example", 0x51A7E6);
    strangerServer_ = stranger_->issue("localhost", "IP:127.0.0.1,DNS:localhost", 0x51A7E7);
    written_ = pki_->writeKeyring(keyring_->path(), kPassword,
                                  {{"first", pki_->issue("first-client", "", 0x51A7E9)},
                                   {"second", pki_->issue("second-client", "", 0x51A7EA)}});
  }
  static void TearDownTestSuite() {
    delete keyring_;
    delete stranger_;
    delete pki_;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_->ok() && stranger_->ok());
    ASSERT_TRUE(written_);
    ASSERT_NE(server_.cert, nullptr);
    root_ = buildDirectory();
    ASSERT_FALSE(root_.empty());
    configSetPluginInstallRoot(root_.c_str());
  }
  void TearDown() override { configClearPluginInstallRoot(); }

  Properties keyringWithLabel(const std::string& label) const {
    Properties p = {{"Keyring", keyring_->path()}, {"Password", kPassword}};
    if (!label.empty()) p.push_back({"certLabel", label});
    return p;
  }

  // A new connection to the server on port, made as a request makes it.
  static StreamPtr connect(Transport* t, int* status, int ioTimeout = 5) {
    int isNew = 0;
    return StreamPtr(queltaGetStream(t, status, &isNew, 5, ioTimeout, 0, 0, 0));
  }

  static MadePki* pki_;
  static MadePki* stranger_;
  static TempFile* keyring_;
  static MadeCert server_, wrongHost_, strangerServer_;
  static bool written_;
  std::string root_;
};
MadePki* TlsToolkitTest::pki_ = nullptr;
MadePki* TlsToolkitTest::stranger_ = nullptr;
TempFile* TlsToolkitTest::keyring_ = nullptr;
MadeCert TlsToolkitTest::server_;
MadeCert TlsToolkitTest::wrongHost_;
MadeCert TlsToolkitTest::strangerServer_;
bool TlsToolkitTest::written_ = false;

TEST_F(TlsToolkitTest, TheLabelledClientCertificateReachesTheAppServer) {
  const struct {
    const char* label;
    const char* client;  // the common name the app server must see
  } cases[] = {
      {"second", "second-client"},
      {"first", "first-client"},
      {"", "first-client"},  // no label: the first key of the database
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("label '") + c.label + "'");
    TlsLoopbackServer app(server_.cert, server_.key, pki_->caCert());
    ASSERT_NE(app.port(), 0);
    TransportPtr t = httpsTransport("127.0.0.1", app.port(), keyringWithLabel(c.label));
    ASSERT_EQ(transportSetServerAddress(t.get()), 1);
    ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
    ASSERT_NE(securityLibrary(), nullptr);
    int status = -1;
    StreamPtr stream = connect(t.get(), &status);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(status, 0);
    const StreamReply reply = streamGet(stream.get(), "/who");
    EXPECT_EQ(reply.status, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(reply.body, c.client);
    stream.reset();
    const TlsLoopbackServer::Seen& seen = app.seen();
    EXPECT_TRUE(seen.handshake);
    EXPECT_EQ(seen.clientName, c.client);
    EXPECT_EQ(seen.requestLine, "GET /who HTTP/1.1");
  }
}

TEST_F(TlsToolkitTest, AnAppServerTheKeyDatabaseDoesNotVouchForIsRefused) {
  const struct {
    const char* what;
    const MadeCert* cert;
    int rc;  // the toolkit's result for the handshake
  } cases[] = {
      {"signed by a CA the key database does not hold", &strangerServer_, TLX_ERR_CERT_UNTRUSTED},
      {"naming another host", &wrongHost_, TLX_ERR_CERT_HOST_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsLoopbackServer app(c.cert->cert, c.cert->key, pki_->caCert());
    ASSERT_NE(app.port(), 0);
    TransportPtr t = httpsTransport("127.0.0.1", app.port(), keyringWithLabel("first"));
    ASSERT_EQ(transportSetServerAddress(t.get()), 1);
    ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
    LogCapture cap(LOG_ERROR);
    int status = -1;
    StreamPtr stream = connect(t.get(), &status);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(cap.contains("lib_stream: openStream: Failed in r_tlx_secure_soc_init: "));
    EXPECT_TRUE(cap.contains("(tlx rc = " + std::to_string(c.rc) + ")"));
    EXPECT_FALSE(app.seen().handshake);
  }
}

// The toolkit's socket callbacks wait with the transport's time-out; their
// expiry comes back through the toolkit as its time-out result, which leaves
// the Rio timed out rather than failed.
TEST_F(TlsToolkitTest, AnAnswerThatNeverComesEndsTheReadAtTheTimeOut) {
  TlsLoopbackServer app(server_.cert, server_.key, pki_->caCert(), false);
  ASSERT_NE(app.port(), 0);
  TransportPtr t = httpsTransport("127.0.0.1", app.port(), keyringWithLabel("first"));
  ASSERT_EQ(transportSetServerAddress(t.get()), 1);
  ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
  int status = -1;
  StreamPtr stream = connect(t.get(), &status, 1);
  ASSERT_NE(stream, nullptr);
  LogCapture cap(LOG_ERROR);
  const StreamReply reply = streamGet(stream.get(), "/silent");
  EXPECT_EQ(reply.status, "");
  EXPECT_NE(rerror(streamGetRio(stream.get())) & kRioTimedOut, 0) << logText(cap);
  stream.reset();
  EXPECT_TRUE(app.seen().handshake);
  EXPECT_EQ(app.seen().requestLine, "GET /silent HTTP/1.1");
}

// The password's stash file is used only when no one but its owner (and on
// Windows SYSTEM and Administrators) may read or write it.
TEST_F(TlsToolkitTest, AStashFileOthersMayUseIsRefused) {
  const struct {
    const char* what;
    FileProtection protection;
    bool usable;
  } cases[] = {
      {"owner only", FileProtection::kOwnerOnly, true},
      {"everyone may read", FileProtection::kEveryoneMayRead, false},
      {"a group may write", FileProtection::kGroupMayWrite, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile stash(std::string(kPassword) + "\n");
    ASSERT_TRUE(protectFile(stash.path(), c.protection));
    TransportPtr t = httpsTransport("127.0.0.1", 1, {{"Keyring", keyring_->path()}, {"Stashfile", stash.path()}});
    ASSERT_EQ(transportSetServerAddress(t.get()), 1);
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr), c.usable ? 1 : 0) << logText(cap);
    EXPECT_EQ(cap.contains("(tlx error " + std::to_string(TLX_ERR_STASH_PERMISSIONS) + ")"), !c.usable);
    // The password never reaches the log.
    EXPECT_FALSE(cap.contains(kPassword));
  }
}

// The key-management library rewrites the key database in place, which
// replaces an existing file.
TEST_F(TlsToolkitTest, APasswordChangeReplacesTheKeyDatabase) {
  TlsLoopbackServer app(server_.cert, server_.key, pki_->caCert());
  TransportPtr t = httpsTransport("127.0.0.1", app.port(), keyringWithLabel("second"));
  ASSERT_EQ(transportSetServerAddress(t.get()), 1);
  ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
  const TlxLibrary* tlx = securityLibrary();
  ASSERT_NE(tlx, nullptr);
  ASSERT_NE(tlx->changeKeyDbPwd, nullptr);
  ASSERT_NE(tlx->getKeyDbPwdExpireTime, nullptr);

  TempFile copy;
  ASSERT_TRUE(pki_->writeKeyring(copy.path(), kPassword, {{"only", pki_->issue("only-client", "", 0x51A7EB)}}));
  ASSERT_EQ(tlx->changeKeyDbPwd(copy.path().c_str(), kPassword, "the-new-one", 0), TLX_OK);
  int64_t expiry = -1;
  EXPECT_EQ(tlx->getKeyDbPwdExpireTime(copy.path().c_str(), "the-new-one", &expiry), TLX_OK);
  EXPECT_EQ(expiry, 0);
  EXPECT_EQ(tlx->getKeyDbPwdExpireTime(copy.path().c_str(), kPassword, &expiry), TLX_ERR_KEYRING_PASSWORD);
  FILE* leftOver = std::fopen((copy.path() + ".new").c_str(), "rb");
  EXPECT_EQ(leftOver, nullptr);
  if (leftOver != nullptr) std::fclose(leftOver);

  // The transport's own key database still serves a handshake.
  int status = -1;
  StreamPtr stream = connect(t.get(), &status);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(streamGet(stream.get(), "/who").body, "second-client");
}

}  // namespace
