// TlsLoopbackServer: an app server speaking TLS on 127.0.0.1 on a thread of
// the test process, written with OpenSSL's own portable socket calls, so that
// it runs wherever the test does (Linux and Windows). It serves exactly one
// connection: the handshake (asking for a client certificate of clientCa
// when one is given), one request head, and an answer whose body is the
// client certificate's common name; or, with answer false, no answer at all
// until the client closes. It waits at most 10 s for the connection;
// the destructor joins the thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <thread>

class TlsLoopbackServer {
 public:
  TlsLoopbackServer(X509* cert, EVP_PKEY* key, X509* clientCa, bool answer = true);
  ~TlsLoopbackServer();
  TlsLoopbackServer(const TlsLoopbackServer&) = delete;
  TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

  // 0 when it could not listen.
  int port() const { return port_; }
  // What it saw, once the connection ended: waits for the thread.
  struct Seen {
    bool accepted = false;     // a connection came
    bool handshake = false;    // the TLS handshake completed
    std::string clientName;    // the client certificate's common name
    std::string requestLine;   // the first line of the request
  };
  const Seen& seen();

 private:
  void serve(X509* cert, EVP_PKEY* key, X509* clientCa, bool answer);

  int listener_ = -1;
  int port_ = 0;
  Seen seen_;
  std::thread thread_;
};
