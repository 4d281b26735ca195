/*
 * Expands the shared list into a constant table measured from our own declarations, each line
 * carrying its name as text for pairing by position.
 */
#include "platform/isapi/httpext.h"
#include "windows/isapi_abi.h"

#define QX_SIZE(record) {"sizeof " #record, sizeof(record), 0},
#define QX_FIELD(record, field) {#record "." #field, offsetof(record, field), sizeof(record::field)},
#define QX_VALUE(code) {#code, static_cast<unsigned long long>(code), 0},

static const IsapiAbiEntry kOurs[] = {
#include "windows/isapi_abi.inc"
};

const IsapiAbiEntry* ourIsapiAbi(size_t* count) {
  *count = sizeof kOurs / sizeof kOurs[0];
  return kOurs;
}
