// make_keyring OUT CA LABEL=BASE...: writes the key database OUT holding, for
// each LABEL=BASE in order, the private key BASE.key with its certificate
// BASE.pem under the friendly name LABEL, and the CA certificate CA, all under
// the password in $TLX_TEST_PW. The openssl command writes one key per
// database only. The certificates go into one encrypted safe in the order
// first entry, CA, further entries, and the keys into another, shrouded, so
// that a reader has to pair each key with its certificate by public key. The
// encryption is the SHA-1 and triple-DES scheme older key tools write.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;

struct Entry {
  std::string label;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

X509* readCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

EVP_PKEY* readKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return key;
}

bool labelled(PKCS12_SAFEBAG* bag, const std::string& label, const unsigned char* id, unsigned idLength) {
  return bag != nullptr && PKCS12_add_friendlyname_utf8(bag, label.c_str(), -1) == 1 &&
         PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(id), static_cast<int>(idLength)) == 1;
}

bool write(const char* out, X509* ca, const std::vector<Entry>& entries, const char* password) {
  STACK_OF(PKCS12_SAFEBAG)* certs = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keys = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  bool ok = true;
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    const Entry& e = entries[i];
    unsigned char id[EVP_MAX_MD_SIZE];
    unsigned idLength = 0;
    ok = X509_digest(e.cert, EVP_sha1(), id, &idLength) == 1 &&
         labelled(PKCS12_add_cert(&certs, e.cert), e.label, id, idLength) &&
         labelled(PKCS12_add_key(&keys, e.key, 0, PKCS12_DEFAULT_ITER, kPbe, password), e.label, id, idLength);
    if (ok && i == 0) ok = PKCS12_add_cert(&certs, ca) != nullptr;
  }
  ok = ok && PKCS12_add_safe(&safes, certs, kPbe, PKCS12_DEFAULT_ITER, password) == 1 &&
       PKCS12_add_safe(&safes, keys, -1, 0, nullptr) == 1;
  PKCS12* p12 = ok ? PKCS12_add_safes(safes, 0) : nullptr;
  ok = p12 != nullptr && PKCS12_set_mac(p12, password, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha1()) == 1;
  FILE* f = ok ? std::fopen(out, "wb") : nullptr;
  ok = f != nullptr && i2d_PKCS12_fp(f, p12) == 1;
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(certs, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* password = std::getenv("TLX_TEST_PW");
  if (argc < 4 || password == nullptr) {
    std::fprintf(stderr, "usage: TLX_TEST_PW=... make_keyring OUT CA LABEL=BASE...\n");
    return 2;
  }
  X509* ca = readCert(argv[2]);
  std::vector<Entry> entries;
  bool ok = ca != nullptr;
  for (int i = 3; ok && i < argc; ++i) {
    const std::string entry = argv[i];
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "make_keyring: %s is not LABEL=BASE\n", argv[i]);
      ok = false;
      break;
    }
    Entry e;
    e.label = entry.substr(0, equals);
    const std::string base = entry.substr(equals + 1);
    e.cert = readCert(base + ".pem");
    e.key = readKey(base + ".key");
    ok = e.cert != nullptr && e.key != nullptr;
    entries.push_back(e);
  }
  ok = ok && write(argv[1], ca, entries, password);
  if (!ok) ERR_print_errors_fp(stderr);
  for (Entry& e : entries) {
    X509_free(e.cert);
    EVP_PKEY_free(e.key);
  }
  X509_free(ca);
  return ok ? 0 : 1;
}
