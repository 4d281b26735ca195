// parseHostHeader with the output buffer sized by the input. The first line
// is "SIZE FLAGS": SIZE is hostOutSize (values below 1 included), FLAGS picks
// the scheme (bits 0-1), a null header (bit 2) and the output buffer as the
// default host too (bit 3). The rest, up to a NUL, is the header. The buffer
// is allocated at exactly hostOutSize bytes, so AddressSanitizer sees any
// write past it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/util.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  if (lf == std::string_view::npos || lf > 16) return 0;
  int hostOutSize = 0;
  unsigned flags = 0;
  if (std::sscanf(std::string(input.substr(0, lf)).c_str(), "%d %u", &hostOutSize, &flags) != 2) return 0;
  if (hostOutSize < -2 || hostOutSize > 2048) return 0;
  static const char* const kSchemes[] = {"http", "https", "HTTPS", "ftp"};
  const char* scheme = kSchemes[flags & 3];
  const bool nullHeader = (flags & 4) != 0;
  const bool outIsDefault = (flags & 8) != 0;
  const std::string_view rest = input.substr(lf + 1);
  const std::string header(rest.substr(0, rest.find('\0')));

  const size_t capacity = hostOutSize > 0 ? static_cast<size_t>(hostOutSize) : 1;
  std::unique_ptr<char[]> hostOut(new char[capacity]);
  const char* kDefaultHost = "default.host.example";
  std::strncpy(hostOut.get(), kDefaultHost, capacity - 1);
  hostOut[capacity - 1] = '\0';
  const std::string defaultHost = outIsDefault ? std::string(hostOut.get()) : kDefaultHost;
  int port = -12345;
  const int ok = parseHostHeader(nullHeader ? nullptr : header.c_str(), scheme, hostOut.get(), hostOutSize, &port,
                                 outIsDefault ? hostOut.get() : kDefaultHost, 8080);
  if (hostOutSize < 1) {
    FUZZ_CHECK(!ok);
    return 0;
  }
  if (!ok) {
    // Refused only for an unclosed "[" within the 511 characters looked at.
    FUZZ_CHECK(!nullHeader && header[0] == '[' && header.substr(0, 511).find(']') == std::string::npos);
    return 0;
  }
  const size_t length = std::strlen(hostOut.get());
  FUZZ_CHECK(length < static_cast<size_t>(hostOutSize));
  FUZZ_CHECK(port > 0);
  if (nullHeader) {
    FUZZ_CHECK(port == 8080);
    FUZZ_CHECK(defaultHost.compare(0, length, hostOut.get()) == 0);
  }
  return 0;
}
