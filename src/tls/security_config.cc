/*
 * Keeps the TLS settings of a transport as separately owned heap strings next to a toolkit
 * environment handle. Setters replace one string at a time, and getters lend out the stored
 * pointers, which stay valid until the next set or the destroy. A record may also point at another
 * record whose environment it borrows. Destroying a record releases what it owns and leaves the
 * borrowed one alone.
 */
#include "tls/security_config.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "tls/tlx_library.h"

namespace {

// A null value returns 0 and keeps the old text, so a field cannot be cleared this way.
int replaceCopy(char** field, const char* value) {
  if (value == nullptr) return 0;
  char* copy = strdup(value);
  if (copy == nullptr) return 0;
  // Freed only after the copy succeeded: a failed strdup leaves the old text in place, and value
  // may even point into it.
  std::free(*field);
  *field = copy;
  return 1;
}

void wipeAndFree(char* secret) {
  if (secret == nullptr) return;
  // Volatile keeps the compiler from dropping these writes as dead stores just before the free.
  volatile char* p = secret;
  while (*p != '\0') *p++ = '\0';
  std::free(secret);
}

// Turns a null text into an empty one, since passing null to %s is undefined.
const char* tlxText(const TlxLibrary* tlx, int rc) {
  const char* text = tlx->strerror(rc);
  return text != nullptr ? text : "";
}

}  // namespace

SecurityConfig* htsecurityConfigCreate() {
  // The braces zero every field; the setters and the destroy free these pointers, so they must
  // start as null.
  SecurityConfig* c = new (std::nothrow) SecurityConfig{};
  if (c == nullptr) {
    QX_LOG(ERROR, "lib_security_config: htsecurityConfigCreate: Failed to create security config object");
  }
  return c;
}

int htsecurityConfigSetKeyring(SecurityConfig* config, const char* keyring) {
  return replaceCopy(&config->keyring, keyring);
}

int htsecurityConfigSetStashfile(SecurityConfig* config, const char* stashfile) {
  return replaceCopy(&config->stashfile, stashfile);
}

int htsecurityConfigSetPassword(SecurityConfig* config, const char* password) {
  QX_LOG(TRACE, "Setting the password.");
  if (password == nullptr) return 0;
  char* copy = strdup(password);
  if (copy == nullptr) return 0;
  // Like replaceCopy, but the old password is overwritten before its memory is released.
  wipeAndFree(config->password);
  config->password = copy;
  return 1;
}

int htsecurityConfigSetCertLabel(SecurityConfig* config, const char* certLabel) {
  return replaceCopy(&config->certLabel, certLabel);
}

int htsecurityConfigSetPeerName(SecurityConfig* config, const char* peerName) {
  return replaceCopy(&config->peerName, peerName);
}

void htsecurityConfigSetEnvHandle(SecurityConfig* config, tlx_handle envHandle) { config->envHandle = envHandle; }

void htsecurityConfigSetCommon(SecurityConfig* config, int common) { config->common = common; }

void htsecurityConfigSetShared(SecurityConfig* config, SecurityConfig* shared) { config->shared = shared; }

tlx_handle htsecurityConfigGetEnvHandle(const SecurityConfig* config) { return config->envHandle; }

tlx_handle htsecurityConfigGetEnvironment(const SecurityConfig* config) {
  // Follows one link only; the shared record's own shared pointer is not looked at.
  return config->shared != nullptr ? config->shared->envHandle : config->envHandle;
}

const char* htsecurityConfigGetKeyring(const SecurityConfig* config) { return config->keyring; }

const char* htsecurityConfigGetStashfile(const SecurityConfig* config) { return config->stashfile; }

const char* htsecurityConfigGetPassword(const SecurityConfig* config) { return config->password; }

const char* htsecurityConfigGetCertLabel(const SecurityConfig* config) { return config->certLabel; }

const char* htsecurityConfigGetPeerName(const SecurityConfig* config) { return config->peerName; }

SecurityConfig* htsecurityConfigGetShared(const SecurityConfig* config) { return config->shared; }

int htsecurityConfigGetCommon(const SecurityConfig* config) { return config != nullptr ? config->common : -1; }

int htsecurityConfigSame(const SecurityConfig* a, const SecurityConfig* b) {
  if (a == nullptr || b == nullptr || a->keyring == nullptr || b->keyring == nullptr) return 0;
  if (std::strcmp(a->keyring, b->keyring) != 0) return 0;
  // With a label missing, the pointers are equal only if both are null: null and null gives 1,
  // null and "a" gives 0.
  if (a->certLabel == nullptr || b->certLabel == nullptr) return a->certLabel == b->certLabel ? 1 : 0;
  return std::strcmp(a->certLabel, b->certLabel) == 0 ? 1 : 0;
}

void htsecurityConfigDestroy(SecurityConfig* config) {
  if (config == nullptr) return;
  std::free(config->keyring);
  std::free(config->stashfile);
  wipeAndFree(config->password);
  std::free(config->certLabel);
  std::free(config->peerName);
  // Tests the record's own handle, so a borrowed environment stays open for its other users.
  if (config->envHandle != nullptr) {
    // An environment exists only once the toolkit is bound.
    if (const TlxLibrary* tlx = securityLibrary()) {
      const int rc = tlx->environment_close(&config->envHandle);
      if (rc != 0) {
        QX_LOG(ERROR,
               "lib_security_config: htsecurityConfigDestroy: Failed in r_tlx_environment_close: %s (tlx rc = %d)",
               tlxText(tlx, rc), rc);
      }
    }
  }
  delete config;
}

// A null record yields -1 from the getter and so counts as not shared.
int securityConfigIsShared(const SecurityConfig* security) { return htsecurityConfigGetCommon(security) == 1 ? 1 : 0; }

void securityConfigDestroy(SecurityConfig* security) { htsecurityConfigDestroy(security); }
