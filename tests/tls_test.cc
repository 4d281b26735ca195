// HTTPS transports end to end below the request engine: the toolkit loaded
// from an install root, environments made from key databases created at test
// time, and Streams over TLS to a Python peer on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/property.h"
#include "config/transport.h"
#include "foundation/list.h"
#include "http/rio.h"
#include "http/stream.h"
#include "servers/server.h"
#include "support/https_transport.h"
#include "support/log_capture.h"
#include "support/stream_get.h"
#include "support/test_pki.h"
#include "support/tls_peer.h"
#include "tls/security.h"
#include "tls/security_config.h"

namespace {

// Lets a unique_ptr release a List through listDestroy, so that a test ending early at an
// assertion still frees it.
struct ListDeleter {
  void operator()(List* l) const { listDestroy(l); }
};
using ListPtr = std::unique_ptr<List, ListDeleter>;

// Adapts securityConfigDestroy to the untyped callback that the list expects.
void destroySecurityConfig(void* data) { securityConfigDestroy(static_cast<SecurityConfig*>(data)); }

// The list made here owns its records: destroying it runs destroySecurityConfig on them. A
// transport that uses one of these records must therefore be gone first.
ListPtr environmentList() {
  List* l = listCreate();
  listSetDestroyFunc(l, destroySecurityConfig);
  return ListPtr(l);
}

// Counts by walking with a cursor, where a null element marks the end.
int listCount(List* l) {
  int n = 0;
  ListCursor c;
  for (void* d = listGetFirst(l, &c); d != nullptr; d = listGetNext(l, &c)) ++n;
  return n;
}

// Reading the descriptor flags fails on a closed descriptor and neither reads from the connection
// nor changes it, so it can serve as a probe.
bool socketOpen(QxSocket s) { return fcntl(s, F_GETFD) != -1; }

// The body that the peer must send for /big, worked out here independently so that the two can be
// compared.
std::string bigBody() {
  std::string b(100000, '\0');
  // Byte 0 is 3, byte 1 is 10 and byte 36 is 255 % 251 = 4. The pattern repeats only after 251
  // bytes, so a block of a power-of-two size that is lost, doubled or swapped shows up as a
  // difference.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7 + 3) % 251);
  return b;
}

// Shares one set of keys, one toolkit installation and one peer among the tests. A test usually
// makes a transport, initializes its security, and passes the resulting SecurityConfig to
// connect(), which opens a Stream to a named endpoint of the peer.
class TlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    install_ = new TlxInstall;
    // Must come after the PKI, whose files it serves. The first four endpoints speak TLS and
    // differ in their certificate; plain and stall have none, as their handshakes are meant to
    // fail.
    peer_ = new TlsPeer(
        {
            {"good", "tls", pki_->file("server.pem"), pki_->file("server.key")},
            {"expired", "tls", pki_->file("expired.pem"), pki_->file("expired.key")},
            {"selfsigned", "tls", pki_->file("selfsigned.pem"), pki_->file("selfsigned.key")},
            {"wronghost", "tls", pki_->file("wronghost.pem"), pki_->file("wronghost.key")},
            {"plain", "plain", "", ""},
            {"stall", "stall", "", ""},
        },
        pki_->file("ca.pem"));
  }
  static void TearDownTestSuite() {
    // Released in reverse order of creation, so the peer goes before the files it was given.
    delete peer_;
    delete install_;
    delete pki_;
  }
  // The results of the suite set-up are checked here because a fatal failure in SetUp keeps the
  // test body from running.
  void SetUp() override {
    ASSERT_TRUE(pki_->ok());
    ASSERT_TRUE(install_->ok());
    ASSERT_TRUE(peer_->ok());
    configSetPluginInstallRoot(install_->root().c_str());
  }

  // The settings most tests start from: a key database opened through its stash file, without a
  // label.
  Properties stashed() const { return {{"Keyring", pki_->file("keyring.p12")}, {"Stashfile", pki_->file("keyring.sth")}}; }

  // A Stream over TLS to the named endpoint; null with the openStream result
  // in *result, and the socket then closed here after checking it was left open.
  Stream* connect(const std::string& endpoint, SecurityConfig* security, int timeout, int* result) {
    // The port comes from the peer and the address is loopback, whatever host the transport names.
    // That host matters only for the certificate check, which lets a test pair any host with any
    // endpoint.
    const QxSocket s = connectLoopback(peer_->port(endpoint));
    // A fatal assertion returns without a value, which a function that returns a Stream cannot do,
    // so this is only an EXPECT.
    EXPECT_NE(s, kInvalidSocket);
    Stream* stream = openStream(s, timeout, security, result);
    if (stream == nullptr) {
      EXPECT_TRUE(socketOpen(s)) << "a failed openStream leaves the socket to the caller";
      close(s);
    }
    // On success the caller owns the stream and must end it with destroyStream.
    return stream;
  }

  // One request answered over a new connection to "good" with t's settings.
  void expectRoundTrip(Transport* t) {
    int result = -1;
    Stream* stream = connect("good", transportGetSecurityConfig(t), 5, &result);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(streamGet(stream, "/").ok);
    destroyStream(stream);
  }

  // Static because gtest makes a new fixture object for each test, while these must last for the
  // whole suite.
  static TestPki* pki_;
  static TlxInstall* install_;
  static TlsPeer* peer_;
};

TestPki* TlsTest::pki_ = nullptr;
TlxInstall* TlsTest::install_ = nullptr;
TlsPeer* TlsTest::peer_ = nullptr;

// ---- Working connections ----------------------------------------------------

TEST_F(TlsTest, RequestsGoBothWaysOnOneKeptConnection) {
  const struct {
    const char* what;
    Properties properties;
    // The client name that the peer is expected to report back, which shows the certificate it was
    // really sent; "none" stands for a key database without a client key.
    const char* client;
  } cases[] = {
      {"stash file", stashed(), "quelta-client"},
      {"password and label",
       {{"Keyring", pki_->file("keyring.p12")}, {"Password", TestPki::kPassword}, {"certLabel", TestPki::kClientLabel}},
       "quelta-client"},
      {"trust anchors only", {{"Keyring", pki_->file("trust.p12")}, {"Password", TestPki::kPassword}}, "none"},
      // A key database with several keys: the label picks the client's.
      {"second of two labelled keys",
       {{"Keyring", pki_->file("labels.p12")}, {"Stashfile", pki_->file("keyring.sth")}, {"certLabel", "second"}},
       "second-client"},
      {"first of two labelled keys",
       {{"Keyring", pki_->file("labels.p12")}, {"Stashfile", pki_->file("keyring.sth")}, {"certLabel", "first"}},
       "first-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransportPtr t = httpsTransport("127.0.0.1", peer_->port("good"), c.properties);
    ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
    int result = -1;
    Stream* stream = connect("good", transportGetSecurityConfig(t.get()), 5, &result);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(result, kStreamOpened);
    // The partner's identity is recorded during the handshake, before any request is sent.
    EXPECT_EQ(std::string(stream->peerInfo), std::string("PARTNER CERTIFICATE DN=") + TestPki::kServerDN +
                                                 ", Serial=" + TestPki::kServerSerial);
    // Three requests on the same stream show that one reply is read exactly to its end, since
    // leftover bytes would spoil the next status line.
    for (int i = 1; i <= 3; ++i) {
      const StreamReply r = streamGet(stream, "/" + std::to_string(i));
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, "HTTP/1.1 200 OK\r\n");
      // For the second request with the stash file this is "n=2 client=quelta-client line=GET /2
      // HTTP/1.1", so a late or repeated reply does not match.
      EXPECT_EQ(r.body, "n=" + std::to_string(i) + " client=" + c.client + " line=GET /" + std::to_string(i) +
                            " HTTP/1.1");
      flushStream(stream);
    }
    // Larger than the Rio's buffer, so it is also read straight into the caller's buffer.
    const StreamReply big = streamGet(stream, "/big");
    ASSERT_TRUE(big.ok);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes of binary data.
    EXPECT_TRUE(big.body == bigBody());
    EXPECT_EQ(rerror(streamGetRio(stream)), 0);
    destroyStream(stream);
  }
}

// ---- The partner certificate ------------------------------------------------

TEST_F(TlsTest, AppServerCertificateIsCheckedForChainDatesAndName) {
  // An rc of 0 means the certificate must be accepted, and text is then not looked at. The good
  // certificate must pass under both the name and the address; each refused one has its own code.
  const struct {
    const char* endpoint;
    const char* host;
    int rc;
    const char* text;
  } cases[] = {
      {"good", "localhost", 0, ""},
      {"good", "127.0.0.1", 0, ""},
      {"expired", "127.0.0.1", TLX_ERR_CERT_EXPIRED, "The partner certificate has expired"},
      {"selfsigned", "localhost", TLX_ERR_CERT_SELF_SIGNED, "The partner certificate is self-signed and not trusted"},
      {"wronghost", "127.0.0.1", TLX_ERR_CERT_HOST_MISMATCH, "The partner certificate does not name the host connected to"},
      {"wronghost", "localhost", TLX_ERR_CERT_HOST_MISMATCH, "The partner certificate does not name the host connected to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " as " + c.host);
    // The host given here is the one the certificate is checked against; the socket itself goes to
    // loopback either way.
    TransportPtr t = httpsTransport(c.host, peer_->port(c.endpoint), stashed());
    ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
    LogCapture cap(LOG_ERROR);
    int result = -1;
    Stream* stream = connect(c.endpoint, transportGetSecurityConfig(t.get()), 5, &result);
    if (c.rc == 0) {
      ASSERT_NE(stream, nullptr);
      EXPECT_TRUE(streamGet(stream, "/").ok);
      destroyStream(stream);
      // Accepted certificates are done here; the checks below are for refused ones.
      continue;
    }
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(result, kStreamTlsFailed);
    // One failed handshake gives one error line, which holds the place, the reason, the code and
    // the partner's identity.
    ASSERT_EQ(cap.lines().size(), 1u);
    const std::string& line = cap.lines()[0].text;
    EXPECT_EQ(line.rfind("lib_stream: openStream: Failed in r_tlx_secure_soc_init: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.text), std::string::npos) << line;
    // The refused certificate is still named in the line, so whoever reads the log can tell which
    // server presented it.
    EXPECT_NE(line.find("(tlx rc = " + std::to_string(c.rc) + ") PARTNER CERTIFICATE DN="), std::string::npos) << line;
  }
}

TEST_F(TlsTest, PeersThatDoNotSpeakTlsFailTheHandshake) {
  const struct {
    const char* endpoint;
    int rc;
    const char* text;
    // Compared for equality below, so the row with false also proves that no timeout is reported
    // for a peer that did answer.
    bool timeoutLine;
  } cases[] = {
      {"plain", TLX_ERR_NOT_TLS, "The partner did not answer with TLS", false},
      {"stall", TLX_ERR_TIMED_OUT, "Timed out", true},
  };
  // Port 0 is never used, since connect() takes the port of the endpoint. One environment serves
  // both rows, so the second also shows that a failed handshake does not spoil it.
  TransportPtr t = httpsTransport("127.0.0.1", 0, stashed());
  ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    LogCapture cap(LOG_ERROR);
    int result = -1;
    // The short timeout of 1 bounds the wait for the stall endpoint, which never completes a
    // handshake.
    EXPECT_EQ(connect(c.endpoint, transportGetSecurityConfig(t.get()), 1, &result), nullptr);
    EXPECT_EQ(result, kStreamTlsFailed);
    EXPECT_EQ(cap.has(LOG_ERROR, "lib_stream: timeout during handshake operation"), c.timeoutLine);
    ASSERT_FALSE(cap.lines().empty());
    // The last line is taken because the stalled peer logs its timeout in a line of its own before
    // the failure.
    const std::string& line = cap.lines().back().text;
    EXPECT_NE(line.find(c.text), std::string::npos) << line;
    // No certificate was presented.
    EXPECT_NE(line.find("(tlx rc = " + std::to_string(c.rc) + ") "), std::string::npos) << line;
    EXPECT_EQ(line.find("PARTNER CERTIFICATE"), std::string::npos) << line;
  }
}

// Here the handshake succeeds and the later read runs out of time, so the error must end up in the
// Rio and not in the result of openStream.
TEST_F(TlsTest, SecureReadThatOutlastsTheTimeoutLeavesTheRioTimedOut) {
  TransportPtr t = httpsTransport("127.0.0.1", peer_->port("good"), stashed());
  ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
  int result = -1;
  Stream* stream = connect("good", transportGetSecurityConfig(t.get()), 1, &result);
  ASSERT_NE(stream, nullptr);
  LogCapture cap(LOG_DEBUG);
  const StreamReply r = streamGet(stream, "/stall");
  EXPECT_FALSE(r.ok);
  Rio* rio = streamGetRio(stream);
  // An exact comparison: both flags must be set and no other. The read failed, and the reason was
  // time.
  EXPECT_EQ(rerror(rio), kRioReadFailed | kRioTimedOut);
  EXPECT_EQ(rerrorcode(rio), kSockErrWouldBlock);
  EXPECT_TRUE(cap.has(LOG_DEBUG, "returning NATIVE_WOULDBLOCK [timed out]"));
  EXPECT_TRUE(cap.contains("(SSL read timeout)"));
  // The read error names the partner too, from the identity recorded at the handshake.
  EXPECT_TRUE(cap.has(LOG_DEBUG, std::string("lib_rio: rread: PARTNER CERTIFICATE DN=") + TestPki::kServerDN +
                                      ", Serial=" + TestPki::kServerSerial));
  char line[64];
  EXPECT_EQ(streamReadLine(stream, line, sizeof line), nullptr);  // sticky
  destroyStream(stream);
}

// The continue wait over TLS: records without data (session tickets) do not
// end it, and the connection still works after it expired.
TEST_F(TlsTest, QuietWaitForInputLeavesTheConnectionUsable) {
  TransportPtr t = httpsTransport("127.0.0.1", peer_->port("good"), stashed());
  ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);
  int result = -1;
  Stream* stream = connect("good", transportGetSecurityConfig(t.get()), 5, &result);
  ASSERT_NE(stream, nullptr);
  Rio* rio = streamGetRio(stream);
  // No request has been sent, so the peer has no data to offer and the wait ends with 0. An
  // expired wait must not be recorded as an error, or the request below would fail at once.
  EXPECT_EQ(rwaitinput(rio, 1), 0);
  EXPECT_EQ(rerror(rio), 0);
  const StreamReply r = streamGet(stream, "/after-wait");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, "HTTP/1.1 200 OK\r\n");
  destroyStream(stream);
}

// ---- Environments that cannot be made ---------------------------------------

TEST_F(TlsTest, KeyDatabaseProblemsFailTheTransportWithTheirReason) {
  const std::string keyring = pki_->file("keyring.p12");
  // Each row spoils one setting and leaves the others valid, so the expected code can only come
  // from that setting.
  const struct {
    const char* what;
    Properties properties;
    int rc;
    const char* text;
  } cases[] = {
      {"missing key database", {{"Keyring", pki_->file("absent.p12")}, {"Stashfile", pki_->file("keyring.sth")}},
       TLX_ERR_KEYRING_OPEN, "The key database file could not be opened"},
      {"corrupt key database", {{"Keyring", pki_->file("corrupt.p12")}, {"Stashfile", pki_->file("keyring.sth")}},
       TLX_ERR_KEYRING_FORMAT, "not a valid PKCS#12 key database or is corrupt"},
      {"wrong password", {{"Keyring", keyring}, {"Password", "not-the-password"}}, TLX_ERR_KEYRING_PASSWORD,
       "The key database password is not correct"},
      {"stash readable by others", {{"Keyring", keyring}, {"Stashfile", pki_->file("open.sth")}},
       TLX_ERR_STASH_PERMISSIONS, "The stash file may be read or written by group or others: mode 0644"},
      {"missing stash file", {{"Keyring", keyring}, {"Stashfile", pki_->file("absent.sth")}}, TLX_ERR_STASH_READ,
       "The stash file could not be read"},
      {"unknown label", {{"Keyring", keyring}, {"Stashfile", pki_->file("keyring.sth")}, {"SSLServerCert", "nobody"}},
       TLX_ERR_LABEL_NOT_FOUND, "No certificate with that label"},
      {"label of none of several keys",
       {{"Keyring", pki_->file("labels.p12")}, {"Stashfile", pki_->file("keyring.sth")}, {"certLabel", "third"}},
       TLX_ERR_LABEL_NOT_FOUND, "No certificate with that label and a private key is in the key database: 'third'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 1 is never connected to, as set-up fails before a connection could matter.
    TransportPtr t = httpsTransport("127.0.0.1", 1, c.properties);
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr), 0);
    EXPECT_EQ(transportGetSecurityConfig(t.get()), nullptr);
    // The failure is logged once at each level: first the toolkit's reason, then the security
    // library, then the transport. The order is checked by index below.
    ASSERT_EQ(cap.lines().size(), 3u);
    // The two spaces after the colon belong to the format, as the comparison is exact.
    const std::string prefix = "lib_security: logSSLError: str_security (tlx error " + std::to_string(c.rc) + "):  ";
    EXPECT_EQ(cap.lines()[0].text.rfind(prefix, 0), 0u) << cap.lines()[0].text;
    EXPECT_NE(cap.lines()[0].text.find(c.text), std::string::npos) << cap.lines()[0].text;
    EXPECT_EQ(cap.lines()[1].text,
              "lib_security: initializeSecurity: Failed to initialize TLX environment. Secure transports are not possible.");
    EXPECT_EQ(cap.lines()[2].text,
              "qx_transport: transportInitializeSecurity: Failed to initialize security. Secure transports are not possible.");
  }
}

// These cases fail on the properties themselves. The last row spells its names as keyring and
// CERTLABEL and must get as far as the missing password, so names are matched without regard to
// case.
TEST_F(TlsTest, PropertiesThatCannotMakeASecurityConfigAreNamed) {
  const std::string keyring = pki_->file("keyring.p12");
  const struct {
    const char* what;
    Properties properties;
    // The complete list of error lines in order. An unknown property gives two, one with its name
    // and one for the failed set-up.
    std::vector<std::string> lines;
  } cases[] = {
      {"unknown property",
       {{"Keyring", keyring}, {"Stashfile", pki_->file("keyring.sth")}, {"Colour", "blue"}},
       {"qx_transport: transportInitializeSecurity: unknown property: Colour",
        "qx_transport: transportInitializeSecurity: Unknown property"}},
      {"no keyring", {{"Stashfile", pki_->file("keyring.sth")}}, {"qx_transport: transportInitializeSecurity: Keyring was not set"}},
      {"no password", {{"keyring", keyring}, {"CERTLABEL", TestPki::kClientLabel}},
       {"qx_transport: transportInitializeSecurity: No stashfile or keyring password given"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransportPtr t = httpsTransport("127.0.0.1", 1, c.properties);
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(transportInitializeSecurity(t.get(), nullptr), 0);
    EXPECT_EQ(transportGetSecurityConfig(t.get()), nullptr);
    std::vector<std::string> got;
    for (const CapturedLine& l : cap.lines()) got.push_back(l.text);
    // Whole vectors are compared, so an additional line fails as much as a missing one.
    EXPECT_EQ(got, c.lines);
  }
}

// ---- Shared environments ----------------------------------------------------

TEST_F(TlsTest, ConsolidatedTransportsShareEnvironmentsButCheckTheirOwnHost) {
  // Declared before the transports, so it is destroyed after them however the test ends; the
  // transport named alone, which is not reset below, relies on that.
  ListPtr environments = environmentList();
  // The fields are, in order, the list of shared records, the consolidate switch, the PKCS#11
  // driver path, the token password and the strict switch.
  const TransportSecuritySettings consolidate{environments.get(), 1, nullptr, nullptr, 0};
  Properties labelled = stashed();
  labelled.push_back({"certLabel", TestPki::kClientLabel});

  TransportPtr first = httpsTransport("localhost", peer_->port("good"), labelled);
  // Differs from first only in the case of the host name and must still get the same record.
  TransportPtr second = httpsTransport("LOCALHOST", peer_->port("good"), labelled);
  // Has the key database and label of first but another host, so it can share the environment but
  // not the record that holds the host.
  TransportPtr otherHost = httpsTransport("127.0.0.1", peer_->port("wronghost"), labelled);
  TransportPtr unlabelled = httpsTransport("localhost", peer_->port("good"), stashed());
  ASSERT_EQ(transportInitializeSecurity(first.get(), &consolidate), 1);
  ASSERT_EQ(transportInitializeSecurity(second.get(), &consolidate), 1);
  ASSERT_EQ(transportInitializeSecurity(otherHost.get(), &consolidate), 1);
  ASSERT_EQ(transportInitializeSecurity(unlabelled.get(), &consolidate), 1);

  // Full sharing: the same record, marked as common. The lines after it cover the partial kind,
  // where the transport has its own record, not marked as common, that points at the environment
  // of the shared one.
  SecurityConfig* shared = transportGetSecurityConfig(first.get());
  EXPECT_EQ(transportGetSecurityConfig(second.get()), shared);
  EXPECT_EQ(htsecurityConfigGetCommon(shared), 1);
  SecurityConfig* own = transportGetSecurityConfig(otherHost.get());
  ASSERT_NE(own, shared);
  EXPECT_EQ(htsecurityConfigGetCommon(own), 0);
  EXPECT_EQ(htsecurityConfigGetEnvironment(own), htsecurityConfigGetEnvHandle(shared));
  // Leaving out the label is enough to get another environment, even with the same key database
  // and host.
  EXPECT_NE(htsecurityConfigGetEnvironment(transportGetSecurityConfig(unlabelled.get())), htsecurityConfigGetEnvHandle(shared));
  // Four transports leave two entries, one with the label and one without. The record made for
  // otherHost is its own and is not in the list.
  EXPECT_EQ(listCount(environments.get()), 2);

  // The shared environment outlives the transports that use it; the one with
  // its own host still refuses a certificate that does not name that host.
  first.reset();
  second.reset();
  int result = -1;
  EXPECT_EQ(connect("wronghost", own, 5, &result), nullptr);
  EXPECT_EQ(result, kStreamTlsFailed);
  // Same host as otherHost but at the good endpoint. That it connects shows the refusal above came
  // from the certificate and not from an environment already destroyed.
  TransportPtr sameHostGood = httpsTransport("127.0.0.1", peer_->port("good"), labelled);
  ASSERT_EQ(transportInitializeSecurity(sameHostGood.get(), &consolidate), 1);
  Stream* stream = connect("good", transportGetSecurityConfig(sameHostGood.get()), 5, &result);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(streamGet(stream, "/").ok);
  destroyStream(stream);

  // Without SSLConsolidate every transport has an environment of its own.
  const TransportSecuritySettings separate{environments.get(), 0, nullptr, nullptr, 0};
  // The settings match those of first, and the list is passed as well, so only the consolidate
  // switch of 0 keeps it apart; the list still holds 2 entries afterwards.
  TransportPtr alone = httpsTransport("localhost", peer_->port("good"), labelled);
  ASSERT_EQ(transportInitializeSecurity(alone.get(), &separate), 1);
  EXPECT_NE(transportGetSecurityConfig(alone.get()), shared);
  EXPECT_EQ(htsecurityConfigGetCommon(transportGetSecurityConfig(alone.get())), 0);
  EXPECT_EQ(listCount(environments.get()), 2);
  // Transports go before the list, as with a Config; each shared record is destroyed once, by the list.
  otherHost.reset();
  unlabelled.reset();
  sameHostGood.reset();
}

// ---- Settings of the environment --------------------------------------------

TEST_F(TlsTest, Pkcs11SettingsArePassedToTheToolkit) {
  TransportPtr t = httpsTransport("127.0.0.1", 1, stashed());
  ASSERT_EQ(transportInitializeSecurity(t.get(), nullptr), 1);  // loads the toolkit
  const TlxLibrary* tlx = securityLibrary();
  ASSERT_NE(tlx, nullptr);
  // The token label is the part of the certificate label before the colon, "token-a" for
  // "token-a:cert-b". Without a colon the whole label is used.
  const struct {
    const char* label;
    const char* token;
  } cases[] = {{"token-a:cert-b", "token-a"}, {"whole-label", "whole-label"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built by hand instead of through a transport, because setTlxEnvironment accepts the driver
    // while a complete set-up with it fails, as checked at the end. This leaves an environment
    // whose attributes can be read.
    SecurityConfig* sc = htsecurityConfigCreate();
    htsecurityConfigSetKeyring(sc, pki_->file("keyring.p12").c_str());
    htsecurityConfigSetStashfile(sc, pki_->file("keyring.sth").c_str());
    htsecurityConfigSetCertLabel(sc, c.label);
    ASSERT_EQ(setTlxEnvironment(sc, "/opt/hsm/libpkcs11.so", "token-secret"), 1);
    const char* value = nullptr;
    int length = 0;
    ASSERT_EQ(tlx->attribute_get_buffer(htsecurityConfigGetEnvHandle(sc), TLX_PKCS11_DRIVER_PATH, &value, &length), 0);
    // The value comes back as a pointer and a length, so the string is built from both and needs
    // no terminator.
    EXPECT_EQ(std::string(value, static_cast<size_t>(length)), "/opt/hsm/libpkcs11.so");
    ASSERT_EQ(tlx->attribute_get_buffer(htsecurityConfigGetEnvHandle(sc), TLX_PKCS11_TOKEN_LABEL, &value, &length), 0);
    EXPECT_EQ(std::string(value, static_cast<size_t>(length)), c.token);
    htsecurityConfigDestroy(sc);
  }
  // This toolkit has no token support, and says so rather than ignoring the driver.
  const TransportSecuritySettings withDriver{nullptr, 0, "/opt/hsm/libpkcs11.so", "token-secret", 0};
  TransportPtr hsm = httpsTransport("127.0.0.1", 1, stashed());
  LogCapture cap(LOG_ERROR);
  EXPECT_EQ(transportInitializeSecurity(hsm.get(), &withDriver), 0);
  EXPECT_TRUE(cap.contains("PKCS#11 hardware tokens are not supported by this toolkit"));
}

TEST_F(TlsTest, StrictSecurityRestrictsSignatureAlgorithmsAndStillConnects) {
  // Only the last field, the strict switch, is set.
  const TransportSecuritySettings strict{nullptr, 0, nullptr, nullptr, 1};
  TransportPtr t = httpsTransport("127.0.0.1", peer_->port("good"), stashed());
  LogCapture cap(LOG_ERROR);
  ASSERT_EQ(transportInitializeSecurity(t.get(), &strict), 1);
  EXPECT_TRUE(cap.lines().empty());
  const char* value = nullptr;
  int length = 0;
  ASSERT_EQ(securityLibrary()->attribute_get_buffer(htsecurityConfigGetEnvHandle(transportGetSecurityConfig(t.get())),
                                                    TLX_TLSV12_SIGALGS, &value, &length),
            0);
  // RSA and ECDSA, each with SHA-224 to SHA-512, so SHA-1 signatures are not offered. The text is
  // compared whole, order included.
  EXPECT_EQ(std::string(value, static_cast<size_t>(length)),
            "TLX_TLS_SIGALG_RSA_WITH_SHA224,TLX_TLS_SIGALG_RSA_WITH_SHA256,TLX_TLS_SIGALG_RSA_WITH_SHA384,"
            "TLX_TLS_SIGALG_RSA_WITH_SHA512,TLX_TLS_SIGALG_ECDSA_WITH_SHA224,TLX_TLS_SIGALG_ECDSA_WITH_SHA256,"
            "TLX_TLS_SIGALG_ECDSA_WITH_SHA384,TLX_TLS_SIGALG_ECDSA_WITH_SHA512");
  // The restricted list must still suit the peer's certificate, which only a real handshake can
  // show.
  expectRoundTrip(t.get());
}

TEST_F(TlsTest, FipsModeWithoutTheProviderIsReportedAndSetUpGoesOn) {
  // Asks the openssl command whether the FIPS provider loads on this machine, as that decides
  // which of the two outcomes below to expect.
  const bool provider = std::system("openssl list -providers -provider fips >/dev/null 2>&1") == 0;
  configSetFipsEnable(1);
  TransportPtr t = httpsTransport("127.0.0.1", peer_->port("good"), stashed());
  LogCapture cap(LOG_DEBUG);
  const int ok = transportInitializeSecurity(t.get(), nullptr);
  // The switch is process-wide, so it is turned off before the first assertion that could end the
  // test.
  configSetFipsEnable(0);
  // Set-up must succeed in both cases; a missing provider is logged as an error but does not stop
  // it.
  ASSERT_EQ(ok, 1);
  if (provider) {
    EXPECT_TRUE(cap.has(LOG_DEBUG, "libSecurity: FIPS support for SSL  successfully enabled"));
  } else {
    EXPECT_TRUE(cap.has(LOG_DEBUG, "libSecurity: Failed to enable FIPS support for SSL with code 108"));
    EXPECT_TRUE(cap.has(LOG_ERROR, "lib_security: logSSLError: str_security (tlx error 108):  FIPS mode is not available: "
                                   "the FIPS provider could not be loaded"));
  }
  expectRoundTrip(t.get());
}

// ---- Secrets ----------------------------------------------------------------

TEST_F(TlsTest, PasswordsAndStashContentsNeverReachTheLog) {
  // Each secret has a text of its own, so a failure shows which one was logged.
  const std::string wrong = "Wr0ng-pw-also-secret";
  const std::string tokenPassword = "t0ken-pw-secret";
  // Opened at trace level before the first transport exists, so the lines of every step below are
  // caught.
  LogCapture cap(LOG_TRACE);
  {
    // The inner block ends before the log is searched, so lines written while the transports are
    // destroyed are searched as well.
    TransportPtr byPassword = httpsTransport(
        "127.0.0.1", peer_->port("good"), {{"Keyring", pki_->file("keyring.p12")}, {"Password", TestPki::kPassword}});
    ASSERT_EQ(transportInitializeSecurity(byPassword.get(), nullptr), 1);
    int result = -1;
    Stream* stream = connect("good", transportGetSecurityConfig(byPassword.get()), 5, &result);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(streamGet(stream, "/").ok);
    destroyStream(stream);
    TransportPtr byStash = httpsTransport("127.0.0.1", peer_->port("good"), stashed());
    EXPECT_EQ(transportInitializeSecurity(byStash.get(), nullptr), 1);
    TransportPtr wrongPassword =
        httpsTransport("127.0.0.1", 1, {{"Keyring", pki_->file("keyring.p12")}, {"Password", wrong}});
    EXPECT_EQ(transportInitializeSecurity(wrongPassword.get(), nullptr), 0);
    const TransportSecuritySettings token{nullptr, 0, "/opt/hsm/libpkcs11.so", tokenPassword.c_str(), 0};
    TransportPtr hsm = httpsTransport("127.0.0.1", 1, stashed());
    EXPECT_EQ(transportInitializeSecurity(hsm.get(), &token), 0);
  }
  // These two lines prove that a password was set and another refused while the capture ran;
  // without them an empty log would pass the search below.
  ASSERT_TRUE(cap.has(LOG_TRACE, "Setting the password."));
  ASSERT_TRUE(cap.contains("The key database password is not correct"));
  for (const CapturedLine& l : cap.lines()) {
    EXPECT_EQ(l.text.find(TestPki::kPassword), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(wrong), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(tokenPassword), std::string::npos) << l.text;
  }
}

}  // namespace
