// Key databases of the toolkit: a PKCS#12 file holding private keys, each with
// its certificate (whose friendly name is its label), and the CA certificates
// that are the trust anchors. Also the stash file (a file that holds the
// password) and the detail text that tlx_strerror adds to the code of the
// calling thread's last failure. Thread-safe; no shared state but the
// per-thread detail.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

// The entry points: exported by visibility on Linux, by the .def file of each
// DLL on Windows, where the attribute has no meaning.
#ifdef _WIN32
#define TLX_EXPORT extern "C"
#else
#define TLX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// One private key with the certificate of its public key.
struct KeyEntry {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string label;  // the friendly name of cert (else of the key)
};

struct Keyring {
  std::vector<KeyEntry> entries;  // in file order; a key without its certificate is not kept
  STACK_OF(X509)* cas = nullptr;  // every certificate that belongs to no key
  Keyring() = default;
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  ~Keyring();
};

// The entry labelled `label` (exact comparison); an empty label takes the
// first entry. Null when there is none.
const KeyEntry* keyringFind(const Keyring& keyring, const std::string& label);

// Reads the password from a stash file, a regular file that no one but its
// owner may read or write (stash_access.h).
int keyringReadStash(const char* path, std::string* password);
// Opens the key database with its password.
int keyringLoad(const char* path, const char* password, Keyring* out);
// Writes the key database anew under another password, replacing the file
// only once the new one is complete.
int keyringStore(const char* path, const char* password, const Keyring& keyring);

// Wipes a secret held in a std::string.
void wipe(std::string* secret);

// A detail for the calling thread's last failure with this code, shown by
// tlx_strerror after the code's own text.
void setDetail(int code, const char* detail);
// The OpenSSL error queue's last entry as the detail, then the queue cleared.
void setDetailFromErrors(int code);
int detailCode();
const char* detailText();
