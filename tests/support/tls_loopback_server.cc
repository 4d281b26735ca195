/*
 * Runs a TLS server for one connection on a thread of its own. The constructor binds and listens
 * before the thread starts, so port() is known and a client may connect at once; serve() then
 * accepts, shakes hands, reads a request head and answers or stays silent. Only the thread writes
 * seen_, and seen() joins it before handing out the reference, so no lock is needed. The
 * certificate and key pointers are captured as they are and must stay valid until the thread has
 * ended.
 */
#include "support/tls_loopback_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>

#include "platform/socket.h"
#include "support/made_pki.h"

namespace {

// 1000 looks 10 ms apart: at most 10 s for the client to connect.
constexpr int kAcceptTries = 1000;
// Looked at before each read, so a head may end up to 4095 bytes above it.
constexpr int kMostHeadBytes = 64 * 1024;

int listenOnLoopback(int* port) {
  // The address family and socket type as the platform's resolver names them.
  SockAddress* loopback = nullptr;
  if (sockResolve("127.0.0.1", "0", &loopback) != 0) return -1;
  const int family = sockAddressFamily(loopback);
  const int socktype = sockAddressSocktype(loopback);
  sockFreeAddresses(loopback);
  BIO_ADDRINFO* info = nullptr;
  if (BIO_lookup_ex("127.0.0.1", "0", BIO_LOOKUP_SERVER, family, socktype, 0, &info) != 1) return -1;
  const int s = BIO_socket(BIO_ADDRINFO_family(info), BIO_ADDRINFO_socktype(info), BIO_ADDRINFO_protocol(info), 0);
  // Non-blocking, so that the accept loop in serve() can give up after kAcceptTries.
  bool ok = s != -1 && BIO_listen(s, BIO_ADDRINFO_address(info), 0) == 1 && BIO_socket_nbio(s, 1) == 1;
  BIO_ADDRINFO_free(info);
  BIO_ADDR* bound = BIO_ADDR_new();
  union BIO_sock_info_u u;
  u.addr = bound;
  // Port 0 let the system choose; the bound address tells which port it took.
  ok = ok && bound != nullptr && BIO_sock_info(s, BIO_SOCK_INFO_ADDRESS, &u) == 1;
  if (ok) {
    char* service = BIO_ADDR_service_string(bound, 1);
    *port = service != nullptr ? std::atoi(service) : 0;
    OPENSSL_free(service);
    ok = *port > 0;
  }
  BIO_ADDR_free(bound);
  if (!ok && s != -1) BIO_closesocket(s);
  return ok ? s : -1;
}

}  // namespace

TlsLoopbackServer::TlsLoopbackServer(X509* cert, EVP_PKEY* key, X509* clientCa, bool answer) {
  listener_ = listenOnLoopback(&port_);
  if (listener_ == -1) {
    port_ = 0;
    return;
  }
  thread_ = std::thread([this, cert, key, clientCa, answer] { serve(cert, key, clientCa, answer); });
}

TlsLoopbackServer::~TlsLoopbackServer() {
  // Joined before the listener is closed, since the thread still accepts on it; with no client
  // this waits until the tries run out.
  if (thread_.joinable()) thread_.join();
  if (listener_ != -1) BIO_closesocket(listener_);
}

const TlsLoopbackServer::Seen& TlsLoopbackServer::seen() {
  if (thread_.joinable()) thread_.join();
  return seen_;
}

void TlsLoopbackServer::serve(X509* cert, EVP_PKEY* key, X509* clientCa, bool answer) {
  int s = -1;
  for (int i = 0; i < kAcceptTries && s == -1; ++i) {
    s = BIO_accept_ex(listener_, nullptr, 0);
    if (s == -1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ERR_clear_error();
  if (s == -1) return;
  seen_.accepted = true;
  // The SSL calls below have no retry handling, so the connection itself must block.
  BIO_socket_nbio(s, 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL* ssl = nullptr;
  if (ctx != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1) {
    if (clientCa != nullptr) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), clientCa);
      // SSL_VERIFY_PEER alone would let a client without a certificate through.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ssl = SSL_new(ctx);
  }
  if (ssl != nullptr && SSL_set_fd(ssl, s) == 1 && SSL_accept(ssl) == 1) {
    seen_.handshake = true;
    seen_.clientName = certCommonName(SSL_get0_peer_certificate(ssl));
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMostHeadBytes) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    // Without a CRLF, find gives npos and the whole head is taken.
    seen_.requestLine = head.substr(0, head.find("\r\n"));
    if (answer) {
      // A client named app gets Content-Length: 3 and the body app.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(seen_.clientName.size()) +
                                "\r\nConnection: close\r\n\r\n" + seen_.clientName;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    } else {
      // Silent until the client gives up and closes.
      while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
      }
    }
  }
  // Both free functions accept null, so a failed setup ends here too. SSL_set_fd leaves the socket
  // to its caller, hence the close at the end.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  BIO_closesocket(s);
}
