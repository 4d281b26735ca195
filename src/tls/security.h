// The TLS toolkit binding: loads the toolkit once per process from the
// plug-in's install root, binds its entry points, makes the SecurityConfig and
// environment of every HTTPS transport and hands the Stream layer its secure
// socket operations. Set-up runs while a configuration is read (one thread);
// the bound table and the socket callbacks are used by request threads
// afterwards without a lock.
#pragma once

#include <cstdint>

#include "tls/tlx_library.h"

struct List;
struct SecurityConfig;
struct Transport;

// The TLS settings of the Config that an HTTPS transport is set up with
// (serverAddTransport hands them on).
struct TransportSecuritySettings {
  List* securityEnvironments;  // the Config's shared environments
  int sslConsolidate;
  const char* sslPkcsDriver;
  const char* sslPkcsPassword;
  int strictSecurity;
};

// Sets up TLS for an HTTPS transport from its properties and the Config's
// settings. 0 when TLS cannot be set up; the transport is then skipped.
int transportInitializeSecurity(Transport* transport, const TransportSecuritySettings* settings);

// Loads the toolkit from the process's PluginInstallRoot unless it is loaded
// already; 1 when it is usable. Changes PATH: only while a configuration is
// read.
int securityLoadFromInstallRoot();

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

// Input/output callbacks handed to every environment; socket is the int the
// toolkit was given for the QxSocket (sockFromInt makes it one again), and
// userData points at the secure socket's 4-byte I/O time-out in seconds
// (below 1: no limit).
int secureIoRead(int socket, char* buffer, int length, void* userData);
int secureIoWrite(int socket, const char* buffer, int length, void* userData);
int secureIoSetOption(int socket, int option, int value);

// The keystore password-expiry reset rewrites a key database, so it runs only
// when all three settings are given: the password the key database is
// expected to have, a temporary password used in between, and the expiry
// time that marks the key database to reset. Process-wide; set while no
// configuration is being read. Null passwords turn the reset off.
int securitySetKeystoreExpiryReset(const char* defaultPassword, const char* temporaryPassword, int64_t markerExpiry);
