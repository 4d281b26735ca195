// decodeURI on arbitrary text: a decoded URI is never longer than the input
// and every escape it decoded was well formed.
#include <cstring>
#include <string>

#include "foundation/mpool.h"
#include "foundation/util.h"
#include "fuzz_input.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The expected decoding, or false for a bad escape.
bool reference(const std::string& uri, std::string* out) {
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out->push_back(uri[i]);
      continue;
    }
    if (i + 2 >= uri.size()) return false;
    const int hi = hexDigit(uri[i + 1]), lo = hexDigit(uri[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // The URI is a C string: it ends at the first NUL, as a request's would.
  const std::string uri(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  MPool* pool = mpoolCreate();
  FUZZ_CHECK(pool != nullptr);
  const char* decoded = decodeURI(pool, uri.c_str());
  std::string expected;
  if (uri.empty() || !reference(uri, &expected)) {
    FUZZ_CHECK(decoded == nullptr);
  } else {
    FUZZ_CHECK(decoded != nullptr);
    // Decoded bytes may include a NUL (%00), which ends the C string early.
    FUZZ_CHECK(std::strlen(decoded) == strnlen(expected.c_str(), expected.size()));
    FUZZ_CHECK(std::memcmp(decoded, expected.data(), std::strlen(decoded)) == 0);
  }
  mpoolDestroy(pool);
  return 0;
}
