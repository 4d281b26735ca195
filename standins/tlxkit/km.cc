// tlx8km_64: key-database password management. A PKCS#12 file has no password
// expiry of its own, so the expiry lives beside it in "<file>.pwexpiry"
// (seconds since the epoch; no file means none). Calls on one key database
// must not run concurrently.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "keyring.h"
#include "tls/tlx.h"

namespace {

std::string expiryFile(const char* keyDbFile) { return std::string(keyDbFile) + ".pwexpiry"; }

int readExpiry(const char* keyDbFile, int64_t* expireTime) {
  *expireTime = 0;
  FILE* f = std::fopen(expiryFile(keyDbFile).c_str(), "r");
  // A missing file means no expiry and leaves the time at 0; any other open failure is an error.
  if (f == nullptr) return errno == ENOENT ? TLX_OK : TLX_ERR_KEYRING_OPEN;
  int64_t value = 0;
  const int n = std::fscanf(f, "%" SCNd64, &value);
  std::fclose(f);
  // Text that is not a number and a negative time are both refused; *expireTime is still 0 then.
  if (n != 1 || value < 0) return TLX_ERR_KEYRING_FORMAT;
  *expireTime = value;
  return TLX_OK;
}

int writeExpiry(const char* keyDbFile, int64_t expireTime) {
  const std::string path = expiryFile(keyDbFile);
  // Zero or less means no expiry, stored as the absence of the file, so removing a file that is
  // not there counts as success.
  if (expireTime <= 0) return std::remove(path.c_str()) == 0 || errno == ENOENT ? TLX_OK : TLX_ERR_KEYRING_WRITE;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return TLX_ERR_KEYRING_WRITE;
  const bool ok = std::fprintf(f, "%" PRId64 "\n", expireTime) > 0;
  // fclose comes first so that the stream is closed even when the print failed, and because
  // buffered text may only fail to reach the file there.
  return std::fclose(f) == 0 && ok ? TLX_OK : TLX_ERR_KEYRING_WRITE;
}

}  // namespace

TLX_EXPORT int TLXKM_Init(void*) { return TLX_OK; }

TLX_EXPORT int TLXKM_GetKeyDbPwdExpireTime(const char* keyDbFile, const char* password, int64_t* expireTime) {
  if (keyDbFile == nullptr || password == nullptr || expireTime == nullptr) return TLX_ERR_ATTRIBUTE_VALUE;
  Keyring keyring;
  // The database is loaded only to prove the password; its contents are discarded.
  if (const int rc = keyringLoad(keyDbFile, password, &keyring); rc != TLX_OK) return rc;
  return readExpiry(keyDbFile, expireTime);
}

TLX_EXPORT int TLXKM_ChangeKeyDbPwd(const char* keyDbFile, const char* oldPassword, const char* newPassword,
                                    int64_t expireTime) {
  if (keyDbFile == nullptr || oldPassword == nullptr || newPassword == nullptr || newPassword[0] == '\0')
    return TLX_ERR_ATTRIBUTE_VALUE;
  Keyring keyring;
  if (const int rc = keyringLoad(keyDbFile, oldPassword, &keyring); rc != TLX_OK) return rc;
  // The database is replaced before the expiry is touched, so a failed store leaves both as they
  // were.
  if (const int rc = keyringStore(keyDbFile, newPassword, keyring); rc != TLX_OK) return rc;
  return writeExpiry(keyDbFile, expireTime);
}
