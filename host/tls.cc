/*
 * Runs the server side of TLS with OpenSSL on non-blocking sockets. One context is built from the
 * options, tlsAttach gives a connection its own SSL object, and tlsHandshakeStep is repeated until
 * it stops returning kTlsAgain. After that, tlsRead and tlsWrite carry the data. Their failures go
 * through one mapping to errno and tlsWantsWrite, so callers can treat them as they would recv and
 * send. OpenSSL's error queue belongs to the thread, not the connection, so it is emptied around
 * the calls.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>

namespace qrvhost {

namespace {

std::string lastSslError() {
  // Takes the oldest queued error, usually the cause of those after it, and drops the rest so that
  // they do not turn up in a later message.
  unsigned long code = ERR_get_error();
  char text[256] = "unknown TLS error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

void keepClientCertificate(Connection* connection) {
  // The get0 call gives no reference of its own, so the certificate must not be freed here.
  X509* cert = SSL_get0_peer_certificate(connection->tls);
  if (cert == nullptr) return;
  // Called with null, i2d_X509 only measures. The second call writes and moves out forward, which
  // is why a separate pointer is passed. A length that differs leaves the field empty rather than
  // half filled.
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return;
  connection->clientCertDer.resize(static_cast<size_t>(length));
  auto* out = reinterpret_cast<unsigned char*>(connection->clientCertDer.data());
  if (i2d_X509(cert, &out) != length) connection->clientCertDer.clear();
}

// Maps an SSL result to recv/send conventions; want says what would unblock it.
long mapResult(Connection* connection, int rc) {
  // SSL_get_error also looks at the error queue and errno, so the callers clear both before the
  // SSL call. A stale entry would turn a plain "not now" into a failure.
  int error = SSL_get_error(connection->tls, rc);
  connection->tlsWantsWrite = error == SSL_ERROR_WANT_WRITE;
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // With errno still 0 the socket failed without an error: the peer closed without
      // close_notify. That counts as the end of the stream.
      if (errno == 0) return 0;
      return -1;
    default:
      ERR_clear_error();
      errno = ECONNRESET;
      return -1;
  }
}

}  // namespace

// Each step runs only if the one before it succeeded, so the first problem is the one reported.
// *error must be empty on entry, because its being non-empty is what marks failure at the end.
SSL_CTX* tlsContextCreate(const HostOptions& options, std::string* error) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    *error = "cannot make the TLS context: " + lastSslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Writes resume with the rest of a buffer after EAGAIN, as with plain sockets.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A browser that drops the connection without close_notify has closed it.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_use_certificate_chain_file(context, options.tlsCert.c_str()) != 1) {
    *error = "--tls-cert " + options.tlsCert + ": " + lastSslError();
  } else if (SSL_CTX_use_PrivateKey_file(context, options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "--tls-key " + options.tlsKey + ": " + lastSslError();
  } else if (SSL_CTX_check_private_key(context) != 1) {
    *error = "--tls-key " + options.tlsKey + " does not belong to --tls-cert: " + lastSslError();
  } else if (!options.tlsClientCa.empty()) {
    // The file is used twice: its names are sent to the browser as a hint which certificate to
    // offer, and its certificates are what the offered one is verified against. The context owns
    // names once they are set; before that they must be freed here.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.tlsClientCa.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(context, options.tlsClientCa.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      *error = "--tls-client-ca " + options.tlsClientCa + ": " + lastSslError();
    } else {
      SSL_CTX_set_client_CA_list(context, names);
      // Asked for, not required: a browser without one is served, one whose
      // certificate does not verify is refused in the handshake.
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
  }
  if (!error->empty()) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

void tlsContextDestroy(SSL_CTX* context) { SSL_CTX_free(context); }

int tlsAttach(SSL_CTX* context, Connection* connection) {
  connection->tls = SSL_new(context);
  // The SSL object does not own the descriptor, so freeing it on failure leaves the socket open
  // for the caller. tlsDetach copes with a null SSL object.
  if (connection->tls == nullptr || SSL_set_fd(connection->tls, connection->fd) != 1) {
    ERR_clear_error();
    tlsDetach(connection);
    return 0;
  }
  SSL_set_accept_state(connection->tls);
  connection->handshaking = true;
  return 1;
}

TlsStep tlsHandshakeStep(Connection* connection) {
  ERR_clear_error();
  errno = 0;
  int rc = SSL_do_handshake(connection->tls);
  if (rc == 1) {
    connection->handshaking = false;
    connection->tlsWantsWrite = false;
    keepClientCertificate(connection);
    return kTlsDone;
  }
  // A client that closes during the handshake maps to 0, which is a failure here. On kTlsAgain,
  // tlsWantsWrite has been set for the next wait.
  if (mapResult(connection, rc) < 0 && errno == EAGAIN) return kTlsAgain;
  return kTlsFailed;
}

long tlsRead(Connection* connection, char* buffer, size_t size) {
  ERR_clear_error();
  errno = 0;
  size_t done = 0;
  int rc = SSL_read_ex(connection->tls, buffer, size, &done);
  if (rc == 1) {
    connection->tlsWantsWrite = false;
    return static_cast<long>(done);
  }
  return mapResult(connection, rc);
}

long tlsWrite(Connection* connection, const char* data, size_t length) {
  ERR_clear_error();
  errno = 0;
  size_t done = 0;
  // May take only part of the data. Of 100000 bytes it can report 16384, one full TLS record, and
  // the caller goes on from there.
  int rc = SSL_write_ex(connection->tls, data, length, &done);
  if (rc == 1) {
    connection->tlsWantsWrite = false;
    return static_cast<long>(done);
  }
  long mapped = mapResult(connection, rc);
  if (mapped == 0) {
    errno = EPIPE;  // no end of stream when writing: the client is gone
    return -1;
  }
  return mapped;
}

void tlsShutdown(Connection* connection) {
  // close_notify cannot be sent before the handshake is complete.
  if (connection->tls == nullptr || connection->handshaking) return;
  ERR_clear_error();
  SSL_shutdown(connection->tls);
  ERR_clear_error();
}

void tlsDetach(Connection* connection) {
  // SSL_free ignores null, so detaching twice does no harm. The socket is not closed.
  SSL_free(connection->tls);
  connection->tls = nullptr;
  connection->handshaking = false;
}

}  // namespace qrvhost
