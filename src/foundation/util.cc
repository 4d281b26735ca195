/*
 * Turns raw request text into values the rest of the program can use: decoded paths, host and
 * port, numbers, list items and Base64. Each function works on its arguments alone, so calls need
 * no order and share no state. Malformed input is reported by the return value, and the larger
 * parsers log an ERROR line as well. Two pairs build on each other: decodeURI takes its digits
 * from hexDigitValue, and headerListHasToken walks a header with headerListNextToken.
 */
#include "foundation/util.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/log.h"

namespace {

inline bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Host headers come from browsers; longer ones are cut before parsing.
constexpr size_t kMaxHostHeader = 511;

}  // namespace

// Three bytes become four characters of six bits each. Four input bytes give one full group and a
// tail of one byte, so two characters and "==" follow: 8 characters, and the result is 9 because
// the terminator is counted. A length of 0 gives an empty text and 1.
int base64Encode(const unsigned char* input, int length, char* output) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int out = 0;
  int i = 0;
  for (; i + 2 < length; i += 3) {
    const unsigned v = (input[i] << 16) | (input[i + 1] << 8) | input[i + 2];
    output[out++] = kAlphabet[(v >> 18) & 0x3f];
    output[out++] = kAlphabet[(v >> 12) & 0x3f];
    output[out++] = kAlphabet[(v >> 6) & 0x3f];
    output[out++] = kAlphabet[v & 0x3f];
  }
  if (i < length) {
    // The tail holds one or two bytes; with two, only the last character is padding.
    const bool two = i + 1 < length;
    const unsigned v = (input[i] << 16) | (two ? input[i + 1] << 8 : 0);
    output[out++] = kAlphabet[(v >> 18) & 0x3f];
    output[out++] = kAlphabet[(v >> 12) & 0x3f];
    output[out++] = two ? kAlphabet[(v >> 6) & 0x3f] : '=';
    output[out++] = '=';
  }
  output[out] = '\0';
  return out + 1;
}

const char* skipWhitespace(const char* text) {
  while (isLineSpace(*text)) ++text;
  return text;
}

void stripCRLF(char* text) {
  // After the cut at the LF, the CR is looked for in what is left: "ab\r\ncd" becomes "ab\r" and
  // then "ab".
  if (char* lf = std::strchr(text, '\n')) *lf = '\0';
  if (char* cr = std::strchr(text, '\r')) *cr = '\0';
}

int isBlankLine(const char* text) { return *skipWhitespace(text) == '\0' ? 1 : 0; }

const char* strFindNoCase(const char* text, const char* needle) {
  if (*text == '\0') return nullptr;
  const size_t n = std::strlen(needle);
  for (const char* p = text; *p != '\0'; ++p) {
    // An empty needle matches at once, at the first character of a text that is not empty.
    size_t k = 0;
    while (k < n && p[k] != '\0' && asciiLower(p[k]) == asciiLower(needle[k])) ++k;
    if (k == n) return p;
    if (p[k] == '\0') return nullptr;  // the rest of the text is shorter than needle
  }
  return nullptr;
}

char* decodeURI(MPool* pool, const char* uri) {
  if (uri == nullptr) {
    QX_LOG(ERROR, "lib_util: decodeURI: Null URI.");
    return nullptr;
  }
  if (pool == nullptr) {
    QX_LOG(ERROR, "lib_util: decodeURI: Null memory pool.");
    return nullptr;
  }
  const size_t length = std::strlen(uri);
  if (length == 0) {
    QX_LOG(ERROR, "lib_util: decodeURI: Zero length URI.");
    return nullptr;
  }
  QX_LOG(DEBUG, "lib_util: decodeURI: Decoding '%s'", uri);
  // Decoding never lengthens the text, as an escape turns three bytes into one, so the input
  // length plus the terminator is enough.
  char* decoded = static_cast<char*>(mpoolAlloc(pool, length + 1));
  if (decoded == nullptr) {
    QX_LOG(ERROR, "lib_util: decodeURI: Couldn't allocate memory for decoding.");
    return nullptr;
  }
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    if (uri[i] != '%') {
      // The run up to the next escape in one copy: most paths have none.
      const char* escape = static_cast<const char*>(std::memchr(uri + i, '%', length - i));
      const size_t run = escape != nullptr ? static_cast<size_t>(escape - (uri + i)) : length - i;
      std::memcpy(decoded + out, uri + i, run);
      out += run;
      // The loop's own ++i makes the last step, which leaves i on the next '%' or at the end.
      i += run - 1;
      continue;
    }
    // Two digits must follow the '%': in "a%2" only one byte is left after it, so the text is
    // refused rather than read past its end.
    if (length - i - 1 < 2) {
      QX_LOG(ERROR, "lib_util: decodeURI: Invalid escape sequence - ran off end of URI.");
      return nullptr;
    }
    const char hi = static_cast<char>(std::toupper(static_cast<unsigned char>(uri[i + 1])));
    const char lo = static_cast<char>(std::toupper(static_cast<unsigned char>(uri[i + 2])));
    if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo))) {
      QX_LOG(ERROR, "lib_util: decodeURI: Invalid escape sequence: '%%%c%c'", hi, lo);
      return nullptr;
    }
    // "%2F" gives 2 * 16 + 15 = 47, the code of "/". Both digits were checked above, so
    // hexDigitValue cannot return -1 here.
    decoded[out++] = static_cast<char>(hexDigitValue(hi) * 16 + hexDigitValue(lo));
    i += 2;
  }
  decoded[out] = '\0';
  QX_LOG(DEBUG, "lib_util: decodeURI: Decoded to '%s'", decoded);
  return decoded;
}

// With a header, the host and port come from it; without one, both defaults stand. The scheme
// decides the port only when the header has no colon, while an empty, zero or oversized port after
// a colon gives defaultPort.
int parseHostHeader(const char* hostHeader, const char* scheme, char* hostOut, int hostOutSize,
                    int* portOut, const char* defaultHost, int defaultPort) {
  if (scheme == nullptr || hostOut == nullptr || defaultHost == nullptr || portOut == nullptr) {
    QX_LOG(ERROR, "lib_util: parseHostHeader: Null pointer (%p, %p, %p, %p)", static_cast<const void*>(scheme),
           static_cast<void*>(hostOut), static_cast<const void*>(defaultHost), static_cast<void*>(portOut));
    return 0;
  }
  if (hostOutSize < 1) return 0;

  // The host is measured where it stands and copied once, into hostOut.
  const char* host = defaultHost;
  size_t hostLength = 0;
  bool measured = false;  // the default host is measured by strnlen below
  int port = defaultPort;
  if (hostHeader != nullptr) {
    const size_t length = strnlen(hostHeader, kMaxHostHeader);
    const char* end = hostHeader + length;
    const char* colon;
    if (hostHeader[0] == '[') {
      const char* close = static_cast<const char*>(std::memchr(hostHeader, ']', length));
      if (close == nullptr) {
        QX_LOG(ERROR, "lib_util: parseHostHeader: invalid IPv6 format |%.*s|", static_cast<int>(length), hostHeader);
        return 0;
      }
      // Searched from the "]" on, so the colons inside the address are not taken for the port's:
      // "[::1]:8080" gives host "::1" and port 8080.
      colon = static_cast<const char*>(std::memchr(close, ':', static_cast<size_t>(end - close)));
      host = hostHeader + 1;
      hostLength = static_cast<size_t>(close - host);
    } else {
      colon = static_cast<const char*>(std::memchr(hostHeader, ':', length));
      host = hostHeader;
      hostLength = colon != nullptr ? static_cast<size_t>(colon - hostHeader) : length;
    }
    measured = true;
    if (colon != nullptr) {
      // Leading digits only; a number too large for an int counts as no
      // port rather than wrapping into an arbitrary one.
      long long value = 0;
      // The loop stops once value passes INT_MAX, so the long long cannot overflow however many
      // digits follow. Reading also ends at `end`, where a long header was cut.
      for (const char* d = colon + 1; d < end && *d >= '0' && *d <= '9' && value <= INT_MAX; ++d)
        value = value * 10 + (*d - '0');
      port = (value > 0 && value <= INT_MAX) ? static_cast<int>(value) : defaultPort;
    } else {
      QX_LOG(DEBUG, "lib_util: parseHostHeader: Defaulting port for scheme '%s'", scheme);
      if (strcasecmp(scheme, "http") == 0) {
        port = 80;
      } else if (strcasecmp(scheme, "https") == 0) {
        port = 443;
      } else {
        QX_LOG(WARNING, "lib_util: parseHostHeader: Unrecognized scheme '%s'", scheme);
        port = 80;
      }
    }
  }
  // memmove: a caller may pass its host buffer as the default host, or as
  // the header, too.
  const size_t limit = static_cast<size_t>(hostOutSize) - 1;
  // A host longer than the buffer is cut to fit. The default host is read for at most `limit`
  // bytes.
  const size_t n = measured ? (hostLength < limit ? hostLength : limit) : strnlen(host, limit);
  std::memmove(hostOut, host, n);
  hostOut[n] = '\0';
  *portOut = port;
  QX_LOG(DEBUG, "lib_util: parseHostHeader: Host: '%s', port %d", hostOut, port);
  return 1;
}

int strReplaceCopy(char** field, const char* value) {
  if (value == nullptr) return 0;
  // Copied before the old text is freed, so value may point into *field itself.
  char* copy = strdup(value);
  if (copy == nullptr) return 0;
  std::free(*field);
  *field = copy;
  return 1;
}

// *out is written only when the whole text is valid.
int parseDigits64(const char* text, int64_t* out) {
  if (*text == '\0') return 0;
  int64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    const int digit = *p - '0';
    // Tests value * 10 + digit without computing it. With value 922337203685477580, the digit 7
    // still passes and gives INT64_MAX, while an 8 lowers the bound to 922337203685477579 and is
    // refused.
    if (value > (INT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  *out = value;
  return 1;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits are gathered as an unsigned magnitude and the sign is applied at the end, so the most
// negative 64-bit value needs no special case. Text without digits gives 0.
int textToInt(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // The bound is taken apart once, as strtol does, rather than divided for
  // each digit. 64 bits on every platform, as a long is on Linux: a long of
  // 32 bits would clamp where atoi's result wraps.
  const unsigned long long limit =
      negative ? 0ull - static_cast<unsigned long long>(LLONG_MIN) : static_cast<unsigned long long>(LLONG_MAX);
  const unsigned long long cutoff = limit / 10;
  // The last digit still allowed at the cutoff: 7 for positive numbers, 8 for negative ones.
  const unsigned long long cutDigit = limit % 10;
  unsigned long long magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned long long digit = static_cast<unsigned long long>(*p - '0');
    if (magnitude > cutoff || (magnitude == cutoff && digit > cutDigit)) {
      magnitude = limit;
      while (*p >= '0' && *p <= '9') ++p;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  const long long value = negative ? static_cast<long long>(0ull - magnitude) : static_cast<long long>(magnitude);
  // Only the low 32 bits survive: "4294967297" gives 1.
  return static_cast<int>(value);
}

// Leading commas are skipped with the blanks, so empty items never appear and an item has at least
// one character. The cursor stops at the comma after the item, which the next call skips: " a ,
// ,b" gives "a" and then "b".
const char* headerListNextToken(const char** cursor, size_t* length) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t' || *p == ',') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  const char* start = p;
  while (*p != '\0' && *p != ',') ++p;
  const char* end = p;
  while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
  *cursor = p;
  *length = static_cast<size_t>(end - start);
  return start;
}

int headerListHasToken(const char* tokens, const char* token) {
  const size_t tokenLength = std::strlen(token);
  size_t length = 0;
  for (const char* start; (start = headerListNextToken(&tokens, &length)) != nullptr;) {
    // Equal lengths are required first, so "close" does not match the item "closed".
    if (length == tokenLength && strncasecmp(start, token, tokenLength) == 0) return 1;
  }
  return 0;
}
