/*
 * Turns a numeric IPv4 or IPv6 address, bare or in brackets, into 16 bytes and returns 4, 6 or 0
 * for neither.
 */
#include "platform/address_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/win/winsock_ready.h"

int addressParseNumeric(const char* text, size_t length, unsigned char out[16]) {
  if (text == nullptr || out == nullptr) return 0;
  if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
    ++text;
    length -= 2;
  }
  char buffer[64];
  if (length == 0 || length >= sizeof buffer) return 0;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  // inet_pton stops at a null byte, so without this a valid prefix would pass.
  if (std::memchr(buffer, '\0', length) != nullptr) return 0;
  // A zone index names an interface, not an address of the list.
  if (std::memchr(buffer, '%', length) != nullptr) return 0;
  if (!winsockReady()) return 0;
  in_addr v4{};
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return 4;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buffer, &v6) == 1) {
    std::memcpy(out, &v6, 16);
    return 6;
  }
  return 0;
}
