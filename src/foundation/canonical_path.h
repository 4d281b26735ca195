// The request path as the app servers will read it. Routes are matched on
// it and it is what goes to the app server, so the two can never disagree:
// escapes are decoded once, dot-segments resolved as servlet containers
// resolve them (a ";parameter" does not keep ".." from climbing), repeated
// slashes collapsed, and paths that cannot be made unambiguous refused.
#pragma once

#include <cstddef>

struct MPool;

enum CanonicalPathResult {
  kPathCanonical = 0,
  kPathMalformed = 1,  // not a path, or not valid percent-encoding
  kPathRefused = 2,    // NUL or another control byte, an encoded '/' or '\', a raw '\', or a climb above the root
};

struct CanonicalPath {
  char* decoded;       // for matching: every escape decoded
  char* encoded;       // for forwarding and headers: what was escaped stays escaped, and so does
                       // every byte that may not stand in a path as it is
  size_t decodedLength;
  size_t encodedLength;
  const char* reason;  // why a path was refused or malformed; a fixed text
};

// Canonicalises `raw`, a path without its query string, into the pool.
int canonicalPath(MPool* pool, const char* raw, CanonicalPath* out);
