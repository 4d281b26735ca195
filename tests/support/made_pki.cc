/*
 * Makes a self-signed CA, signs leaf certificates with it and packs both into PKCS#12 files.
 * makeCert serves the CA and the leaves alike, and a null issuer means self-signed. The
 * constructor makes the CA that issue() and writeKeyring() depend on, and both fail when it is
 * absent. The handles from issue() stay owned by the object, so callers must neither free them nor
 * use them after it is gone.
 */
#include "support/made_pki.h"

#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // The certificate takes a copy of the extension, so this one is freed whether or not the call
  // succeeds.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, signed by issuer (itself when issuer is null).
X509* makeCert(EVP_PKEY* key, const std::string& commonName, long serial, X509* issuerCert, EVP_PKEY* issuerKey,
               const std::vector<std::pair<int, std::string>>& extensions) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // This points into the certificate, so entries added to it change the subject directly and it is
  // not freed separately.
  X509_NAME* name = X509_get_subject_name(cert);
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  bool ok = X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400) != nullptr && X509_set_pubkey(cert, key) == 1 &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("Quelta Test"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert, issuerCert != nullptr ? X509_get_subject_name(issuerCert) : name) == 1;
  for (const auto& [nid, value] : extensions) {
    if (!ok) break;
    ok = addExtension(cert, issuerCert != nullptr ? issuerCert : cert, nid, value);
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, hence the test for above 0.
  if (ok) ok = X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// A null bag counts as failure, so callers can pass the result of a PKCS12_add call straight in.
bool describeBag(PKCS12_SAFEBAG* bag, const std::string& label, const unsigned char* keyId, unsigned keyIdLength) {
  if (bag == nullptr) return false;
  if (!label.empty() && PKCS12_add_friendlyname_asc(bag, label.c_str(), -1) != 1) return false;
  return keyId == nullptr ||
         PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(keyId), static_cast<int>(keyIdLength)) == 1;
}

}  // namespace

MadePki::MadePki(const std::string& caName) {
  EVP_PKEY* key = newKey();
  if (key == nullptr) return;
  X509* cert = makeCert(key, caName, 1, nullptr, nullptr,
                        {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  if (cert == nullptr) {
    EVP_PKEY_free(key);
    return;
  }
  // Key and certificate are stored together or not at all, which is why ok() needs to look at the
  // certificate only.
  ca_ = {key, cert};
}

MadePki::~MadePki() {
  for (MadeCert& c : issued_) {
    EVP_PKEY_free(c.key);
    X509_free(c.cert);
  }
  EVP_PKEY_free(ca_.key);
  X509_free(ca_.cert);
}

MadeCert MadePki::issue(const std::string& commonName, const std::string& names, long serial) {
  if (!ok()) return {};
  EVP_PKEY* key = newKey();
  if (key == nullptr) return {};
  std::vector<std::pair<int, std::string>> extensions = {{NID_basic_constraints, "critical,CA:FALSE"}};
  // Empty names select a client certificate; otherwise it is a server certificate carrying the
  // names.
  if (names.empty()) {
    extensions.push_back({NID_ext_key_usage, "clientAuth"});
  } else {
    extensions.push_back({NID_ext_key_usage, "serverAuth"});
    extensions.push_back({NID_subject_alt_name, names});
  }
  X509* cert = makeCert(key, commonName, serial, ca_.cert, ca_.key, extensions);
  if (cert == nullptr) {
    EVP_PKEY_free(key);
    return {};
  }
  // The caller gets a copy of the two pointers, so later growth of the vector does not disturb it.
  issued_.push_back({key, cert});
  return issued_.back();
}

bool MadePki::writeKeyring(const std::string& path, const std::string& password,
                           const std::vector<Labelled>& clients) const {
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  const char* pw = password.c_str();
  bool ok = this->ok();
  for (const Labelled& c : clients) {
    if (!ok) break;
    unsigned char keyId[EVP_MAX_MD_SIZE];
    unsigned keyIdLength = 0;
    // The certificate's SHA-1 digest goes on both bags as the local key ID, which lets a reader
    // pair each key with its certificate.
    ok = c.client.cert != nullptr && X509_digest(c.client.cert, EVP_sha1(), keyId, &keyIdLength) == 1 &&
         describeBag(PKCS12_add_cert(&certBags, c.client.cert), c.label, keyId, keyIdLength) &&
         describeBag(PKCS12_add_key(&keyBags, c.client.key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, pw), c.label,
                     keyId, keyIdLength);
  }
  if (ok) ok = describeBag(PKCS12_add_cert(&certBags, ca_.cert), "", nullptr, 0);
  if (ok) ok = PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, pw) == 1;
  // The keys were already encrypted one by one when added, so -1 leaves this safe itself
  // unencrypted. Without clients there are no key bags, and the file holds just the CA
  // certificate.
  if (ok && keyBags != nullptr) ok = PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1;
  PKCS12* p12 = ok ? PKCS12_add_safes(safes, 0) : nullptr;
  ok = p12 != nullptr && PKCS12_set_mac(p12, pw, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()) == 1;
  if (ok) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ok = f != nullptr && i2d_PKCS12_fp(f, p12) == 1;
    // fclose stands first so that the file is closed even after a failed write, and its own result
    // counts because it flushes buffered data.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  }
  // The safes hold encoded copies of the bags, so the stacks are still owned here and are freed on
  // success and failure alike.
  PKCS12_free(p12);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return ok;
}

std::string certCommonName(const X509* cert) {
  char text[256] = "";
  // A missing common name returns a negative length; one longer than 255 bytes is cut to fit the
  // buffer.
  if (cert == nullptr ||
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text) < 0)
    return {};
  return text;
}
