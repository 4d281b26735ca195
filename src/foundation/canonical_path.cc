#include "foundation/canonical_path.h"

#include <cstring>
#include <utility>
#include <vector>

#include "foundation/mpool.h"

namespace {

struct PathByte {
  unsigned char c;
  bool escaped;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Bytes that may stand in a path segment as they are: unreserved, sub-delims,
// ':' and '@'. Everything else goes out escaped.
bool mayStandRaw(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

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
  std::vector<PathByte> bytes;
  bytes.reserve(std::strlen(raw));
  for (const char* p = raw; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool escaped = false;
    if (c == '%') {
      const int high = hexValue(p[1]);
      const int low = high < 0 ? -1 : hexValue(p[2]);
      if (low < 0) return fail(out, kPathMalformed, "invalid escape");
      c = static_cast<unsigned char>(high * 16 + low);
      escaped = true;
      p += 2;
      if (c == '/' || c == '\\') return fail(out, kPathRefused, "encoded slash or backslash");
    } else if (c == '\\') {
      return fail(out, kPathRefused, "backslash");
    }
    if (isControl(c)) return fail(out, kPathRefused, "control byte");
    bytes.push_back({c, escaped});
  }

  // Resolve the segments. Every '/' left is a raw one.
  std::vector<std::pair<size_t, size_t>> kept;
  bool trailingSlash = false;
  const size_t n = bytes.size();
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
      if (kept.empty()) return fail(out, kPathRefused, "climbs above the root");
      kept.pop_back();
      trailingSlash = last;
    } else {
      kept.emplace_back(start, i);
      trailingSlash = false;
    }
    if (last) break;
  }

  size_t decodedLength = 1;
  size_t encodedLength = 1;
  for (const auto& [from, to] : kept) {
    decodedLength += to - from + 1;
    for (size_t j = from; j < to; ++j) encodedLength += bytes[j].escaped || !mayStandRaw(bytes[j].c) ? 3 : 1;
    encodedLength += 1;
  }
  char* decoded = static_cast<char*>(mpoolAlloc(pool, decodedLength + 1));
  char* encoded = static_cast<char*>(mpoolAlloc(pool, encodedLength + 1));
  if (decoded == nullptr || encoded == nullptr) return fail(out, kPathMalformed, "no memory");
  static const char kHex[] = "0123456789ABCDEF";
  char* d = decoded;
  char* e = encoded;
  for (const auto& [from, to] : kept) {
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
  if (kept.empty() || trailingSlash) {
    *d++ = '/';
    *e++ = '/';
  }
  *d = '\0';
  *e = '\0';
  out->decoded = decoded;
  out->encoded = encoded;
  return kPathCanonical;
}
