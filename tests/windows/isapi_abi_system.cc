// The system's declarations, which the web server is built with; nothing of
// ours is included beside them, since both declare the same names.
#include <windows.h>
#include <wincrypt.h>
#include <httpext.h>
#include <httpfilt.h>

#include "windows/isapi_abi.h"

#define QX_SIZE(record) {"sizeof " #record, sizeof(record), 0},
#define QX_FIELD(record, field) {#record "." #field, offsetof(record, field), sizeof(record::field)},
#define QX_VALUE(code) {#code, static_cast<unsigned long long>(code), 0},

static const IsapiAbiEntry kSystem[] = {
#include "windows/isapi_abi.inc"
};

const IsapiAbiEntry* systemIsapiAbi(size_t* count) {
  *count = sizeof kSystem / sizeof kSystem[0];
  return kSystem;
}
