#include "keyring.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

Keyring::~Keyring() {
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(cas, X509_free);
}

void wipe(std::string* secret) {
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
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  setDetail(code, text);
}

int detailCode() { return lastDetailCode; }

const char* detailText() { return lastDetail; }

int keyringReadStash(const char* path, std::string* password) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setDetail(TLX_ERR_STASH_READ, (std::string(path) + ": " + std::strerror(errno)).c_str());
    return TLX_ERR_STASH_READ;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    setDetail(TLX_ERR_STASH_READ, "not a regular file");
    return TLX_ERR_STASH_READ;
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    char detail[48];
    std::snprintf(detail, sizeof detail, "mode %04o; make it 0600: ", static_cast<unsigned>(st.st_mode & 07777));
    setDetail(TLX_ERR_STASH_PERMISSIONS, (std::string(detail) + path).c_str());
    return TLX_ERR_STASH_PERMISSIONS;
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
  password->assign(content, 0, end);
  wipe(&content);
  if (password->empty()) {
    setDetail(TLX_ERR_STASH_READ, "the stash file is empty");
    return TLX_ERR_STASH_READ;
  }
  return TLX_OK;
}

int keyringLoad(const char* path, const char* password, Keyring* out) {
  int rc = TLX_OK;
  PKCS12* p12 = readPkcs12(path, &rc);
  if (p12 == nullptr) return rc;
  if (PKCS12_mac_present(p12) && !PKCS12_verify_mac(p12, password, -1)) {
    PKCS12_free(p12);
    ERR_clear_error();
    setDetail(TLX_ERR_KEYRING_PASSWORD, "");
    return TLX_ERR_KEYRING_PASSWORD;
  }
  if (!PKCS12_parse(p12, password, &out->key, &out->cert, &out->cas)) {
    PKCS12_free(p12);
    setDetailFromErrors(TLX_ERR_KEYRING_FORMAT);
    return TLX_ERR_KEYRING_FORMAT;
  }
  PKCS12_free(p12);
  if (out->cas == nullptr) out->cas = sk_X509_new_null();
  if (out->cert != nullptr) {
    int len = 0;
    const unsigned char* alias = X509_alias_get0(out->cert, &len);
    if (alias != nullptr && len > 0) out->label.assign(reinterpret_cast<const char*>(alias), static_cast<size_t>(len));
  }
  return TLX_OK;
}

int keyringStore(const char* path, const char* password, const Keyring& keyring) {
  PKCS12* p12 = PKCS12_create(password, keyring.label.empty() ? nullptr : keyring.label.c_str(), keyring.key,
                              keyring.cert, keyring.cas, 0, 0, 0, 0, 0);
  if (p12 == nullptr) {
    setDetailFromErrors(TLX_ERR_KEYRING_WRITE);
    return TLX_ERR_KEYRING_WRITE;
  }
  const std::string temporary = std::string(path) + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  bool ok = f != nullptr && i2d_PKCS12_fp(f, p12) == 1;
  PKCS12_free(p12);
  if (f != nullptr) {
    ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
  } else if (fd >= 0) {
    close(fd);
  }
  if (!ok || std::rename(temporary.c_str(), path) != 0) {
    setDetail(TLX_ERR_KEYRING_WRITE, std::strerror(errno));
    unlink(temporary.c_str());
    ERR_clear_error();
    return TLX_ERR_KEYRING_WRITE;
  }
  return TLX_OK;
}
