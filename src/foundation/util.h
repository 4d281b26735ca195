// String and URI utilities shared by the readers, the filter and the ESI
// processor: Base64, line helpers, case-insensitive search, percent-decoding
// of request URIs and parsing of the Host header. Stateless and re-entrant;
// results live in caller buffers or the caller's MPool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/mpool.h"

// Standard Base64 with padding and no line breaks. `output` must hold
// 4 * ceil(length / 3) + 1 bytes. Returns the characters written plus one.
int base64Encode(const unsigned char* input, int length, char* output);

// First character that is not a blank, tab, CR or LF (the terminator when
// there is none).
const char* skipWhitespace(const char* text);
inline char* skipWhitespace(char* text) {
  return const_cast<char*>(skipWhitespace(static_cast<const char*>(text)));
}

// Ends the text before its first LF or CR.
void stripCRLF(char* text);

// True for an empty text or one of blanks, tabs, CRs and LFs only.
int isBlankLine(const char* text);

// The text, or "" (orEmpty) or "null" (orNull) in its place, for log lines.
inline const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }
inline const char* orNull(const char* text) { return text != nullptr ? text : "null"; }

// Whether a and b are the same text with ASCII letters compared without case,
// as strcasecmp in the C locale; inline, for the per-header comparisons.
inline bool equalsNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned x = static_cast<unsigned char>(*a);
    unsigned y = static_cast<unsigned char>(*b);
    if (x != y) {
      if (x - 'A' < 26u) x += 'a' - 'A';
      if (y - 'A' < 26u) y += 'a' - 'A';
      if (x != y) return false;
    }
    if (x == 0) return true;
  }
}

// First occurrence of needle in text, ASCII letters compared without case;
// null when there is none, and always for an empty text.
const char* strFindNoCase(const char* text, const char* needle);
inline char* strFindNoCase(char* text, const char* needle) {
  return const_cast<char*>(strFindNoCase(static_cast<const char*>(text), needle));
}

// Percent-decoded copy of uri in pool; "+" stays as it is. Null (with an
// ERROR line) for a null or empty uri, a null pool or a bad escape.
char* decodeURI(MPool* pool, const char* uri);

// Splits a Host header ("host", "host:port", "[v6]:port") into hostOut (at
// most hostOutSize - 1 characters, terminated) and *portOut. A null header
// gives the defaults; a header without a port gives the scheme's port.
// False for a null argument, an unclosed "[" or a hostOutSize below 1.
int parseHostHeader(const char* hostHeader, const char* scheme, char* hostOut, int hostOutSize,
                    int* portOut, const char* defaultHost, int defaultPort);

// Replaces the owned text *field by a copy of value, freeing the old one.
// 0 for a null value or no memory; *field is then unchanged.
int strReplaceCopy(char** field, const char* value);

// A decimal number of digits only (no sign, no blanks) that fits in 64 bits,
// as Content-Length must be. 0 for anything else.
int parseDigits64(const char* text, int64_t* out);

// std::atoi without the locale machinery, for the port numbers read on every
// request: blanks, an optional sign, the digits up to the first other
// character; saturated as strtol does and then narrowed to int, as glibc's
// atoi narrows.
int textToInt(const char* text);

// The value of a hexadecimal digit in either case; -1 for any other character.
int hexDigitValue(char c);

// True when `token` is one of the comma-separated items of a header value
// ("close" in "Keep-Alive, close"), compared without regard to case.
int headerListHasToken(const char* tokens, const char* token);
// The next comma-separated item of a header value from *cursor, without its
// surrounding blanks: its start, and its length in *length; null when no
// item is left. *cursor moves past it.
const char* headerListNextToken(const char** cursor, size_t* length);
