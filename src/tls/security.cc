/*
 * Loads the TLS toolkit from the install root, prepares toolkit environments for transports and
 * gives the Stream layer the operations that run sessions on them. transportInitializeSecurity
 * drives the set-up: it loads the library once, gathers the transport's properties in a
 * SecurityConfig, then reuses a matching environment or has initializeSecurity build one. Sessions
 * are later opened through the operations table, and the toolkit calls back into secureIoRead and
 * secureIoWrite to move bytes over the socket. The shared state is the table of bound entry
 * points, filled while the configuration is read and published through an atomic pointer once it
 * is complete.
 */
#include "tls/security.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/process_settings.h"
#include "config/property.h"
#include "config/transport.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "http/rio.h"
#include "http/stream.h"
#include "platform/host_error.h"
#include "platform/loader.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "tls/security_config.h"

namespace {

constexpr int kPathMax = 4096;
constexpr char kSslLibrary[] = "tlx8ssl_64.dll";
constexpr char kKeyManagementLibrary[] = "tlx8km_64.dll";
// One comma-separated string: adjacent literals are joined, so each piece but the last must end
// with a comma.
constexpr char kTls12Sigalgs[] =
    "TLX_TLS_SIGALG_RSA_WITH_SHA224,TLX_TLS_SIGALG_RSA_WITH_SHA256,TLX_TLS_SIGALG_RSA_WITH_SHA384,"
    "TLX_TLS_SIGALG_RSA_WITH_SHA512,TLX_TLS_SIGALG_ECDSA_WITH_SHA224,TLX_TLS_SIGALG_ECDSA_WITH_SHA256,"
    "TLX_TLS_SIGALG_ECDSA_WITH_SHA384,TLX_TLS_SIGALG_ECDSA_WITH_SHA512";

// Written once by the thread reading the configuration, then only read.
TlxLibrary library{};
// Null until the required entry points are bound. The release store in loadSecurityLibrary pairs
// with the acquire load in securityLibrary, so a thread that sees the pointer also sees the filled
// table.
std::atomic<const TlxLibrary*> boundLibrary{nullptr};
// Together these make the key management start-up run at most once per process: the first says it
// was attempted, the second that it succeeded. A failed attempt is not repeated.
int keyManagementTried = 0;
int keyManagementReady = 0;

// Both passwords are owned copies and are either both set or both null, so testing one of them is
// enough to know whether the reset is on.
struct ExpiryReset {
  char* defaultPassword;
  char* temporaryPassword;
  int64_t markerExpiry;
};
ExpiryReset expiryReset{};

const tlx_iocallback ioCallbacks = {secureIoRead, secureIoWrite, nullptr, secureIoSetOption};

bool isSet(const char* s) { return s != nullptr && s[0] != '\0'; }

// Gives text that can go straight into a %s, even before the library is bound or when the toolkit
// has no text for the code.
const char* tlxText(int rc) {
  const char* text = library.strerror != nullptr ? library.strerror(rc) : nullptr;
  return text != nullptr ? text : "";
}

void wipeAndFree(char* secret) {
  if (secret == nullptr) return;
  // Writing through a volatile pointer stops the compiler from dropping stores to memory that is
  // about to be freed. The loop ends at the terminator, so it suits strings only.
  volatile char* p = secret;
  while (*p != '\0') *p++ = '\0';
  std::free(secret);
}

// ---- Secure socket operations for the Stream layer ----------------------

int opsSocOpen(SecurityConfig* config, void** session) {
  tlx_handle soc = nullptr;
  int rc = library.secure_soc_open(htsecurityConfigGetEnvironment(config), &soc);
  if (rc != 0) return rc;
  // The expected host name is set on the session and not on the environment, which is what lets
  // transports to different hosts share one environment.
  if (const char* peer = htsecurityConfigGetPeerName(config); isSet(peer)) {
    rc = library.attribute_set_buffer(soc, TLX_PEER_HOSTNAME, peer, 0);
    if (rc != 0) {
      // The caller's session pointer is written only on success, so nobody else could close this
      // handle.
      library.secure_soc_close(&soc);
      return rc;
    }
  }
  *session = soc;
  return 0;
}

// The toolkit takes the socket as a 64-bit number but hands it to the I/O
// callbacks as an int: it is given the int, and a socket that would not come
// back whole from it is refused.
int opsSetSocket(void* session, QxSocket socket) {
  if (!sockFitsInt(socket)) return TLX_ERR_ATTRIBUTE_VALUE;
  return library.attribute_set_numeric_value(session, TLX_FD, static_cast<int>(socket));
}

int opsSetTimeout(void* session, int timeoutSeconds) {
  // Passed as raw bytes with an explicit length, since this is a number and not text. secureIoCall
  // copies it back into an int32_t, so the type must stay the same on both sides.
  const int32_t timeout = timeoutSeconds;
  return library.attribute_set_buffer(session, TLX_USER_DATA, reinterpret_cast<const char*>(&timeout),
                                      static_cast<int>(sizeof timeout));
}

// The socket and the time-out must be set beforehand: the handshake already does its reading and
// writing through the I/O callbacks, which are handed both.
int opsHandshake(void* session) { return library.secure_soc_init(session); }

// Cuts the value to fit and always terminates it when there is room for one byte. A 10-byte value
// going into a buffer of 8 gives 7 bytes and the terminator at out[7]. Null data or a length below
// 1 gives an empty string, and a size below 1 writes nothing.
void copyElement(const tlx_cert_data_elem& e, char* out, int size) {
  if (size < 1) return;
  const int n = e.cert_data_p == nullptr ? 0 : (e.cert_data_l < size - 1 ? e.cert_data_l : size - 1);
  if (n > 0) std::memcpy(out, e.cert_data_p, static_cast<size_t>(n));
  out[n > 0 ? n : 0] = '\0';
}

int opsPartnerCert(void* session, char* dn, int dnSize, char* serial, int serialSize) {
  const tlx_cert_data_elem* elements = nullptr;
  int count = 0;
  const int rc = library.attribute_get_cert_info(session, TLX_PARTNER_CERT_INFO, &elements, &count);
  if (rc != 0) return rc;
  // A field the certificate does not carry leaves its output buffer untouched, so the caller has
  // to give both buffers a starting value.
  for (int i = 0; i < count && elements != nullptr; ++i) {
    if (elements[i].cert_data_id == TLX_CERT_DN_PRINTABLE) copyElement(elements[i], dn, dnSize);
    if (elements[i].cert_data_id == TLX_CERT_SERIAL_NUMBER) copyElement(elements[i], serial, serialSize);
  }
  return 0;
}

int opsRead(void* session, char* buffer, int length, int* count) {
  return library.secure_soc_read(session, buffer, length, count);
}

int opsWrite(void* session, const char* buffer, int length, int* count) {
  return library.secure_soc_write(session, buffer, length, count);
}

int opsClose(void* session) {
  // The toolkit wants the address of a handle, and gets that of a local copy. The caller's own
  // pointer is therefore not cleared and must not be used again.
  tlx_handle soc = session;
  return library.secure_soc_close(&soc);
}

// Needs no null check, unlike tlxText: the table is installed only after the required entry
// points, strerror among them, are bound.
const char* opsStrerror(int code) { return library.strerror(code); }

// Filled by position, so the order must follow the members of SecureOps.
const SecureOps secureOps = {opsSocOpen, opsSetSocket, opsSetTimeout, opsHandshake, opsPartnerCert,
                             opsRead,    opsWrite,     opsClose,      opsStrerror};

// ---- Loading ----------------------------------------------------------------

// dir + separator + name in out; 0 when it does not fit.
int joinPath(char* out, int size, const char* dir, const char* name) {
  const size_t len = std::strlen(dir);
  // Both slashes count as separators, so a directory that already ends in one does not get a
  // second.
  const bool hasSeparator = len > 0 && (dir[len - 1] == '\\' || dir[len - 1] == '/');
  // Goes in as the buffer size and comes back negative when the text did not fit.
  int n = size;
  if (hasSeparator)
    osSnprintf(out, &n, "%s%s", dir, name);
  else
    osSnprintf(out, &n, "%s%c%s", dir, kPathSeparator, name);
  return n >= 0 ? 1 : 0;
}

// Pairs an exported name with the address of the pointer to fill. Treating the slots as void**
// lets one loop bind functions of different types.
struct Binding {
  const char* name;
  void** slot;
};

// Binds the entry points the set-up cannot do without into `into`; null,
// or the name of the first one the library lacks.
const char* bindRequiredInto(LoadedLibrary* ssl, TlxLibrary* into) {
  const Binding required[] = {
      {"tlx_environment_open", reinterpret_cast<void**>(&into->environment_open)},
      {"tlx_environment_close", reinterpret_cast<void**>(&into->environment_close)},
      {"tlx_environment_init", reinterpret_cast<void**>(&into->environment_init)},
      {"tlx_secure_soc_open", reinterpret_cast<void**>(&into->secure_soc_open)},
      {"tlx_secure_soc_init", reinterpret_cast<void**>(&into->secure_soc_init)},
      {"tlx_secure_soc_close", reinterpret_cast<void**>(&into->secure_soc_close)},
      {"tlx_secure_soc_read", reinterpret_cast<void**>(&into->secure_soc_read)},
      {"tlx_secure_soc_write", reinterpret_cast<void**>(&into->secure_soc_write)},
      {"tlx_attribute_set_numeric_value", reinterpret_cast<void**>(&into->attribute_set_numeric_value)},
      {"tlx_attribute_get_numeric_value", reinterpret_cast<void**>(&into->attribute_get_numeric_value)},
      {"tlx_attribute_set_buffer", reinterpret_cast<void**>(&into->attribute_set_buffer)},
      {"tlx_attribute_get_buffer", reinterpret_cast<void**>(&into->attribute_get_buffer)},
      {"tlx_strerror", reinterpret_cast<void**>(&into->strerror)},
      {"tlx_attribute_get_cert_info", reinterpret_cast<void**>(&into->attribute_get_cert_info)},
      {"tlx_attribute_set_enum", reinterpret_cast<void**>(&into->attribute_set_enum)},
      {"tlx_attribute_set_callback", reinterpret_cast<void**>(&into->attribute_set_callback)},
  };
  // Stops at the first missing name with the earlier slots already filled, so after a failure the
  // caller must discard the whole table.
  for (const Binding& b : required) {
    *b.slot = loaderBind(ssl, b.name);
    if (*b.slot == nullptr) return b.name;
  }
  return nullptr;
}

int bindRequired(LoadedLibrary* ssl) {
  if (const char* missing = bindRequiredInto(ssl, &library)) {
    QX_LOG(ERROR, "lib_security: loadSecurityLibrary: %s function undefined", missing);
    // The caller unloads the library next, and pointers left in the table would then lead into
    // unmapped code.
    library = TlxLibrary{};
    return 0;
  }
  // These two are optional: a toolkit without them still loads, so code that uses them has to
  // check for null first.
  library.secure_soc_misc = reinterpret_cast<tlx_secure_soc_misc_t>(loaderBind(ssl, "tlx_secure_soc_misc"));
  library.attribute_get_enum = reinterpret_cast<tlx_attribute_get_enum_t>(loaderBind(ssl, "tlx_attribute_get_enum"));
  return 1;
}

// <root>/tlx8/tlx8_64, the toolkit's directory under the install root; 0
// when it does not fit.
int libraryDirectory(const char* root, char* out, int size) {
  char tlxDir[kPathMax];
  // The second join runs only if the first one fitted, so a cut-off directory is never extended.
  return joinPath(tlxDir, sizeof tlxDir, root, "tlx8") && joinPath(out, size, tlxDir, "tlx8_64") ? 1 : 0;
}

void bindKeyManagement(LoadedLibrary* km) {
  library.changeKeyDbPwd = reinterpret_cast<TLXKM_ChangeKeyDbPwd_t>(loaderBind(km, "TLXKM_ChangeKeyDbPwd"));
  library.kmInit = reinterpret_cast<TLXKM_Init_t>(loaderBind(km, "TLXKM_Init"));
  library.getKeyDbPwdExpireTime =
      reinterpret_cast<TLXKM_GetKeyDbPwdExpireTime_t>(loaderBind(km, "TLXKM_GetKeyDbPwdExpireTime"));
  // Each missing function is reported on its own here, before the step below clears all three and
  // the difference is lost.
  if (Logger* l = logFor(LOG_ERROR)) {
    if (library.changeKeyDbPwd == nullptr)
      logError(l, "CHGPW lib_security: loadSecurityLibrary: r_tlx_changepw or undefined");
    if (library.kmInit == nullptr) logError(l, "CHGPW lib_security: loadSecurityLibrary: r_tlx_kminit undefined");
    if (library.getKeyDbPwdExpireTime == nullptr)
      logError(l, "CHGPW lib_security: loadSecurityLibrary: r_tlx_checkexpiry or undefined");
  }
  // The reset needs all three.
  if (library.changeKeyDbPwd == nullptr || library.kmInit == nullptr || library.getKeyDbPwdExpireTime == nullptr) {
    // Clearing them together means resetKeystoreExpiry can test kmInit alone and rely on the other
    // two.
    library.changeKeyDbPwd = nullptr;
    library.kmInit = nullptr;
    library.getKeyDbPwdExpireTime = nullptr;
  }
}

// ---- Environment set-up -----------------------------------------------------

void resetKeystoreExpiry(const char* keyring) {
  // Does nothing unless passwords were given through securitySetKeystoreExpiryReset and the key
  // management functions were bound.
  if (expiryReset.defaultPassword == nullptr || library.kmInit == nullptr) return;
  if (!keyManagementTried) {
    keyManagementTried = 1;
    const int rc = library.kmInit(nullptr);
    keyManagementReady = rc == 0;
    QX_LOG(DEBUG, "CHGPW: TLXKM_Init() returned %d", rc);
  }
  if (!keyManagementReady) return;
  int64_t expiry = 0;
  const int rc = library.getKeyDbPwdExpireTime(keyring, expiryReset.defaultPassword, &expiry);
  // Only a key database that opens with the expected password and carries
  // the marker expiry is rewritten; any other is left as it is.
  if (rc != 0 || expiry != expiryReset.markerExpiry) {
    QX_LOG(DEBUG, "CHGPW: No expiry change needed on %s", keyring);
    return;
  }
  QX_LOG(DEBUG, "CHGPW: resetting expiry on %s", keyring);
  // The password is changed to the temporary one and then back, so a complete run leaves the key
  // database opening with the password it had before.
  int changed = library.changeKeyDbPwd(keyring, expiryReset.defaultPassword, expiryReset.temporaryPassword, 0);
  if (changed != 0) {
    QX_LOG(DEBUG, "CHGPW : lib_security: Couldn't remove expiry from keystore '%s',  maybe it's not the GA one, %d:%s",
           keyring, changed, tlxText(changed));
    return;
  }
  changed = library.changeKeyDbPwd(keyring, expiryReset.temporaryPassword, expiryReset.defaultPassword, 0);
  if (changed != 0) {
    // Left like this, nothing that knows only the expected password opens it.
    QX_LOG(ERROR, "CHGPW: lib_security: keystore '%s' is left under the temporary password, %d:%s", keyring, changed,
           tlxText(changed));
  }
}

// Turns the toolkit's convention, where 0 is success, into the 1 for success used by the set-up
// functions, and logs the failure so that callers can simply return.
int setEnvironmentText(tlx_handle env, int id, const char* value) {
  const int rc = library.attribute_set_buffer(env, id, value, 0);
  if (rc != 0) logSSLError(rc);
  return rc == 0;
}

int setEnvironmentEnum(tlx_handle env, int id, int value) {
  const int rc = library.attribute_set_enum(env, id, value);
  if (rc != 0) logSSLError(rc);
  return rc == 0;
}

}  // namespace

const TlxLibrary* securityLibrary() { return boundLibrary.load(std::memory_order_acquire); }

// Tries the library out without side effects on the running set-up: it binds into a scratch table
// and unloads again, leaving the published table and PATH alone. The reason is written only on
// failure. The key management library is not checked, because loading carries on without it.
int securityProbeLibrary(const char* root, char* reason, int size) {
  auto fail = [reason, size](const char* text) {
    int n = size;
    osSnprintf(reason, &n, "%s", text);
    return 0;
  };
  char directory[kPathMax];
  char libDir[kPathMax];
  char file[kPathMax];
  if (!isSet(root)) return fail("PluginInstallRoot is not defined");
  if (!libraryDirectory(root, directory, sizeof directory) || !joinPath(libDir, sizeof libDir, directory, "lib64") ||
      !joinPath(file, sizeof file, libDir, kSslLibrary))
    return fail("the install root is too long");
  LoadedLibrary* ssl = loaderLoad(file);
  if (ssl == nullptr) return fail(loaderErrorText());
  TlxLibrary scratch{};
  const char* missing = bindRequiredInto(ssl, &scratch);
  // The missing name is a string literal from the binding table, not memory of the library, so it
  // can still be printed after the unload.
  loaderUnload(ssl);
  if (missing != nullptr) {
    int n = size;
    osSnprintf(reason, &n, "%s in %s lacks the entry point %s", kSslLibrary, libDir, missing);
    return 0;
  }
  return 1;
}

void logSSLError(int code) {
  QX_LOG(ERROR, "lib_security: logSSLError: str_security (tlx error %d):  %s", code, tlxText(code));
}

// Puts the lib64 directory in front of the process PATH, followed by the list separator and the
// old value. Returns 1 when PATH was set or already began with that directory, and 0 when memory,
// a path that is too long or the system prevented it.
int updateOSLibpath(const char* directory) {
  char* libDir = static_cast<char*>(std::malloc(kPathMax));
  if (libDir == nullptr || !joinPath(libDir, kPathMax, directory, "lib64")) {
    std::free(libDir);
    QX_LOG(ERROR, "lib_security: updateOSLibpath: Storage allocation failed");
    return 0;
  }
  // The old value, however long it is.
  char probe[1];
  // The one-byte buffer is not meant to receive the value; the call is made for its result, which
  // is taken as the length to allocate. Zero or less is treated as no old value.
  const int oldSize = osGetEnv("PATH", probe, sizeof probe);
  char* oldPath = nullptr;
  if (oldSize > 0) {
    oldPath = static_cast<char*>(std::malloc(static_cast<size_t>(oldSize) + 1));
    if (oldPath == nullptr || osGetEnv("PATH", oldPath, oldSize + 1) <= 0) {
      std::free(oldPath);
      oldPath = nullptr;
    }
  }
  // A retried load after a failed one would put the directory in front again.
  const size_t libLength = std::strlen(libDir);
  // The character after the match is checked too, so that a first entry such as lib64old is not
  // mistaken for lib64.
  if (oldPath != nullptr && std::strncmp(oldPath, libDir, libLength) == 0 &&
      (oldPath[libLength] == '\0' || oldPath[libLength] == kPathListSeparator)) {
    std::free(oldPath);
    std::free(libDir);
    return 1;
  }
  // Room for the directory, the separator with the old value if there is one, and the terminator.
  // A directory of 20 characters and an old PATH of 100 need 122 bytes; with no old value 21 are
  // enough.
  const size_t newSize = libLength + (oldPath != nullptr ? std::strlen(oldPath) + 1 : 0) + 1;
  char* newPath = static_cast<char*>(std::malloc(newSize));
  // An old value that exists but could not be read counts as a failure, because going on would
  // replace the whole PATH with this one directory.
  if (newPath == nullptr || (oldSize > 0 && oldPath == nullptr)) {
    std::free(newPath);
    std::free(oldPath);
    std::free(libDir);
    QX_LOG(ERROR, "lib_security: updateOSLibpath: Storage allocation failed");
    return 0;
  }
  int n = static_cast<int>(newSize);
  if (oldPath != nullptr)
    osSnprintf(newPath, &n, "%s%c%s", libDir, kPathListSeparator, oldPath);
  else
    osSnprintf(newPath, &n, "%s", libDir);
  std::free(oldPath);
  std::free(libDir);

  int ok = 1;
  if (!osSetEnv("PATH", newPath)) {
    // Saved at once, since the logging below may change errno.
    const int err = errno;
    QX_LOG(ERROR, "SetEnvironmentVariable failed rc=%d", err);
    ok = 0;
  } else {
    // The value is read back for the log only: a mismatch is reported, but the result stays 1
    // because the system accepted the new value.
    char* readBack = static_cast<char*>(std::malloc(newSize));
    const int got = readBack != nullptr ? osGetEnv("PATH", readBack, static_cast<int>(newSize)) : 0;
    if (readBack == nullptr || got <= 0) {
      QX_LOG(ERROR, "GetEnvironmentVariable failed rc=%d", got);
    } else if (got >= static_cast<int>(newSize) || std::strcmp(readBack, newPath) != 0) {
      if (Logger* l = logFor(LOG_DEBUG)) {
        logDebug(l, "lib_security: updateOSLibpath: Could not set the path to the libraries. OS returned %d chars", got);
        logDebug(l, "Use the operating system to set %s to %s.", "PATH", newPath);
        logDebug(l, "OS reporting %s", got < static_cast<int>(newSize) ? readBack : "");
      }
    }
    std::free(readBack);
  }
  std::free(newPath);
  return ok;
}

int loadSecurityLibrary(const char* directory) {
  // The result is ignored on purpose of the full paths below: the toolkit's own file is found
  // without PATH, so a failure here is logged and the load still goes ahead.
  updateOSLibpath(directory);
  // The libraries are loaded by their full path inside the install root, so
  // that no other directory on the search path can supply them.
  char libDir[kPathMax];
  char file[kPathMax];
  if (!joinPath(libDir, sizeof libDir, directory, "lib64") || !joinPath(file, sizeof file, libDir, kSslLibrary)) {
    QX_LOG(ERROR, "lib_security: loadSecurityLibrary: Failed to load tlx library from %s", directory);
    return 0;
  }
  LoadedLibrary* ssl = loaderLoad(file);
  if (ssl == nullptr) {
    // The loader's reason names the file and what was wrong with it.
    if (Logger* l = logFor(LOG_ERROR)) {
      logError(l, "lib_security: loadSecurityLibrary: Failed to load tlx library from %s", libDir);
      logError(l, "lib_security: loadSecurityLibrary: %s", loaderErrorText());
    }
    return 0;
  }
  // Key management is needed only for the expiry reset. When its library cannot be loaded, that is
  // logged and TLS is set up without the reset.
  LoadedLibrary* km = nullptr;
  if (joinPath(file, sizeof file, libDir, kKeyManagementLibrary)) km = loaderLoad(file);
  if (km == nullptr) {
    QX_LOG(ERROR, "lib_security: loadSecurityLibrary: Failed to load key management library from %s", libDir);
  }
  if (!bindRequired(ssl)) {
    // Nothing has been published yet, so after unloading both libraries a later attempt can start
    // afresh.
    loaderUnload(ssl);
    if (km != nullptr) loaderUnload(km);
    return 0;
  }
  if (km != nullptr) bindKeyManagement(km);
  // Comes after the optional and key management slots are filled, because readers of the published
  // pointer expect a table that no longer changes. The libraries stay loaded from here on, as the
  // bound pointers lead into them.
  boundLibrary.store(&library, std::memory_order_release);
  streamInstallSecureOps(&secureOps);
  return 1;
}

int setTlxEnvironment(SecurityConfig* securityConfig, const char* pkcsDriver, const char* pkcsPassword) {
  tlx_handle env = nullptr;
  const int rc = library.environment_open(&env);
  QX_LOG(DEBUG, "lib_security: setTlxEnvironment: tlx_environment_open rc=%d handle=%p", rc, env);
  if (rc != 0) {
    logSSLError(rc);
    return 0;
  }
  // Stored right after opening, so the failure returns below need no clean-up of their own: the
  // caller destroys the SecurityConfig that now holds the handle.
  htsecurityConfigSetEnvHandle(securityConfig, env);
  const char* version = nullptr;
  int versionLength = 0;
  const int versionRc = library.attribute_get_buffer(env, TLX_LIBRARY_VERSION, &version, &versionLength);
  // The version serves the log only, so failing to read it does not end the set-up.
  if (versionRc == 0) {
    QX_LOG(DEBUG, "lib_security: setTlxEnvironment: TLX library version %.*s", versionLength, orEmpty(version));
  } else if (Logger* l = logFor(LOG_ERROR)) {
    logError(l, "lib_security: setTlxEnvironment: Failed to read the TLX library version: %s (tlx rc = %d)",
             tlxText(versionRc), versionRc);
  }

  const char* keyring = htsecurityConfigGetKeyring(securityConfig);
  // Done before the environment is given the key file, since the reset may rewrite that file
  // twice.
  if (isSet(keyring)) resetKeystoreExpiry(keyring);

  const int keyringRc = library.attribute_set_buffer(env, TLX_KEYRING_FILE, orEmpty(keyring), 0);
  QX_LOG(DEBUG, "lib_security: setTlxEnvironment: TLX_KEYRING_FILE %s rc=%d", orEmpty(keyring), keyringRc);
  if (keyringRc != 0) {
    logSSLError(keyringRc);
    return 0;
  }
  const char* password = htsecurityConfigGetPassword(securityConfig);
  // A password is passed on whenever it is not null, even if empty, whereas an empty label or
  // stash file counts as not given.
  if (password != nullptr && !setEnvironmentText(env, TLX_KEYRING_PW, password)) return 0;
  const char* label = htsecurityConfigGetCertLabel(securityConfig);
  if (isSet(label) && !setEnvironmentText(env, TLX_KEYRING_LABEL, label)) return 0;
  const char* stashfile = htsecurityConfigGetStashfile(securityConfig);
  if (isSet(stashfile) && !setEnvironmentText(env, TLX_KEYRING_STASH_FILE, stashfile)) return 0;

  // With a driver, cryptography goes through the PKCS#11 token and switching the accelerator on
  // must succeed. Without one, it is switching the symmetric PKCS#11 ciphers off that must
  // succeed. The other setting in each branch is only traced.
  if (isSet(pkcsDriver)) {
    if (!setEnvironmentText(env, TLX_PKCS11_DRIVER_PATH, pkcsDriver)) return 0;
    if (isSet(label)) {
      // A label "token:certificate" names the token before the colon.
      char token[kPathMax];
      // For example hsm1:web gives the token hsm1, and a label without a colon is used whole. The
      // complete label has already been set as the key label above.
      const char* colon = std::strchr(label, ':');
      const size_t n = colon != nullptr ? static_cast<size_t>(colon - label) : std::strlen(label);
      // A name of exactly the buffer size is refused as well, because the terminator needs the
      // last byte; 4095 characters still fit.
      if (n >= sizeof token) {
        logSSLError(TLX_ERR_ATTRIBUTE_VALUE);
        return 0;
      }
      std::memcpy(token, label, n);
      token[n] = '\0';
      if (!setEnvironmentText(env, TLX_PKCS11_TOKEN_LABEL, token)) return 0;
    }
    if (isSet(pkcsPassword) && !setEnvironmentText(env, TLX_PKCS11_TOKEN_PWD, pkcsPassword)) return 0;
    const int symmetric = library.attribute_set_enum(env, TLX_PKCS11_SYM_ENABLE, TLX_PKCS11_SYM_ON);
    QX_LOG(TRACE, "lib_security: setTlxEnvironment: PKCS#11 symmetric cipher on rc=%d", symmetric);
    if (!setEnvironmentEnum(env, TLX_HW_ACCELERATOR, TLX_HW_ACCEL_ON)) return 0;
  } else {
    const int accelerator = library.attribute_set_enum(env, TLX_HW_ACCELERATOR, TLX_HW_ACCEL_OFF);
    QX_LOG(TRACE, "lib_security: setTlxEnvironment: accelerator off rc=%d", accelerator);
    if (!setEnvironmentEnum(env, TLX_PKCS11_SYM_DISABLE, TLX_PKCS11_SYM_OFF)) return 0;
  }
  return 1;
}

int initializeSecurity(SecurityConfig* securityConfig, int /*sslConsolidate*/, const char* pkcsDriver,
                       const char* pkcsPassword, int strictSecurity) {
  // Opens the environment and sets the key material. The protocol settings and callbacks follow,
  // and environment_init comes last, when the attributes are in place.
  if (!setTlxEnvironment(securityConfig, pkcsDriver, pkcsPassword)) {
    QX_LOG(ERROR, "lib_security: initializeSecurity: Failed to set tlx environment. rc=%d", 0);
    return 0;
  }
  tlx_handle env = htsecurityConfigGetEnvHandle(securityConfig);

  int rc = library.attribute_set_enum(env, TLX_PROTOCOL_TLS, TLX_PROTOCOL_TLS_ON);
  if (rc != 0) {
    QX_LOG(DEBUG, "lib_security: initializeSecurity: TLS on failed: %s (tlx rc = %d)", tlxText(rc), rc);
  }
  const struct {
    int id;
    const char* name;
  } versions[] = {{TLX_PROTOCOL_TLSV10, "TLS 1.0"}, {TLX_PROTOCOL_TLSV11, "TLS 1.1"}, {TLX_PROTOCOL_TLSV12, "TLS 1.2"}};
  // Remembers whether the toolkit accepted TLS 1.2, because the signature algorithm list below
  // applies to that version alone. A version that is refused is logged and the others are still
  // tried.
  int tls12On = 0;
  for (const auto& v : versions) {
    rc = library.attribute_set_numeric_value(env, v.id, 1);
    if (rc != 0) {
      QX_LOG(DEBUG, "lib_security: initializeSecurity: %s on failed: %s (tlx rc = %d)", v.name, tlxText(rc), rc);
    } else if (v.id == TLX_PROTOCOL_TLSV12) {
      tls12On = 1;
    }
  }
  if (tls12On && strictSecurity == 1) {
    rc = library.attribute_set_buffer(env, TLX_TLSV12_SIGALGS, kTls12Sigalgs, 0);
    if (rc != 0) {
      QX_LOG(ERROR, "lib_security: TLS12 set attributes failed %d", rc);
    }
  }

  QX_LOG(DEBUG, "Setting FIPS environment over SSL transports");
  if (configGetFipsEnable()) {
    rc = library.attribute_set_enum(env, TLX_FIPS_MODE, TLX_FIPS_MODE_ON);
    if (rc != 0) {
      QX_LOG(DEBUG, "libSecurity: Failed to enable FIPS support for SSL with code %d", rc);
      logSSLError(rc);
    } else if (Logger* l = logFor(LOG_DEBUG)) {
      logDebug(l, "libSecurity: FIPS support for SSL  successfully enabled");
    }
  } else if (Logger* l = logFor(LOG_DEBUG)) {
    logDebug(l, "libSecurity: FIPS support for SSL is disabled");
  }

  // Failure ends the set-up, because without these callbacks the toolkit would not use the socket
  // functions below, which apply the transport's time-out.
  rc = library.attribute_set_callback(env, TLX_IO_CALLBACK, &ioCallbacks);
  if (rc != 0) {
    QX_LOG(ERROR, "lib_security: initializeSecurity: Failed to set TLX iocallback");
    return 0;
  }
  rc = library.environment_init(env);
  if (rc != 0) {
    logSSLError(rc);
    QX_LOG(
        ERROR,
        "lib_security: initializeSecurity: Failed to initialize TLX environment. Secure transports are not possible.");
    return 0;
  }
  QX_LOG(DEBUG, "Finished performing SSL setup");
  return 1;
}

namespace {

// A transport ends its own SecurityConfig; a shared one ends with the Config.
void releaseTransportSecurity(SecurityConfig* security) {
  if (!securityConfigIsShared(security)) securityConfigDestroy(security);
}

// One recv or send for the toolkit with the transport's time-out (userData):
// repeated when interrupted and after each wait that found the socket ready;
// otherwise -1 with the host error set (a time-out is a would-block).
template <typename Call>
int secureIoCall(QxSocket socket, void* userData, int forRead, Call call) {
  // The user data is what opsSetTimeout stored on the session. It is copied out bytewise because
  // its alignment is not known, and null means a time-out of 0.
  int32_t timeout = 0;
  if (userData != nullptr) std::memcpy(&timeout, userData, sizeof timeout);
  // The time-out limits each wait and not the whole call: a socket that reports ready but would
  // block again is waited for anew with the full time-out.
  for (;;) {
    const int n = call();
    // Zero is returned as well; from a receive it means that the peer has closed the connection.
    if (n >= 0) return n;
    const int err = sockLastError();
    if (err == kSockErrInterrupted) continue;
    if (err != kSockErrWouldBlock && err != kSockErrTimedOut) {
      sockSetHostError(err);
      return -1;
    }
    // 1 or more means ready and the call is repeated, 0 means the time ran out, and a negative
    // value means that the wait itself failed.
    const int ready = wait_on_socket(socket, timeout, forRead);
    if (ready >= 1) continue;
    if (ready == 0) {
      if (forRead) QX_LOG(DEBUG, "returning NATIVE_WOULDBLOCK [timed out]");
      sockSetHostError(kSockErrWouldBlock);
    } else {
      sockSetHostError(sockLastError());
    }
    return -1;
  }
}

}  // namespace

int secureIoRead(int socket, char* buffer, int length, void* userData) {
  // Undoes the narrowing to int made in opsSetSocket, which refused sockets that would not survive
  // it.
  const QxSocket s = sockFromInt(socket);
  return secureIoCall(s, userData, 1, [&] { return sockRecv(s, buffer, length); });
}

int secureIoWrite(int socket, const char* buffer, int length, void* userData) {
  const QxSocket s = sockFromInt(socket);
  return secureIoCall(s, userData, 0, [&] { return sockSend(s, buffer, length); });
}

int secureIoSetOption(int socket, int option, int value) {
  // Only the request to make the socket non-blocking has an effect; other options are answered
  // with success and ignored. On a non-blocking socket the waiting is done by secureIoCall.
  if (option == TLX_SET_SOCKET_NONBLOCKING && value >= 1) rsetnonblocking(sockFromInt(socket));
  return 0;
}

// Replaces the earlier values, wiping them first. Null for either password switches the reset off
// and counts as success. When a copy cannot be made, the reset is left off and 0 is returned. It
// affects environments set up afterwards.
int securitySetKeystoreExpiryReset(const char* defaultPassword, const char* temporaryPassword, int64_t markerExpiry) {
  wipeAndFree(expiryReset.defaultPassword);
  wipeAndFree(expiryReset.temporaryPassword);
  expiryReset = ExpiryReset{};
  if (defaultPassword == nullptr || temporaryPassword == nullptr) return 1;
  expiryReset.defaultPassword = strdup(defaultPassword);
  expiryReset.temporaryPassword = strdup(temporaryPassword);
  if (expiryReset.defaultPassword == nullptr || expiryReset.temporaryPassword == nullptr) {
    wipeAndFree(expiryReset.defaultPassword);
    wipeAndFree(expiryReset.temporaryPassword);
    expiryReset = ExpiryReset{};
    return 0;
  }
  expiryReset.markerExpiry = markerExpiry;
  return 1;
}

int securityLoadFromInstallRoot() {
  // Later transports reuse the library that is already published. A failure is not remembered, so
  // the next transport tries again, which is why updateOSLibpath checks for its directory at the
  // front of PATH.
  if (securityLibrary() != nullptr) return 1;
  const char* root = configGetPluginInstallRoot();
  if (!isSet(root)) {
    QX_LOG(ERROR,
           "qx_transport: transportInitializeSecurity:security library not found. PluginInstallRoot is not defined.");
    return 0;
  }
  char directory[kPathMax];
  if (!libraryDirectory(root, directory, sizeof directory)) {
    QX_LOG(ERROR, "qx_transport: transportInitializeSecurity: Failed to determine security library Install Location");
    return 0;
  }
  QX_LOG(DEBUG, "qx_transport: transportInitializeSecurity: security library loading from %s", directory);
  if (!loadSecurityLibrary(directory)) {
    QX_LOG(ERROR, "qx_transport: transportInitializeSecurity: Unable to load security library");
    return 0;
  }
  return 1;
}

// Returns 1 with a SecurityConfig installed on the transport. A 0 from the library load or the
// first allocation leaves the transport's old configuration in place; a later 0 leaves it with
// none.
int transportInitializeSecurity(Transport* transport, const TransportSecuritySettings* settings) {
  // Stands in for null settings: no sharing of environments, no PKCS#11 driver and no strict
  // security.
  const TransportSecuritySettings none{nullptr, 0, nullptr, nullptr, 0};
  if (settings == nullptr) settings = &none;

  if (!securityLoadFromInstallRoot()) return 0;

  SecurityConfig* security = htsecurityConfigCreate();
  if (security == nullptr) return 0;
  if (SecurityConfig* old = transportGetSecurityConfig(transport); old != nullptr && !securityConfigIsShared(old))
    htsecurityConfigDestroy(old);
  // The old configuration may just have been destroyed, and the failure returns below must not
  // leave the transport pointing at it.
  transportSetSecurityConfig(transport, nullptr, nullptr);

  int ok = 1;
  int unknown = 0;
  ListCursor c;
  // A setter that fails ends the loop through ok. An unknown property does not, so that the log
  // names each of them before the transport is refused.
  for (void* d = listGetFirst(transportGetProperties(transport), &c); d != nullptr && ok;
       d = listGetNext(transportGetProperties(transport), &c)) {
    const Property* p = static_cast<const Property*>(d);
    const char* name = orEmpty(propertyGetName(p));
    const char* value = orEmpty(propertyGetValue(p));
    if (strcasecmp(name, "Keyring") == 0) {
      QX_LOG(DEBUG, "qx_transport: transportInitializeSecurity: Setting the keyring: %s", value);
      ok = htsecurityConfigSetKeyring(security, value);
    } else if (strcasecmp(name, "Stashfile") == 0) {
      QX_LOG(DEBUG, "qx_transport: transportInitializeSecurity: Setting the stashfile: %s", value);
      ok = htsecurityConfigSetStashfile(security, value);
    } else if (strcasecmp(name, "Password") == 0) {
      // Unlike the other properties, the value is kept out of the log because it is a secret.
      QX_LOG(DEBUG, "qx_transport: transportInitializeSecurity: Setting the keyring password");
      ok = htsecurityConfigSetPassword(security, value);
    } else if (strcasecmp(name, "certLabel") == 0 || strcasecmp(name, "SSLServerCert") == 0) {
      QX_LOG(DEBUG, "qx_transport: transportInitializeSecurity: Setting the certificate label: %s", value);
      ok = htsecurityConfigSetCertLabel(security, value);
    } else {
      QX_LOG(ERROR, "qx_transport: transportInitializeSecurity: unknown property: %s", name);
      unknown = 1;
    }
  }
  // opsSocOpen later puts this name on each session as the expected peer; a transport without a
  // host name gets none.
  if (ok && transportGetHostname(transport) != nullptr) ok = htsecurityConfigSetPeerName(security, transportGetHostname(transport));
  if (!ok) {
    htsecurityConfigDestroy(security);
    return 0;
  }
  // The checks gather their verdict here, so one run reports every problem found and not just the
  // first.
  int refused = 0;
  if (htsecurityConfigGetKeyring(security) == nullptr) {
    QX_LOG(ERROR, "qx_transport: transportInitializeSecurity: Keyring was not set");
    refused = 1;
  }
  // Either of the two is enough to open the keyring.
  if (htsecurityConfigGetStashfile(security) == nullptr && htsecurityConfigGetPassword(security) == nullptr) {
    QX_LOG(ERROR, "qx_transport: transportInitializeSecurity: No stashfile or keyring password given");
    refused = 1;
  }
  if (unknown) {
    QX_LOG(ERROR, "qx_transport: transportInitializeSecurity: Unknown property");
    refused = 1;
  }
  if (refused) {
    htsecurityConfigDestroy(security);
    return 0;
  }

  List* environments = settings->securityEnvironments;
  const int consolidate = settings->sslConsolidate && environments != nullptr;
  if (consolidate) {
    // The first entry with the same settings decides, since both ways out of the match return. If
    // two transports to app1 use the same settings, the second takes over the first one's whole
    // configuration; a third to app2 keeps its own for the name and borrows only the environment.
    for (void* d = listGetFirst(environments, &c); d != nullptr; d = listGetNext(environments, &c)) {
      SecurityConfig* shared = static_cast<SecurityConfig*>(d);
      if (!htsecurityConfigSame(shared, security)) continue;
      const char* sharedPeer = htsecurityConfigGetPeerName(shared);
      const char* peer = htsecurityConfigGetPeerName(security);
      if ((sharedPeer == nullptr && peer == nullptr) ||
          (sharedPeer != nullptr && peer != nullptr && strcasecmp(sharedPeer, peer) == 0)) {
        // The new configuration adds nothing to the shared one. The release function passed with
        // the shared one leaves it alone, so the transport does not end what others still use.
        htsecurityConfigDestroy(security);
        transportSetSecurityConfig(transport, shared, releaseTransportSecurity);
        QX_LOG(DEBUG, "qx_transport: transportInitializeSecurity: Using the shared security environment of %s",
               orEmpty(htsecurityConfigGetKeyring(shared)));
        return 1;
      }
      // Another host: the environment is shared, the expected name is not.
      htsecurityConfigSetShared(security, shared);
      transportSetSecurityConfig(transport, security, releaseTransportSecurity);
      QX_LOG(DEBUG, "qx_transport: transportInitializeSecurity: Using the shared security environment of %s for %s",
             orEmpty(htsecurityConfigGetKeyring(shared)), orEmpty(peer));
      return 1;
    }
  }

  // Reached when sharing is off or no entry matched, so a new environment has to be built from the
  // gathered settings.
  if (!initializeSecurity(security, settings->sslConsolidate, settings->sslPkcsDriver, settings->sslPkcsPassword,
                          settings->strictSecurity)) {
    QX_LOG(ERROR,
           "qx_transport: transportInitializeSecurity: Failed to initialize security. Secure transports are not "
           "possible.");
    htsecurityConfigDestroy(security);
    return 0;
  }
  QX_LOG(DEBUG, "qx_transport: transportInitializeSecurity: Security initialized for %s",
         orEmpty(htsecurityConfigGetPeerName(security)));
  // Marked as common only when the list accepted it. If adding fails, this transport still gets
  // its working environment, but later ones will not find it to share.
  if (consolidate && listAddToTail(environments, security)) htsecurityConfigSetCommon(security, 1);
  transportSetSecurityConfig(transport, security, releaseTransportSecurity);
  return 1;
}
