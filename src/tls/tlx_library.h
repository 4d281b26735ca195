// The TLS toolkit's entry points as bound at run time. loadSecurityLibrary
// (tls/security.h) fills the table once, while a configuration is read;
// afterwards it is only read, without a lock.
#pragma once

#include "tls/tlx.h"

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
