// tlx8ssl_64: environments (a TLS client context built from a key database)
// and secure sockets over a connected socket whose input and output go
// through the callbacks the caller installed, so that the caller's own waits
// and time-outs apply. A read that timed out leaves the socket usable (the
// plug-in waits for "100 Continue" that way); any other failure ends it. An
// environment is set up by one thread and then used by many; a secure socket
// belongs to one thread at a time.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "keyring.h"
#include "socket_io.h"
#include "tls/tlx.h"

namespace {

constexpr unsigned kEnvMagic = 0x544c5845;  // "TLXE"
constexpr unsigned kSocMagic = 0x544c5853;  // "TLXS"

// What the attribute setters collect before tlx_environment_init, and the SSL_CTX built from it.
// Once initialised is true the setters refuse changes, so threads that open sockets from the
// environment only read it. magic must stay the first member, because magicOf reads it through
// Handle.
struct Environment {
  unsigned magic = kEnvMagic;
  bool initialised = false;
  std::string keyringFile;
  std::string password;
  bool passwordSet = false;
  std::string label;
  std::string stashFile;
  std::string pkcs11Driver;
  std::string pkcs11TokenLabel;
  std::string pkcs11TokenPassword;
  std::string sigalgs;
  std::string version;
  bool tlsOn = true;
  bool tls12On = false;
  bool fips = false;
  tlx_iocallback io{};
  bool ioSet = false;
  SSL_CTX* ctx = nullptr;
};

// One connection. It goes through open, setting TLX_FD and perhaps the peer name, init (the
// handshake), reads and writes, and close. failed is final: once set, init, read and write return
// TLX_ERR_INVALID_STATE. The strings dn and serial back the pointers in elements, so they have to
// stay unchanged while the caller uses those.
struct SecureSocket {
  unsigned magic = kSocMagic;
  SSL* ssl = nullptr;
  int fd = -1;
  tlx_iocallback io{};
  bool ioSet = false;
  std::vector<char> userData;
  std::string peerName;
  bool handshakeDone = false;
  bool failed = false;
  // Sticky within one call: bioRead and bioWrite only set it, and the read and write entry points
  // reset it before they call OpenSSL.
  bool timedOut = false;
  int ioErrno = 0;  // the socket error of the last failed transfer
  X509* presented = nullptr;  // the partner's certificate, kept even when verification refused it
  std::vector<tlx_cert_data_elem> elements;
  std::string dn;
  std::string serial;
};

struct Handle {
  unsigned magic;
};

Environment* asEnvironment(tlx_handle h) {
  auto* e = static_cast<Environment*>(h);
  return e != nullptr && e->magic == kEnvMagic ? e : nullptr;
}

SecureSocket* asSocket(tlx_handle h) {
  auto* s = static_cast<SecureSocket*>(h);
  return s != nullptr && s->magic == kSocMagic ? s : nullptr;
}

unsigned magicOf(tlx_handle h) { return h != nullptr ? static_cast<Handle*>(h)->magic : 0; }

// A length above 0 takes exactly that many bytes; otherwise the buffer is read up to its
// terminator. So "abcdef" with length 3 gives "abc", and with length 0 the whole text.
std::string textOf(const char* buffer, int length) {
  if (buffer == nullptr) return {};
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string(buffer);
}

// One slot number for the whole process, allocated at first use. It must be the same in
// tlx_secure_soc_open, which stores the SecureSocket, and in verifyCallback, which fetches it.
int socketIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// ---- Socket I/O through the installed callbacks ---------------------------

// A transfer that failed with would-block means the callback's wait expired.
void noteFailure(SecureSocket* s, int n) {
  if (n >= 0) return;
  // Read at once, before another library call can overwrite the thread's error.
  s->ioErrno = tlxSocketError();
  if (tlxSocketErrorIsWouldBlock(s->ioErrno)) s->timedOut = true;
}

// OpenSSL calls this to send encrypted records. No retry flag is set on failure, so an expired
// wait during a write cannot be resumed: failure() then marks the socket failed and returns
// TLX_ERR_TIMED_OUT.
int bioWrite(BIO* bio, const char* data, int length) {
  auto* s = static_cast<SecureSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  int n;
  if (s->ioSet && s->io.io_write != nullptr) {
    n = s->io.io_write(s->fd, data, length, s->userData.empty() ? nullptr : s->userData.data());
  } else {
    n = tlxSocketSend(s->fd, data, length);
  }
  noteFailure(s, n);
  return n;
}

// The counterpart for receiving. Only an expired wait is flagged for retry, which SSL_get_error
// later reports as SSL_ERROR_WANT_READ; other socket errors come out as SSL_ERROR_SYSCALL, and 0
// stands for the end of the stream.
int bioRead(BIO* bio, char* data, int length) {
  auto* s = static_cast<SecureSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  int n;
  if (s->ioSet && s->io.io_read != nullptr) {
    n = s->io.io_read(s->fd, data, length, s->userData.empty() ? nullptr : s->userData.data());
  } else {
    n = tlxSocketRecv(s->fd, data, length);
  }
  noteFailure(s, n);
  // A read whose wait expired is retryable: the session stays as it was.
  if (n < 0 && s->timedOut) BIO_set_retry_read(bio);
  return n;
}

// OpenSSL flushes after a handshake flight and takes a result of 0 as failure, so flush has to
// answer 1 although nothing is buffered here. Other controls are answered with 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* callbackBioMethod() {
  // Built once, by the first thread to get here, and kept for the life of the process because the
  // BIOs refer to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tlx callback socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

// Keeps the partner's leaf certificate for the certificate information, also
// when verification refuses it.
int verifyCallback(int preverifyOk, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* s = ssl != nullptr ? static_cast<SecureSocket*>(SSL_get_ex_data(ssl, socketIndex())) : nullptr;
  // OpenSSL may call this several times for one chain, so the null test keeps the first capture
  // and avoids leaking a reference. The extra reference is needed because the store context goes
  // away after verification; releaseSocket drops it.
  if (s != nullptr && s->presented == nullptr) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      X509_up_ref(leaf);
      s->presented = leaf;
    }
  }
  return preverifyOk;
}

// ---- Results ----------------------------------------------------------------

int verifyFailure(long result) {
  // Folds OpenSSL's many results into the toolkit's few. A missing issuer, for example, becomes
  // TLX_ERR_CERT_UNTRUSTED, and a result without a case of its own, such as a bad signature,
  // becomes TLX_ERR_CERT_INVALID.
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TLX_ERR_CERT_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TLX_ERR_CERT_NOT_YET_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return TLX_ERR_CERT_SELF_SIGNED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return TLX_ERR_CERT_UNTRUSTED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TLX_ERR_CERT_HOST_MISMATCH;
    default:
      return TLX_ERR_CERT_INVALID;
  }
}

// The result of a failed SSL call on the socket, with its detail recorded.
int failure(SecureSocket* s, int ret, bool handshake) {
  // Must run before the error queue is cleared, because SSL_get_error looks at the queue. The
  // order of the checks below decides the code: end of data, time-out, refused certificate,
  // protocol error, closed connection, and at last a plain input/output failure.
  const int error = SSL_get_error(s->ssl, ret);
  // A close that OpenSSL reports this way is the normal end of data outside the handshake. A read
  // thus returns TLX_OK with a count of 0; tlx_secure_soc_write turns the same result into
  // TLX_ERR_CLOSED.
  if (error == SSL_ERROR_ZERO_RETURN && !handshake) {
    ERR_clear_error();
    return TLX_OK;
  }
  if (!handshake && s->timedOut && error == SSL_ERROR_WANT_READ) {
    // No record came within the time-out; the caller may read again later.
    ERR_clear_error();
    setDetail(TLX_ERR_TIMED_OUT, "");
    return TLX_ERR_TIMED_OUT;
  }
  // From here on the session is over. A time-out still gets this far when it hit the handshake or
  // the sending of data.
  s->failed = true;
  if (s->timedOut) {
    ERR_clear_error();
    setDetail(TLX_ERR_TIMED_OUT, "");
    return TLX_ERR_TIMED_OUT;
  }
  if (handshake) {
    // A refused certificate also surfaces as SSL_ERROR_SSL, so the verify result is looked at
    // first to give the precise reason.
    const long verified = SSL_get_verify_result(s->ssl);
    if (verified != X509_V_OK) {
      const int rc = verifyFailure(verified);
      ERR_clear_error();
      char detail[256];
      std::snprintf(detail, sizeof detail, "%s%s%s", X509_verify_cert_error_string(verified),
                    rc == TLX_ERR_CERT_HOST_MISMATCH ? "; expected " : "",
                    rc == TLX_ERR_CERT_HOST_MISMATCH ? s->peerName.c_str() : "");
      setDetail(rc, detail);
      return rc;
    }
  }
  if (error == SSL_ERROR_SSL) {
    const unsigned long e = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(e);
    int rc = handshake ? TLX_ERR_HANDSHAKE : TLX_ERR_TLS_PROTOCOL;
    // A partner that answers in plain text is read as a bad record. The five bytes "HTTP/" taken
    // as a record header give the version 0x5454, where TLS has 0x03 as the first byte, and the
    // length 0x502F, or 20527.
    if (handshake && (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
                      reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_RECORD_LENGTH_MISMATCH))
      rc = TLX_ERR_NOT_TLS;
    setDetailFromErrors(rc);
    return rc;
  }
  if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ret == 0)) {
    ERR_clear_error();
    setDetail(TLX_ERR_CLOSED, "");
    return TLX_ERR_CLOSED;
  }
  ERR_clear_error();
  char text[128] = "";
  setDetail(TLX_ERR_IO, s->ioErrno != 0 ? tlxSocketErrorText(s->ioErrno, text, sizeof text) : "");
  return TLX_ERR_IO;
}

// "TLX_TLS_SIGALG_RSA_WITH_SHA256,..." as OpenSSL's list. TLS 1.3 keeps its
// RSA-PSS schemes, without which it cannot use RSA keys at all.
bool sigalgList(const std::string& names, std::string* out) {
  static const char* const kPrefix = "TLX_TLS_SIGALG_";
  size_t from = 0;
  // Runs while from <= size so that the part after a trailing comma is looked at too; it is empty,
  // lacks the prefix and makes the list invalid. An empty list fails the same way.
  while (from <= names.size()) {
    size_t comma = names.find(',', from);
    if (comma == std::string::npos) comma = names.size();
    std::string name = names.substr(from, comma - from);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.rfind(kPrefix, 0) != 0) return false;
    name.erase(0, std::strlen(kPrefix));
    // "RSA_WITH_SHA256", left after the prefix is cut, splits at index 3: the key is "RSA", and
    // the hash starts at 3 + 6, past the six characters of "_WITH_", giving "SHA256". The result
    // is "RSA+SHA256".
    const size_t with = name.find("_WITH_");
    if (with == std::string::npos) return false;
    const std::string key = name.substr(0, with);
    const std::string hash = name.substr(with + 6);
    // Only the start of the hash name is checked, so a made-up hash such as SHA999 passes here and
    // is refused by OpenSSL in buildContext.
    if ((key != "RSA" && key != "ECDSA") || hash.rfind("SHA", 0) != 0) return false;
    if (!out->empty()) out->append(":");
    out->append(key + "+" + hash);
    from = comma + 1;
  }
  out->append(":rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512");
  return true;
}

// The FIPS provider, loaded once into a library context of its own.
OSSL_LIB_CTX* fipsContext() {
  static std::once_flag once;
  static OSSL_LIB_CTX* context = nullptr;
  std::call_once(once, [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr) return;
    // The FIPS provider holds the algorithms; the base provider adds the encoders and decoders
    // that it lacks. If either is missing the context is dropped, and because of call_once later
    // calls return null too, without another attempt.
    if (OSSL_PROVIDER_load(c, "fips") == nullptr || OSSL_PROVIDER_load(c, "base") == nullptr) {
      OSSL_LIB_CTX_free(c);
      ERR_clear_error();
      return;
    }
    context = c;
  });
  return context;
}

// Turns the collected attributes into e->ctx. Each check that fails returns before e->ctx is
// assigned, so after an error the environment can be corrected and initialised again.
int buildContext(Environment* e) {
  if (!e->tlsOn) return TLX_ERR_PROTOCOL_UNSUPPORTED;
  if (e->keyringFile.empty()) return TLX_ERR_KEYRING_NOT_SET;
  if (!e->pkcs11Driver.empty()) {
    setDetail(TLX_ERR_PKCS11_UNAVAILABLE, e->pkcs11Driver.c_str());
    return TLX_ERR_PKCS11_UNAVAILABLE;
  }
  std::string password;
  // A password set by the caller wins over a stash file. The flag decides, not the text, so an
  // empty password that was set explicitly counts as given.
  if (e->passwordSet) {
    password = e->password;
  } else if (!e->stashFile.empty()) {
    if (const int rc = keyringReadStash(e->stashFile.c_str(), &password); rc != TLX_OK) return rc;
  } else {
    return TLX_ERR_NO_PASSWORD;
  }
  Keyring keyring;
  int rc = keyringLoad(e->keyringFile.c_str(), password.c_str(), &keyring);
  wipe(&password);
  if (rc != TLX_OK) return rc;
  // Without a label the first key of the database is the client's, as when
  // it holds only one.
  const KeyEntry* client = keyringFind(keyring, e->label);
  // client may still be null after this when no label was set and the database holds no key; the
  // context is then built without a client certificate.
  if (!e->label.empty() && client == nullptr) {
    setDetail(TLX_ERR_LABEL_NOT_FOUND, ("'" + e->label + "'").c_str());
    return TLX_ERR_LABEL_NOT_FOUND;
  }
  if (sk_X509_num(keyring.cas) == 0) return TLX_ERR_NO_TRUST_ANCHORS;

  // With fips set fipsContext is not null, because tlx_attribute_set_enum switches the mode on
  // only after that check. "fips=yes" restricts the algorithm lookup to FIPS implementations.
  SSL_CTX* ctx = e->fips ? SSL_CTX_new_ex(fipsContext(), "fips=yes", TLS_client_method())
                         : SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    setDetailFromErrors(TLX_ERR_CONTEXT);
    return TLX_ERR_CONTEXT;
  }
  // TLS 1.3 alone, unless TLX_PROTOCOL_TLSV12 was switched on, which lowers only the minimum.
  SSL_CTX_set_min_proto_version(ctx, e->tls12On ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The store takes its own reference to each certificate, as the context does for the client's
  // certificate and key below, so keyring can be destroyed on return.
  for (int i = 0; i < sk_X509_num(keyring.cas); ++i) X509_STORE_add_cert(store, sk_X509_value(keyring.cas, i));
  rc = TLX_OK;
  if (client != nullptr) {
    if (SSL_CTX_use_certificate(ctx, client->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, client->key) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      setDetailFromErrors(TLX_ERR_KEY_MISMATCH);
      rc = TLX_ERR_KEY_MISMATCH;
    }
  }
  if (rc == TLX_OK && !e->sigalgs.empty()) {
    std::string list;
    if (!sigalgList(e->sigalgs, &list) || SSL_CTX_set1_sigalgs_list(ctx, list.c_str()) != 1) {
      setDetailFromErrors(TLX_ERR_SIGALGS);
      rc = TLX_ERR_SIGALGS;
    }
  }
  // One exit for the failures after ctx exists, so that it is freed once and does not reach
  // e->ctx.
  if (rc != TLX_OK) {
    SSL_CTX_free(ctx);
    return rc;
  }
  e->ctx = ctx;
  return TLX_OK;
}

int setEnvironmentBuffer(Environment* e, int id, const std::string& value) {
  switch (id) {
    case TLX_KEYRING_FILE:
      e->keyringFile = value;
      return TLX_OK;
    case TLX_KEYRING_PW:
      // The old password is wiped first, since assigning a new value may leave the old characters
      // behind in released or unused memory.
      wipe(&e->password);
      e->password = value;
      e->passwordSet = true;
      return TLX_OK;
    case TLX_KEYRING_LABEL:
      e->label = value;
      return TLX_OK;
    case TLX_KEYRING_STASH_FILE:
      e->stashFile = value;
      return TLX_OK;
    case TLX_PKCS11_DRIVER_PATH:
      e->pkcs11Driver = value;
      return TLX_OK;
    case TLX_PKCS11_TOKEN_LABEL:
      e->pkcs11TokenLabel = value;
      return TLX_OK;
    case TLX_PKCS11_TOKEN_PWD:
      wipe(&e->pkcs11TokenPassword);
      e->pkcs11TokenPassword = value;
      return TLX_OK;
    case TLX_TLSV12_SIGALGS: {
      // list is a trial run: the names are checked now so that the setter itself reports a bad
      // list. The original text is kept for tlx_attribute_get_buffer and for buildContext, which
      // translates it again.
      std::string list;
      if (!sigalgList(value, &list)) return TLX_ERR_ATTRIBUTE_VALUE;
      e->sigalgs = value;
      return TLX_OK;
    }
    default:
      return TLX_ERR_ATTRIBUTE_ID;
  }
}

void releaseSocket(SecureSocket* s) {
  // SSL_free comes first, while s still exists, because the BIO it releases holds a plain pointer
  // to s. ssl is null when SSL_new failed in tlx_secure_soc_open.
  if (s->ssl != nullptr) SSL_free(s->ssl);
  X509_free(s->presented);
  if (!s->userData.empty()) OPENSSL_cleanse(s->userData.data(), s->userData.size());
  s->magic = 0;
  delete s;
}

const char* codeText(int code) {
  switch (code) {
    case TLX_OK: return "Success";
    case TLX_ERR_INVALID_HANDLE: return "Invalid handle";
    case TLX_ERR_NO_MEMORY: return "Insufficient memory";
    case TLX_ERR_INVALID_STATE: return "Operation not valid in the handle's present state";
    case TLX_ERR_ATTRIBUTE_ID: return "Attribute id not valid for this handle";
    case TLX_ERR_ATTRIBUTE_VALUE: return "Attribute value not valid";
    case TLX_ERR_PROTOCOL_UNSUPPORTED: return "Protocol not supported: only TLS 1.2 and TLS 1.3 are available";
    case TLX_ERR_KEYRING_NOT_SET: return "No key database file was given";
    case TLX_ERR_KEYRING_OPEN: return "The key database file could not be opened";
    case TLX_ERR_KEYRING_FORMAT: return "The key database file is not a valid PKCS#12 key database or is corrupt";
    case TLX_ERR_KEYRING_PASSWORD: return "The key database password is not correct";
    case TLX_ERR_STASH_READ: return "The stash file could not be read";
    case TLX_ERR_STASH_PERMISSIONS: return "The stash file may be read or written by group or others";
    case TLX_ERR_LABEL_NOT_FOUND: return "No certificate with that label and a private key is in the key database";
    case TLX_ERR_NO_TRUST_ANCHORS: return "The key database holds no CA certificate to trust";
    case TLX_ERR_FIPS_UNAVAILABLE: return "FIPS mode is not available: the FIPS provider could not be loaded";
    case TLX_ERR_PKCS11_UNAVAILABLE: return "PKCS#11 hardware tokens are not supported by this toolkit";
    case TLX_ERR_NO_PASSWORD: return "Neither a key database password nor a stash file was given";
    case TLX_ERR_KEY_MISMATCH: return "The certificate and private key of the key database do not belong together";
    case TLX_ERR_CONTEXT: return "The TLS context could not be created";
    case TLX_ERR_SIGALGS: return "The signature algorithm list is not valid";
    case TLX_ERR_KEYRING_WRITE: return "The key database could not be written";
    case TLX_ERR_CERT_EXPIRED: return "The partner certificate has expired";
    case TLX_ERR_CERT_SELF_SIGNED: return "The partner certificate is self-signed and not trusted";
    case TLX_ERR_CERT_UNTRUSTED: return "The partner certificate is not signed by a CA of the key database";
    case TLX_ERR_CERT_HOST_MISMATCH: return "The partner certificate does not name the host connected to";
    case TLX_ERR_CERT_INVALID: return "The partner certificate is not valid";
    case TLX_ERR_NOT_TLS: return "The partner did not answer with TLS (a plain-text port?)";
    case TLX_ERR_HANDSHAKE: return "The TLS handshake failed";
    case TLX_ERR_CLOSED: return "The partner closed the connection";
    case TLX_ERR_TLS_PROTOCOL: return "TLS protocol error";
    case TLX_ERR_IO: return "Socket input/output failed";
    case TLX_ERR_CERT_NOT_YET_VALID: return "The partner certificate is not valid yet";
    case TLX_ERR_NO_CERT_INFO: return "No partner certificate is available";
    case TLX_ERR_TIMED_OUT: return "Timed out: the socket's input/output wait expired";
    default: return "Unknown error";
  }
}

}  // namespace

TLX_EXPORT int tlx_environment_open(tlx_handle* env) {
  if (env == nullptr) return TLX_ERR_INVALID_HANDLE;
  Environment* e = new (std::nothrow) Environment;
  if (e == nullptr) return TLX_ERR_NO_MEMORY;
  e->version = std::string("TlxKit 8.0 stand-in over ") + OpenSSL_version(OPENSSL_VERSION);
  *env = e;
  return TLX_OK;
}

TLX_EXPORT int tlx_environment_init(tlx_handle env) {
  Environment* e = asEnvironment(env);
  if (e == nullptr) return TLX_ERR_INVALID_HANDLE;
  if (e->initialised) return TLX_ERR_INVALID_STATE;
  const int rc = buildContext(e);
  if (rc == TLX_OK) e->initialised = true;
  return rc;
}

TLX_EXPORT int tlx_environment_close(tlx_handle* env) {
  if (env == nullptr) return TLX_ERR_INVALID_HANDLE;
  Environment* e = asEnvironment(*env);
  if (e == nullptr) return TLX_ERR_INVALID_HANDLE;
  wipe(&e->password);
  wipe(&e->pkcs11TokenPassword);
  // Secure sockets still open hold their own reference to the context.
  SSL_CTX_free(e->ctx);
  e->magic = 0;
  delete e;
  *env = nullptr;
  return TLX_OK;
}

TLX_EXPORT int tlx_secure_soc_open(tlx_handle env, tlx_handle* soc) {
  Environment* e = asEnvironment(env);
  if (e == nullptr || soc == nullptr) return TLX_ERR_INVALID_HANDLE;
  if (!e->initialised) return TLX_ERR_INVALID_STATE;
  SecureSocket* s = new (std::nothrow) SecureSocket;
  if (s == nullptr) return TLX_ERR_NO_MEMORY;
  s->ssl = SSL_new(e->ctx);
  if (s->ssl == nullptr) {
    ERR_clear_error();
    releaseSocket(s);
    return TLX_ERR_NO_MEMORY;
  }
  // Lets verifyCallback, which is given only OpenSSL's objects, find its way back to s.
  SSL_set_ex_data(s->ssl, socketIndex(), s);
  // A copy of the environment's callbacks, so the socket does not refer to the environment
  // afterwards and may outlive it.
  s->io = e->io;
  s->ioSet = e->ioSet;
  *soc = s;
  return TLX_OK;
}

TLX_EXPORT int tlx_secure_soc_init(tlx_handle soc) {
  SecureSocket* s = asSocket(soc);
  if (s == nullptr) return TLX_ERR_INVALID_HANDLE;
  // Needs a descriptor, and allows one handshake: after a failed one the caller has to open a new
  // secure socket.
  if (s->fd < 0 || s->handshakeDone || s->failed) return TLX_ERR_INVALID_STATE;
  BIO* bio = BIO_new(callbackBioMethod());
  if (bio == nullptr) return TLX_ERR_NO_MEMORY;
  BIO_set_data(bio, s);
  // The same BIO serves both directions, and the SSL takes over its single reference, so SSL_free
  // releases it.
  SSL_set_bio(s->ssl, bio, bio);
  if (!s->peerName.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl);
    // A host name goes out as server name indication and is matched against the certificate's
    // names. An address is matched against its IP address entries and is not sent, since that
    // extension carries host names only.
    if (tlxIsNumericAddress(s->peerName.c_str())) {
      X509_VERIFY_PARAM_set1_ip_asc(param, s->peerName.c_str());
    } else {
      SSL_set_tlsext_host_name(s->ssl, s->peerName.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, s->peerName.c_str(), 0);
    }
  }
  // Asked for before SSL_connect, so that the read and write callbacks already find the socket
  // prepared during the handshake. This function is optional, unlike the other two, hence the null
  // test.
  if (s->ioSet && s->io.io_setsocketoptions != nullptr) s->io.io_setsocketoptions(s->fd, TLX_SET_SOCKET_NONBLOCKING, 1);
  const int ret = SSL_connect(s->ssl);
  if (ret != 1) return failure(s, ret, true);
  s->handshakeDone = true;
  return TLX_OK;
}

TLX_EXPORT int tlx_secure_soc_read(tlx_handle soc, char* buffer, int length, int* count) {
  SecureSocket* s = asSocket(soc);
  if (s == nullptr || count == nullptr) return TLX_ERR_INVALID_HANDLE;
  *count = 0;
  if (!s->handshakeDone || s->failed) return TLX_ERR_INVALID_STATE;
  if (length <= 0) return TLX_OK;
  // Otherwise the time-out of an earlier call would make a new failure look like one.
  s->timedOut = false;
  const int ret = SSL_read(s->ssl, buffer, length);
  if (ret > 0) {
    *count = ret;
    return TLX_OK;
  }
  return failure(s, ret, false);
}

TLX_EXPORT int tlx_secure_soc_write(tlx_handle soc, const char* buffer, int length, int* count) {
  SecureSocket* s = asSocket(soc);
  if (s == nullptr || count == nullptr) return TLX_ERR_INVALID_HANDLE;
  *count = 0;
  if (!s->handshakeDone || s->failed) return TLX_ERR_INVALID_STATE;
  if (length <= 0) return TLX_OK;
  s->timedOut = false;
  const int ret = SSL_write(s->ssl, buffer, length);
  // Without partial write mode SSL_write succeeds only once the whole buffer has been written, so
  // count then equals length.
  if (ret > 0) {
    *count = ret;
    return TLX_OK;
  }
  const int rc = failure(s, ret, false);
  // What ends a read normally is an error for a write, because the data was not sent.
  return rc == TLX_OK ? TLX_ERR_CLOSED : rc;
}

TLX_EXPORT int tlx_secure_soc_close(tlx_handle* soc) {
  if (soc == nullptr) return TLX_ERR_INVALID_HANDLE;
  SecureSocket* s = asSocket(*soc);
  if (s == nullptr) return TLX_ERR_INVALID_HANDLE;
  // close_notify once, without waiting for the partner's; a session that
  // failed sends nothing more.
  if (s->handshakeDone && !s->failed) SSL_shutdown(s->ssl);
  ERR_clear_error();
  releaseSocket(s);
  *soc = nullptr;
  return TLX_OK;
}

TLX_EXPORT int tlx_secure_soc_misc(tlx_handle soc, int) {
  return asSocket(soc) != nullptr ? TLX_ERR_ATTRIBUTE_ID : TLX_ERR_INVALID_HANDLE;
}

TLX_EXPORT int tlx_attribute_set_buffer(tlx_handle handle, int id, const char* buffer, int length) {
  if (buffer == nullptr || length < 0) return TLX_ERR_ATTRIBUTE_VALUE;
  if (Environment* e = asEnvironment(handle)) {
    if (e->initialised) return TLX_ERR_INVALID_STATE;
    return setEnvironmentBuffer(e, id, textOf(buffer, length));
  }
  if (SecureSocket* s = asSocket(handle)) {
    if (id == TLX_USER_DATA) {
      // With length 0 the data is a C string and its terminator is copied too, so "abc" gives 4
      // bytes and a callback can read it as a string.
      const size_t n = length > 0 ? static_cast<size_t>(length) : std::strlen(buffer) + 1;
      s->userData.assign(buffer, buffer + n);
      return TLX_OK;
    }
    if (id == TLX_PEER_HOSTNAME) {
      s->peerName = textOf(buffer, length);
      return TLX_OK;
    }
    return TLX_ERR_ATTRIBUTE_ID;
  }
  return TLX_ERR_INVALID_HANDLE;
}

TLX_EXPORT int tlx_attribute_get_buffer(tlx_handle handle, int id, const char** buffer, int* length) {
  if (buffer == nullptr || length == nullptr) return TLX_ERR_ATTRIBUTE_VALUE;
  // The text handed out still belongs to the handle; it stays valid until that attribute is set
  // again or the handle is closed.
  const std::string* value = nullptr;
  if (Environment* e = asEnvironment(handle)) {
    switch (id) {
      case TLX_LIBRARY_VERSION: value = &e->version; break;
      case TLX_KEYRING_FILE: value = &e->keyringFile; break;
      case TLX_KEYRING_LABEL: value = &e->label; break;
      case TLX_KEYRING_STASH_FILE: value = &e->stashFile; break;
      case TLX_PKCS11_DRIVER_PATH: value = &e->pkcs11Driver; break;
      case TLX_PKCS11_TOKEN_LABEL: value = &e->pkcs11TokenLabel; break;
      case TLX_TLSV12_SIGALGS: value = &e->sigalgs; break;
      default: return TLX_ERR_ATTRIBUTE_ID;  // secrets are never handed out
    }
  } else if (SecureSocket* s = asSocket(handle)) {
    if (id != TLX_PEER_HOSTNAME) return TLX_ERR_ATTRIBUTE_ID;
    value = &s->peerName;
  } else {
    return TLX_ERR_INVALID_HANDLE;
  }
  *buffer = value->c_str();
  *length = static_cast<int>(value->size());
  return TLX_OK;
}

TLX_EXPORT int tlx_attribute_set_numeric_value(tlx_handle handle, int id, int64_t value) {
  if (Environment* e = asEnvironment(handle)) {
    if (e->initialised) return TLX_ERR_INVALID_STATE;
    if (value != 0 && value != 1) return TLX_ERR_ATTRIBUTE_VALUE;
    switch (id) {
      case TLX_PROTOCOL_TLSV10:
      case TLX_PROTOCOL_TLSV11:
        // Old protocols are never switched on; switching them off is a no-op.
        return value == 0 ? TLX_OK : TLX_ERR_PROTOCOL_UNSUPPORTED;
      case TLX_PROTOCOL_TLSV12:
        e->tls12On = value == 1;
        return TLX_OK;
      default:
        return TLX_ERR_ATTRIBUTE_ID;
    }
  }
  if (SecureSocket* s = asSocket(handle)) {
    if (id != TLX_FD) return TLX_ERR_ATTRIBUTE_ID;
    if (value < 0 || value > 0x7fffffff || s->handshakeDone) return TLX_ERR_ATTRIBUTE_VALUE;
    s->fd = static_cast<int>(value);
    return TLX_OK;
  }
  return TLX_ERR_INVALID_HANDLE;
}

TLX_EXPORT int tlx_attribute_get_numeric_value(tlx_handle handle, int id, int64_t* value) {
  if (value == nullptr) return TLX_ERR_ATTRIBUTE_VALUE;
  if (Environment* e = asEnvironment(handle)) {
    if (id != TLX_PROTOCOL_TLSV12) return TLX_ERR_ATTRIBUTE_ID;
    *value = e->tls12On ? 1 : 0;
    return TLX_OK;
  }
  if (SecureSocket* s = asSocket(handle)) {
    if (id != TLX_FD) return TLX_ERR_ATTRIBUTE_ID;
    *value = s->fd;
    return TLX_OK;
  }
  return TLX_ERR_INVALID_HANDLE;
}

TLX_EXPORT int tlx_attribute_set_enum(tlx_handle handle, int id, int value) {
  Environment* e = asEnvironment(handle);
  if (e == nullptr) return magicOf(handle) == kSocMagic ? TLX_ERR_ATTRIBUTE_ID : TLX_ERR_INVALID_HANDLE;
  if (e->initialised) return TLX_ERR_INVALID_STATE;
  switch (id) {
    case TLX_PROTOCOL_TLS:
      if (value != TLX_PROTOCOL_TLS_ON && value != TLX_PROTOCOL_TLS_OFF) return TLX_ERR_ATTRIBUTE_VALUE;
      e->tlsOn = value == TLX_PROTOCOL_TLS_ON;
      return TLX_OK;
    case TLX_FIPS_MODE:
      if (value == TLX_FIPS_MODE_OFF) {
        e->fips = false;
        return TLX_OK;
      }
      if (value != TLX_FIPS_MODE_ON) return TLX_ERR_ATTRIBUTE_VALUE;
      // Loads the provider now, so that the setter reports its absence and buildContext can count
      // on the context.
      if (fipsContext() == nullptr) return TLX_ERR_FIPS_UNAVAILABLE;
      e->fips = true;
      return TLX_OK;
    // This id and the two after it are accepted with their expected values but store nothing, so
    // they have no effect on the context.
    case TLX_PKCS11_SYM_ENABLE:
      return value == TLX_PKCS11_SYM_ON ? TLX_OK : TLX_ERR_ATTRIBUTE_VALUE;
    case TLX_PKCS11_SYM_DISABLE:
      return value == TLX_PKCS11_SYM_OFF ? TLX_OK : TLX_ERR_ATTRIBUTE_VALUE;
    case TLX_HW_ACCELERATOR:
      return value == TLX_HW_ACCEL_ON || value == TLX_HW_ACCEL_OFF ? TLX_OK : TLX_ERR_ATTRIBUTE_VALUE;
    default:
      return TLX_ERR_ATTRIBUTE_ID;
  }
}

TLX_EXPORT int tlx_attribute_get_enum(tlx_handle handle, int id, int* value) {
  Environment* e = asEnvironment(handle);
  if (e == nullptr || value == nullptr) return TLX_ERR_INVALID_HANDLE;
  switch (id) {
    case TLX_PROTOCOL_TLS:
      *value = e->tlsOn ? TLX_PROTOCOL_TLS_ON : TLX_PROTOCOL_TLS_OFF;
      return TLX_OK;
    case TLX_FIPS_MODE:
      *value = e->fips ? TLX_FIPS_MODE_ON : TLX_FIPS_MODE_OFF;
      return TLX_OK;
    default:
      return TLX_ERR_ATTRIBUTE_ID;
  }
}

TLX_EXPORT int tlx_attribute_set_callback(tlx_handle env, int id, const tlx_iocallback* callbacks) {
  Environment* e = asEnvironment(env);
  if (e == nullptr) return TLX_ERR_INVALID_HANDLE;
  if (id != TLX_IO_CALLBACK) return TLX_ERR_ATTRIBUTE_ID;
  if (callbacks == nullptr || callbacks->io_read == nullptr || callbacks->io_write == nullptr)
    return TLX_ERR_ATTRIBUTE_VALUE;
  if (e->initialised) return TLX_ERR_INVALID_STATE;
  e->io = *callbacks;
  e->ioSet = true;
  return TLX_OK;
}

TLX_EXPORT int tlx_attribute_get_cert_info(tlx_handle soc, int kind, const tlx_cert_data_elem** elements,
                                           int* count) {
  SecureSocket* s = asSocket(soc);
  if (s == nullptr || elements == nullptr || count == nullptr) return TLX_ERR_INVALID_HANDLE;
  if (kind != TLX_PARTNER_CERT_INFO) return TLX_ERR_ATTRIBUTE_ID;
  // The session has the partner's certificate after a successful handshake; after a refused one
  // the certificate kept by verifyCallback answers instead. That is why this call does not test
  // failed.
  X509* cert = s->ssl != nullptr ? SSL_get0_peer_certificate(s->ssl) : nullptr;
  if (cert == nullptr) cert = s->presented;
  if (cert == nullptr) return TLX_ERR_NO_CERT_INFO;

  s->dn.clear();
  if (BIO* mem = BIO_new(BIO_s_mem())) {
    // The name is printed into a memory BIO, whose data is not terminated, so the length from
    // BIO_get_mem_data bounds the copy.
    if (X509_NAME_print_ex(mem, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(mem, &data);
      if (n > 0) s->dn.assign(data, static_cast<size_t>(n));
    }
    BIO_free(mem);
  }
  s->serial.clear();
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      s->serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  ERR_clear_error();
  // Rebuilt on each call, so pointers from an earlier call on this socket are no longer valid. The
  // elements point into dn and serial, which must not change after this step. An empty one is left
  // out, so the count is 0 to 2.
  s->elements.clear();
  if (!s->dn.empty())
    s->elements.push_back({TLX_CERT_DN_PRINTABLE, s->dn.data(), static_cast<int>(s->dn.size())});
  if (!s->serial.empty())
    s->elements.push_back({TLX_CERT_SERIAL_NUMBER, s->serial.data(), static_cast<int>(s->serial.size())});
  *elements = s->elements.data();
  *count = static_cast<int>(s->elements.size());
  return TLX_OK;
}

TLX_EXPORT const char* tlx_strerror(int code) {
  // Per thread, and overwritten by the next call that has a detail to add. The 768 bytes leave
  // room for the 511 characters a detail can have, the separator and the base text.
  thread_local char text[768];
  const char* base = codeText(code);
  // The detail is added only when it was recorded for this very code. A failure that records none,
  // such as TLX_ERR_NO_PASSWORD, leaves an older detail in place, and the comparison keeps that
  // from being shown with it.
  if (code != TLX_OK && detailCode() == code && detailText()[0] != '\0') {
    std::snprintf(text, sizeof text, "%s: %s", base, detailText());
    return text;
  }
  return base;
}
