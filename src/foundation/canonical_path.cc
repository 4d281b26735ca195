#include "foundation/canonical_path.h"

#include <array>
#include <cstring>
#include <string_view>

#include "foundation/mpool.h"
#include "foundation/util.h"

namespace {

struct PathByte {
  unsigned char c;
  bool escaped;
};

struct Segment {
  size_t from;
  size_t to;
};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Bytes that may stand in a path segment as they are: unreserved, sub-delims,
// ':' and '@'. Everything else goes out escaped. A table: each byte of every
// path the filter sees is looked up twice.
constexpr std::array<bool, 256> kMayStandRaw = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (const char c : std::string_view("-._~!$&'()*+,;=:@")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool mayStandRaw(unsigned char c) { return kMayStandRaw[c]; }

int fail(CanonicalPath* out, int result, const char* reason) {
  out->reason = reason;
  return result;
}

}  // namespace

int canonicalPath(MPool* pool, const char* raw, CanonicalPath* out) {
  *out = CanonicalPath{};
  if (pool == nullptr || raw == nullptr || raw[0] != '/') return fail(out, kPathMalformed, "not a path");

  // Decode once, remembering which bytes came escaped: they keep their
  // escape on the way out, and an escaped ';' separates no parameter.
  // Both arrays come from the request's pool: this runs for every request
  // the filter sees. A path has no more bytes, nor segments, than characters.
  const size_t rawLength = std::strlen(raw);
  PathByte* bytes = static_cast<PathByte*>(mpoolAlloc(pool, rawLength * sizeof(PathByte)));
  Segment* kept = static_cast<Segment*>(mpoolAlloc(pool, rawLength * sizeof(Segment)));
  if (bytes == nullptr || kept == nullptr) return fail(out, kPathMalformed, "no memory");
  size_t n = 0;
  size_t keptCount = 0;
  for (const char* p = raw; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool escaped = false;
    if (c == '%') {
      const int high = hexDigitValue(p[1]);
      const int low = high < 0 ? -1 : hexDigitValue(p[2]);
      if (low < 0) return fail(out, kPathMalformed, "invalid escape");
      c = static_cast<unsigned char>(high * 16 + low);
      escaped = true;
      p += 2;
      if (c == '/' || c == '\\') return fail(out, kPathRefused, "encoded slash or backslash");
    } else if (c == '\\') {
      return fail(out, kPathRefused, "backslash");
    }
    if (isControl(c)) return fail(out, kPathRefused, "control byte");
    bytes[n++] = {c, escaped};
  }

  // Resolve the segments. Every '/' left is a raw one.
  bool trailingSlash = false;
  for (size_t i = 1;; ++i) {
    const size_t start = i;
    while (i < n && bytes[i].c != '/') ++i;
    const bool last = i >= n;
    size_t nameEnd = start;
    while (nameEnd < i && !(bytes[nameEnd].c == ';' && !bytes[nameEnd].escaped)) ++nameEnd;
    const size_t nameLength = nameEnd - start;
    const bool dot = nameLength >= 1 && nameLength <= 2 && bytes[start].c == '.' &&
                     (nameLength == 1 || bytes[start + 1].c == '.');
    if (start == i) {
      if (last) trailingSlash = true;  // repeated slashes collapse
    } else if (dot && nameLength == 1) {
      trailingSlash = last;
    } else if (dot) {
      if (keptCount == 0) return fail(out, kPathRefused, "climbs above the root");
      --keptCount;
      trailingSlash = last;
    } else {
      kept[keptCount++] = {start, i};
      trailingSlash = false;
    }
    if (last) break;
  }

  // Room for the longest outcome rather than a pass to measure it: each kept
  // segment follows a '/' of its own among the n bytes, so the segments and
  // their slashes come to at most n bytes (3 each escaped), then perhaps a
  // trailing '/' and the terminator.
  char* decoded = static_cast<char*>(mpoolAlloc(pool, n + 2));
  char* encoded = static_cast<char*>(mpoolAlloc(pool, 3 * n + 2));
  if (decoded == nullptr || encoded == nullptr) return fail(out, kPathMalformed, "no memory");
  static const char kHex[] = "0123456789ABCDEF";
  char* d = decoded;
  char* e = encoded;
  for (size_t k = 0; k < keptCount; ++k) {
    const auto [from, to] = kept[k];
    *d++ = '/';
    *e++ = '/';
    for (size_t j = from; j < to; ++j) {
      const unsigned char c = bytes[j].c;
      *d++ = static_cast<char>(c);
      if (bytes[j].escaped || !mayStandRaw(c)) {
        *e++ = '%';
        *e++ = kHex[c >> 4];
        *e++ = kHex[c & 15];
      } else {
        *e++ = static_cast<char>(c);
      }
    }
  }
  if (keptCount == 0 || trailingSlash) {
    *d++ = '/';
    *e++ = '/';
  }
  *d = '\0';
  *e = '\0';
  out->decoded = decoded;
  out->encoded = encoded;
  out->decodedLength = static_cast<size_t>(d - decoded);
  out->encodedLength = static_cast<size_t>(e - encoded);
  return kPathCanonical;
}
