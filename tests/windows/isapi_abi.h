// The module interface's binary layout, read twice: once from our own
// declarations (src/platform/isapi) and once from the system's, so that the
// DLL and the web server that loads it agree on every record and code.
#pragma once

#include <cstddef>

struct IsapiAbiEntry {
  const char* name;
  unsigned long long value;  // a record's size, a field's offset, a code's value
  size_t size;               // a field's size; 0 for the others
};

// Both tables list isapi_abi.inc's lines in its order.
const IsapiAbiEntry* ourIsapiAbi(size_t* count);
const IsapiAbiEntry* systemIsapiAbi(size_t* count);
