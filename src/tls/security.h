// The TLS toolkit binding: loads the toolkit once per process from the
// plug-in's install root, binds its entry points, makes the SecurityConfig and
// environment of every HTTPS transport and hands the Stream layer its secure
// socket operations. Set-up runs while a configuration is read (one thread);
// the bound table and the socket callbacks are used by request threads
// afterwards without a lock.
#pragma once

#include <cstdint>

#include "tls/tlx.h"

struct List;
struct SecurityConfig;
struct Transport;
struct TransportSecuritySettings;

// Sets up TLS for an HTTPS transport from its properties and the Config's
// settings. 0 when TLS cannot be set up; the transport is then skipped.
int transportInitializeSecurity(Transport* transport, const TransportSecuritySettings* settings);
// True when the SecurityConfig is a shared one kept in the Config's list.
int securityConfigIsShared(const SecurityConfig* security);
void securityConfigDestroy(SecurityConfig* security);

// The toolkit's entry points, bound by name. The three key-management ones
// may be null.
struct TlxLibrary {
  tlx_environment_open_t environment_open;
  tlx_environment_close_t environment_close;
  tlx_environment_init_t environment_init;
  tlx_secure_soc_open_t secure_soc_open;
  tlx_secure_soc_init_t secure_soc_init;
  tlx_secure_soc_close_t secure_soc_close;
  tlx_secure_soc_read_t secure_soc_read;
  tlx_secure_soc_write_t secure_soc_write;
  tlx_attribute_set_numeric_value_t attribute_set_numeric_value;
  tlx_attribute_get_numeric_value_t attribute_get_numeric_value;
  tlx_attribute_set_buffer_t attribute_set_buffer;
  tlx_attribute_get_buffer_t attribute_get_buffer;
  tlx_strerror_t strerror;
  tlx_attribute_get_cert_info_t attribute_get_cert_info;
  tlx_attribute_set_enum_t attribute_set_enum;
  tlx_attribute_set_callback_t attribute_set_callback;
  tlx_secure_soc_misc_t secure_soc_misc;
  tlx_attribute_get_enum_t attribute_get_enum;
  TLXKM_ChangeKeyDbPwd_t changeKeyDbPwd;
  TLXKM_Init_t kmInit;
  TLXKM_GetKeyDbPwdExpireTime_t getKeyDbPwdExpireTime;
};

// The bound toolkit, or null until it is loaded.
const TlxLibrary* securityLibrary();
// For a configuration check: whether the toolkit under the install root
// `root` loads and has its entry points, without installing it. 1, or 0 with
// the reason in reason (always terminated).
int securityProbeLibrary(const char* root, char* reason, int size);

// Loads and binds the toolkit from directory (its "lib64" subdirectory) and
// installs the secure socket operations into the Stream layer. 1 when usable.
int loadSecurityLibrary(const char* directory);
// Puts directory's "lib64" subdirectory in front of PATH. 1 when PATH was set.
int updateOSLibpath(const char* directory);
// Opens and initialises the SecurityConfig's environment. 1 when usable.
int initializeSecurity(SecurityConfig* securityConfig, int sslConsolidate, const char* pkcsDriver,
                       const char* pkcsPassword, int strictSecurity);
// Opens the environment and sets its key-database and PKCS#11 attributes.
int setTlxEnvironment(SecurityConfig* securityConfig, const char* pkcsDriver, const char* pkcsPassword);
void logSSLError(int code);

// Input/output callbacks handed to every environment; userData points at the
// secure socket's 4-byte I/O time-out in seconds (below 1: no limit).
int secureIoRead(int socket, char* buffer, int length, void* userData);
int secureIoWrite(int socket, const char* buffer, int length, void* userData);
int secureIoSetOption(int socket, int option, int value);

// The keystore password-expiry reset rewrites a key database, so it runs only
// when all three settings are given: the password the key database is
// expected to have, a temporary password used in between, and the expiry
// time that marks the key database to reset. Process-wide; set while no
// configuration is being read. Null passwords turn the reset off.
int securitySetKeystoreExpiryReset(const char* defaultPassword, const char* temporaryPassword, int64_t markerExpiry);
