// MadePki: a test CA, certificates it issues and key databases, made in
// memory with OpenSSL's own calls rather than the openssl command, so that
// the same fixture serves where there is no POSIX shell (the Windows tests
// under Wine). Every key is EC P-256; certificates are valid from an hour ago
// for 30 days. The object owns every key and certificate it made.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

struct MadeCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

class MadePki {
 public:
  // caName: the common name of the CA, so that two MadePki are two CAs.
  explicit MadePki(const std::string& caName = "Quelta Test CA");
  ~MadePki();
  MadePki(const MadePki&) = delete;
  MadePki& operator=(const MadePki&) = delete;

  // False when OpenSSL failed to make the CA.
  bool ok() const { return ca_.cert != nullptr; }
  X509* caCert() const { return ca_.cert; }

  // A certificate of this CA for an app server, with subjectAltName `names`
  // ("IP:127.0.0.1,DNS:localhost"), or for a client (names empty, client
  // authentication only). Null members when OpenSSL failed.
  MadeCert issue(const std::string& commonName, const std::string& names, long serial);

  // Writes a PKCS#12 key database to path: each client key with its
  // certificate under its label, then this CA's certificate as the trust
  // anchor, everything under password. False when it could not be written.
  struct Labelled {
    std::string label;
    MadeCert client;
  };
  bool writeKeyring(const std::string& path, const std::string& password, const std::vector<Labelled>& clients) const;

 private:
  MadeCert ca_;
  std::vector<MadeCert> issued_;
};

// The common name of a certificate's subject; empty when it has none.
std::string certCommonName(const X509* cert);
