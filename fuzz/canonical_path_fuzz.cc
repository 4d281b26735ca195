// canonicalPath on arbitrary paths. Checked on every canonical result: the
// escaped form decodes to the decoded form; neither holds a control byte, an
// empty, "." or ".." segment (parameters aside, as the app servers read
// them); canonicalising the escaped form again gives it back unchanged.
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/canonical_path.h"
#include "foundation/mpool.h"
#include "foundation/util.h"
#include "fuzz_input.h"

namespace {

bool hasDotOrEmptySegment(std::string_view path) {
  size_t pos = 1;
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view segment = path.substr(pos, end - pos);
    const std::string_view name = segment.substr(0, segment.find(';'));
    if (end < path.size() && segment.empty()) return true;
    if (name == "." || name == "..") return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  MPool* pool = mpoolCreate();
  FUZZ_CHECK(pool != nullptr);
  CanonicalPath out{};
  const int result = canonicalPath(pool, raw.c_str(), &out);
  FUZZ_CHECK(result == kPathCanonical || out.reason != nullptr);
  if (result == kPathCanonical) {
    const std::string_view decoded(out.decoded);
    const std::string_view encoded(out.encoded);
    FUZZ_CHECK(!decoded.empty() && decoded[0] == '/' && !encoded.empty() && encoded[0] == '/');
    for (unsigned char c : decoded) FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != '\\');
    for (unsigned char c : encoded) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '\\');
    // Escaped ';' are no parameters; only the raw ones of the escaped form count.
    FUZZ_CHECK(!hasDotOrEmptySegment(encoded));
    const char* again = decodeURI(pool, out.encoded);
    FUZZ_CHECK(again != nullptr && decoded == again);
    CanonicalPath twice{};
    FUZZ_CHECK(canonicalPath(pool, out.encoded, &twice) == kPathCanonical);
    FUZZ_CHECK(encoded == twice.encoded && decoded == twice.decoded);
  }
  mpoolDestroy(pool);
  return 0;
}
