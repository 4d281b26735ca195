/*
 * Loads a PKCS#12 file into keys paired with certificates plus leftover trust anchors, and writes
 * such a set back under a password. Loading checks the MAC, unpacks the bags into a holder that
 * owns them, then hands the items over to the caller's Keyring; storing builds the whole structure
 * in memory and replaces the file by rename. It also reads a password from a stash file. Failures
 * come back as codes, with a text kept per thread until the next one is set.
 */
#include "keyring.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "key_file.h"
#include "stash_access.h"
#include "tls/tlx.h"

namespace {

thread_local int lastDetailCode = 0;
thread_local char lastDetail[512] = "";

PKCS12* readPkcs12(const char* path, int* rc) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    setDetail(TLX_ERR_KEYRING_OPEN, (std::string(path) + ": " + std::strerror(errno)).c_str());
    *rc = TLX_ERR_KEYRING_OPEN;
    return nullptr;
  }
  PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  if (p12 == nullptr) {
    setDetailFromErrors(TLX_ERR_KEYRING_FORMAT);
    *rc = TLX_ERR_KEYRING_FORMAT;
  }
  return p12;
}

// What the safe bags of a key database hold, with their friendly names.
template <typename T>
struct Labelled {
  T* item;
  std::string label;
};

struct Bags {
  std::vector<Labelled<EVP_PKEY>> keys;
  std::vector<Labelled<X509>> certs;
  Bags() = default;
  Bags(const Bags&) = delete;
  Bags& operator=(const Bags&) = delete;
  // Frees whatever was not handed over. Both free functions ignore null, which is why keyringLoad
  // nulls each item it moves out; leaving the pointer in place would free it twice.
  ~Bags() {
    for (auto& k : keys) EVP_PKEY_free(k.item);
    for (auto& c : certs) X509_free(c.item);
  }
};

// Nested safe-contents bags deeper than this are refused, not followed.
constexpr int kMostBagDepth = 8;

// OpenSSL allocates the name, so it is copied and released here. A bag without a friendly name
// gives an empty label.
std::string friendlyName(const PKCS12_SAFEBAG* bag) {
  char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
  std::string label = name != nullptr ? name : "";
  OPENSSL_free(name);
  return label;
}

// Appends to *out and recurses into nested bags. The top call has depth 0, so with a limit of 8 a
// nested bag met at depth 7 is still followed and one met at depth 8 fails. On false, items
// already collected stay in *out for its destructor.
bool collectBags(const STACK_OF(PKCS12_SAFEBAG)* bags, const char* password, int depth, Bags* out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        EVP_PKEY* key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
        if (key == nullptr) return false;
        out->keys.push_back({key, friendlyName(bag)});
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password, -1);
        EVP_PKEY* key = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
        PKCS8_PRIV_KEY_INFO_free(info);
        if (key == nullptr) return false;
        out->keys.push_back({key, friendlyName(bag)});
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
        if (cert == nullptr) return false;
        out->certs.push_back({cert, friendlyName(bag)});
        break;
      }
      case NID_safeContentsBag:
        if (depth >= kMostBagDepth || !collectBags(PKCS12_SAFEBAG_get0_safes(bag), password, depth + 1, out))
          return false;
        break;
      default:
        break;  // CRL and secret bags carry nothing the toolkit uses
    }
  }
  return true;
}

// The bag of a certificate or key with its label and the key id that pairs
// the two, as openssl pkcs12 writes them.
bool describeBag(PKCS12_SAFEBAG* bag, const std::string& label, const unsigned char* keyId, unsigned keyIdLength) {
  // A null bag means that the add call passed as the argument failed, so both steps report through
  // one result. The bag itself belongs to the stack it was added to.
  if (bag == nullptr) return false;
  if (!label.empty() && !PKCS12_add_friendlyname_utf8(bag, label.c_str(), -1)) return false;
  return keyId == nullptr || PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(keyId), static_cast<int>(keyIdLength));
}

// Every entry (certificates encrypted, keys shrouded, both under the
// password) and every trust anchor, with a MAC over the whole.
PKCS12* buildPkcs12(const char* password, const Keyring& keyring) {
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12* p12 = nullptr;
  bool ok = true;
  for (const KeyEntry& e : keyring.entries) {
    unsigned char keyId[EVP_MAX_MD_SIZE];
    unsigned keyIdLength = 0;
    // The SHA-1 digest serves only as an identifier: the same 20 bytes go on the certificate bag
    // and the key bag, which lets other PKCS#12 readers pair them. keyringLoad pairs by public key
    // instead.
    ok = X509_digest(e.cert, EVP_sha1(), keyId, &keyIdLength) == 1 &&
         describeBag(PKCS12_add_cert(&certBags, e.cert), e.label, keyId, keyIdLength) &&
         describeBag(PKCS12_add_key(&keyBags, e.key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, password), e.label,
                     keyId, keyIdLength);
    if (!ok) break;
  }
  for (int i = 0; ok && i < sk_X509_num(keyring.cas); ++i)
    ok = describeBag(PKCS12_add_cert(&certBags, sk_X509_value(keyring.cas, i)), "", nullptr, 0);
  if (ok && certBags != nullptr)
    ok = PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, password) == 1;
  // The -1 asks for a plain data safe: each key bag is already encrypted on its own by
  // PKCS12_add_key.
  if (ok && keyBags != nullptr) ok = PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1;
  if (ok) p12 = PKCS12_add_safes(safes, 0);
  if (p12 != nullptr && PKCS12_set_mac(p12, password, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()) != 1) {
    PKCS12_free(p12);
    p12 = nullptr;
  }
  // PKCS12_add_safes encodes the safes into p12, so the stacks are still owned here and are freed
  // on success and failure alike.
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return p12;
}

}  // namespace

Keyring::~Keyring() {
  for (KeyEntry& e : entries) {
    EVP_PKEY_free(e.key);
    X509_free(e.cert);
  }
  sk_X509_pop_free(cas, X509_free);
}

// The pointer leads into keyring.entries and lasts only as long as that vector is unchanged. With
// duplicate labels the first in file order wins.
const KeyEntry* keyringFind(const Keyring& keyring, const std::string& label) {
  if (label.empty()) return keyring.entries.empty() ? nullptr : &keyring.entries.front();
  for (const KeyEntry& e : keyring.entries)
    if (e.label == label) return &e;
  return nullptr;
}

void wipe(std::string* secret) {
  // Overwrite before clear: clear only resets the length and would leave the characters in the
  // buffer. OPENSSL_cleanse is not optimised away as a plain memset may be.
  if (!secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
  secret->clear();
}

void setDetail(int code, const char* detail) {
  lastDetailCode = code;
  std::snprintf(lastDetail, sizeof lastDetail, "%s", detail != nullptr ? detail : "");
}

void setDetailFromErrors(int code) {
  const unsigned long e = ERR_peek_last_error();
  char text[256] = "";
  // Formatted before the queue is cleared. With an empty queue the detail is an empty text.
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  setDetail(code, text);
}

int detailCode() { return lastDetailCode; }

const char* detailText() { return lastDetail; }

int keyringReadStash(const char* path, std::string* password) {
  const int fd = keyFileOpenForReading(path);
  if (fd < 0) {
    setDetail(TLX_ERR_STASH_READ, (std::string(path) + ": " + std::strerror(errno)).c_str());
    return TLX_ERR_STASH_READ;
  }
  struct stat st {};
  // The checks run on the open descriptor, not on the path, so they describe the very file that is
  // read below even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    setDetail(TLX_ERR_STASH_READ, "not a regular file");
    return TLX_ERR_STASH_READ;
  }
  std::string problem;
  if (const int rc = stashCheckAccess(fd, &problem); rc != TLX_OK) {
    close(fd);
    setDetail(rc, (problem + path).c_str());
    return rc;
  }
  char buffer[1024];
  std::string content;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      wipe(&content);
      setDetail(TLX_ERR_STASH_READ, std::strerror(errno));
      return TLX_ERR_STASH_READ;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  // The password is the first line; editors add a line end.
  const size_t end = content.find_first_of("\r\n");
  if (end != std::string::npos) OPENSSL_cleanse(content.data() + end, content.size() - end);
  // For a file holding "abc" and a line end, end is 3 and the password is "abc". Without a line
  // end, end is npos and the whole content is taken.
  password->assign(content, 0, end);
  wipe(&content);
  if (password->empty()) {
    setDetail(TLX_ERR_STASH_READ, "the stash file is empty");
    return TLX_ERR_STASH_READ;
  }
  return TLX_OK;
}

// Expects a fresh Keyring, since out->cas is assigned without freeing an earlier stack. On failure
// *out may be partly filled, and its destructor releases that part.
int keyringLoad(const char* path, const char* password, Keyring* out) {
  int rc = TLX_OK;
  PKCS12* p12 = readPkcs12(path, &rc);
  if (p12 == nullptr) return rc;
  // Verified before unpacking so that a wrong password gets its own code instead of looking like a
  // damaged file.
  if (PKCS12_mac_present(p12) && !PKCS12_verify_mac(p12, password, -1)) {
    PKCS12_free(p12);
    ERR_clear_error();
    setDetail(TLX_ERR_KEYRING_PASSWORD, "");
    return TLX_ERR_KEYRING_PASSWORD;
  }
  // Read bag by bag rather than with PKCS12_parse, which keeps only the
  // first key and makes the certificates of the others trust anchors.
  Bags bags;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  PKCS12_free(p12);
  bool ok = safes != nullptr;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* contents = nullptr;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data: contents = PKCS12_unpack_p7data(safe); break;
      case NID_pkcs7_encrypted: contents = PKCS12_unpack_p7encdata(safe, password, -1); break;
      default: continue;  // enveloped contents are not used by key databases
    }
    ok = contents != nullptr && collectBags(contents, password, 0, &bags);
    sk_PKCS12_SAFEBAG_pop_free(contents, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (!ok) {
    setDetailFromErrors(TLX_ERR_KEYRING_FORMAT);
    return TLX_ERR_KEYRING_FORMAT;
  }
  // Each key takes the first certificate of its public key; certificates
  // left over are the trust anchors.
  out->cas = sk_X509_new_null();
  if (out->cas == nullptr) {
    setDetailFromErrors(TLX_ERR_KEYRING_FORMAT);
    return TLX_ERR_KEYRING_FORMAT;
  }
  for (Labelled<EVP_PKEY>& key : bags.keys) {
    for (Labelled<X509>& cert : bags.certs) {
      // Example: keys K1, K2 and certificates C2, C1, CA give the entries (K1, C1) and (K2, C2),
      // and CA remains for the anchors. A certificate already taken is null and is passed over; a
      // second certificate for the same key also ends up among the anchors.
      if (cert.item == nullptr || X509_check_private_key(cert.item, key.item) != 1) continue;
      out->entries.push_back(KeyEntry{key.item, cert.item, !cert.label.empty() ? cert.label : key.label});
      key.item = nullptr;
      cert.item = nullptr;
      break;
    }
  }
  ERR_clear_error();  // the mismatches of the search
  for (Labelled<X509>& cert : bags.certs) {
    if (cert.item == nullptr) continue;
    if (sk_X509_push(out->cas, cert.item) <= 0) {
      setDetailFromErrors(TLX_ERR_KEYRING_FORMAT);
      return TLX_ERR_KEYRING_FORMAT;
    }
    cert.item = nullptr;
  }
  return TLX_OK;
}

int keyringStore(const char* path, const char* password, const Keyring& keyring) {
  PKCS12* p12 = buildPkcs12(password, keyring);
  if (p12 == nullptr) {
    setDetailFromErrors(TLX_ERR_KEYRING_WRITE);
    return TLX_ERR_KEYRING_WRITE;
  }
  // Kept beside the target so that the rename stays within one file system.
  const std::string temporary = std::string(path) + ".new";
  const int fd = keyFileCreatePrivate(temporary.c_str());
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  bool ok = f != nullptr && i2d_PKCS12_fp(f, p12) == 1;
  PKCS12_free(p12);
  if (f != nullptr) {
    // ok stands last so that flush, sync and close still run after a failed write. The data must
    // reach the disk before the rename, or a crash could leave the final name on incomplete
    // contents.
    ok = std::fflush(f) == 0 && keyFileSync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
  } else if (fd >= 0) {
    close(fd);
  }
  if (!ok || keyFileReplace(temporary.c_str(), path) != 0) {
    setDetail(TLX_ERR_KEYRING_WRITE, std::strerror(errno));
    std::remove(temporary.c_str());
    ERR_clear_error();
    return TLX_ERR_KEYRING_WRITE;
  }
  return TLX_OK;
}
