// The TLS toolkit's interface as this module binds it: handle types, the
// attribute and value ids it sets, the result codes it tests, the input/output
// callback table it installs and the signatures of the entry points it binds
// by name. The toolkit itself is loaded at run time; nothing here links to it.
#pragma once

#include <cstdint>

extern "C" {

// Environments and secure sockets are opaque to the module.
using tlx_handle = void*;

// Result codes: 0 success, 502 the input/output callback's wait expired; any
// other code is a failure that tlx_strerror describes.
constexpr int TLX_OK = 0;
constexpr int TLX_ERR_INVALID_HANDLE = 1;
constexpr int TLX_ERR_NO_MEMORY = 3;
constexpr int TLX_ERR_INVALID_STATE = 4;
constexpr int TLX_ERR_ATTRIBUTE_ID = 5;
constexpr int TLX_ERR_ATTRIBUTE_VALUE = 6;
constexpr int TLX_ERR_PROTOCOL_UNSUPPORTED = 7;
constexpr int TLX_ERR_KEYRING_NOT_SET = 100;
constexpr int TLX_ERR_KEYRING_OPEN = 101;
constexpr int TLX_ERR_KEYRING_FORMAT = 102;
constexpr int TLX_ERR_KEYRING_PASSWORD = 103;
constexpr int TLX_ERR_STASH_READ = 104;
constexpr int TLX_ERR_STASH_PERMISSIONS = 105;
constexpr int TLX_ERR_LABEL_NOT_FOUND = 106;
constexpr int TLX_ERR_NO_TRUST_ANCHORS = 107;
constexpr int TLX_ERR_FIPS_UNAVAILABLE = 108;
constexpr int TLX_ERR_PKCS11_UNAVAILABLE = 109;
constexpr int TLX_ERR_NO_PASSWORD = 110;
constexpr int TLX_ERR_KEY_MISMATCH = 111;
constexpr int TLX_ERR_CONTEXT = 112;
constexpr int TLX_ERR_SIGALGS = 113;
constexpr int TLX_ERR_KEYRING_WRITE = 114;
constexpr int TLX_ERR_CERT_EXPIRED = 401;
constexpr int TLX_ERR_CERT_SELF_SIGNED = 402;
constexpr int TLX_ERR_CERT_UNTRUSTED = 403;
constexpr int TLX_ERR_CERT_HOST_MISMATCH = 404;
constexpr int TLX_ERR_CERT_INVALID = 405;
constexpr int TLX_ERR_NOT_TLS = 406;
constexpr int TLX_ERR_HANDSHAKE = 407;
constexpr int TLX_ERR_CLOSED = 408;
constexpr int TLX_ERR_TLS_PROTOCOL = 409;
constexpr int TLX_ERR_IO = 410;
constexpr int TLX_ERR_CERT_NOT_YET_VALID = 411;
constexpr int TLX_ERR_NO_CERT_INFO = 420;
constexpr int TLX_ERR_TIMED_OUT = 502;

// Attribute ids.
constexpr int TLX_USER_DATA = 200;            // secure socket: bytes handed to the callbacks
constexpr int TLX_KEYRING_FILE = 201;         // environment: the key database (PKCS#12)
constexpr int TLX_KEYRING_PW = 202;           // environment: its password
constexpr int TLX_KEYRING_LABEL = 203;        // environment: label of the client certificate
constexpr int TLX_KEYRING_STASH_FILE = 204;   // environment: file holding the password
constexpr int TLX_PEER_HOSTNAME = 205;        // secure socket: the name the partner certificate must carry
constexpr int TLX_PKCS11_DRIVER_PATH = 213;   // environment
constexpr int TLX_PKCS11_TOKEN_LABEL = 214;   // environment
constexpr int TLX_PKCS11_TOKEN_PWD = 215;     // environment
constexpr int TLX_LIBRARY_VERSION = 220;      // environment, read only
constexpr int TLX_TLSV12_SIGALGS = 245;       // environment: comma-separated TLX_TLS_SIGALG_* names
constexpr int TLX_FD = 300;                   // secure socket: the connected socket
constexpr int TLX_PROTOCOL_TLS = 407;         // environment, enum
constexpr int TLX_PKCS11_SYM_ENABLE = 408;    // environment, enum
constexpr int TLX_PKCS11_SYM_DISABLE = 409;   // environment, enum
constexpr int TLX_FIPS_MODE = 415;            // environment, enum
constexpr int TLX_HW_ACCELERATOR = 417;       // environment, enum
constexpr int TLX_PROTOCOL_TLSV10 = 436;      // environment, numeric 1 on / 0 off
constexpr int TLX_PROTOCOL_TLSV11 = 437;
constexpr int TLX_PROTOCOL_TLSV12 = 438;
constexpr int TLX_PARTNER_CERT_INFO = 700;    // secure socket: kind for tlx_attribute_get_cert_info
constexpr int TLX_IO_CALLBACK = 800;          // environment: tlx_iocallback table

// Enum values.
constexpr int TLX_PROTOCOL_TLS_ON = 518;
constexpr int TLX_PROTOCOL_TLS_OFF = 519;
constexpr int TLX_PKCS11_SYM_ON = 530;
constexpr int TLX_PKCS11_SYM_OFF = 533;
constexpr int TLX_FIPS_MODE_ON = 544;
constexpr int TLX_FIPS_MODE_OFF = 545;
constexpr int TLX_HW_ACCEL_ON = 549;
constexpr int TLX_HW_ACCEL_OFF = 550;

// Kinds of certificate elements.
constexpr int TLX_CERT_SERIAL_NUMBER = 602;
constexpr int TLX_CERT_DN_PRINTABLE = 616;

// Option the toolkit passes to io_setsocketoptions: a value of 1 or more asks
// for non-blocking socket mode.
constexpr int TLX_SET_SOCKET_NONBLOCKING = 901;

// Socket input/output on behalf of the toolkit. io_read and io_write return
// the count moved, 0 at end of file, or -1 with the platform's socket error
// set (would-block meaning the wait expired, which the toolkit reports as
// TLX_ERR_TIMED_OUT). userData points at the secure socket's TLX_USER_DATA.
struct tlx_iocallback {
  int (*io_read)(int socket, char* buffer, int length, void* userData);
  int (*io_write)(int socket, const char* buffer, int length, void* userData);
  unsigned long (*io_getpeerid)(int socket);
  int (*io_setsocketoptions)(int socket, int option, int value);
};

// One element of a certificate; the text belongs to the secure socket and
// stays valid until it is closed or asked again.
struct tlx_cert_data_elem {
  int cert_data_id;
  char* cert_data_p;
  int cert_data_l;
};

// Entry points of the SSL library.
using tlx_environment_open_t = int (*)(tlx_handle* env);
using tlx_environment_init_t = int (*)(tlx_handle env);
using tlx_environment_close_t = int (*)(tlx_handle* env);
using tlx_secure_soc_open_t = int (*)(tlx_handle env, tlx_handle* soc);
using tlx_secure_soc_init_t = int (*)(tlx_handle soc);
using tlx_secure_soc_read_t = int (*)(tlx_handle soc, char* buffer, int length, int* count);
using tlx_secure_soc_write_t = int (*)(tlx_handle soc, const char* buffer, int length, int* count);
using tlx_secure_soc_close_t = int (*)(tlx_handle* soc);
using tlx_secure_soc_misc_t = int (*)(tlx_handle soc, int id);
// length 0 means a zero-terminated text.
using tlx_attribute_set_buffer_t = int (*)(tlx_handle handle, int id, const char* buffer, int length);
using tlx_attribute_get_buffer_t = int (*)(tlx_handle handle, int id, const char** buffer, int* length);
using tlx_attribute_set_numeric_value_t = int (*)(tlx_handle handle, int id, int64_t value);
using tlx_attribute_get_numeric_value_t = int (*)(tlx_handle handle, int id, int64_t* value);
using tlx_attribute_set_enum_t = int (*)(tlx_handle handle, int id, int value);
using tlx_attribute_get_enum_t = int (*)(tlx_handle handle, int id, int* value);
using tlx_attribute_set_callback_t = int (*)(tlx_handle env, int id, const tlx_iocallback* callbacks);
using tlx_attribute_get_cert_info_t = int (*)(tlx_handle soc, int kind, const tlx_cert_data_elem** elements,
                                              int* count);
using tlx_strerror_t = const char* (*)(int code);

// Entry points of the key-management library. Expiry times are seconds since
// the epoch, 0 for none.
using TLXKM_Init_t = int (*)(void* reserved);
using TLXKM_GetKeyDbPwdExpireTime_t = int (*)(const char* keyDbFile, const char* password, int64_t* expireTime);
using TLXKM_ChangeKeyDbPwd_t = int (*)(const char* keyDbFile, const char* oldPassword, const char* newPassword,
                                       int64_t expireTime);

}  // extern "C"
