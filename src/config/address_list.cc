/*
 * Turns a text of addresses and CIDR ranges into an AddressList, and tests one address against it.
 * Both families are brought to one 16-byte form, so a single comparison serves them. Parsing ends
 * in clearHostBits, and inRange compares only the bits under the prefix.
 */
#include "config/address_list.h"

#include <cstring>

#include "platform/address_text.h"

namespace {

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void clearHostBits(unsigned char address[16], int prefixBits) {
  for (int bit = prefixBits; bit < 128; ++bit) address[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
}

bool inRange(const AddressRange& range, const unsigned char address[16]) {
  const int whole = range.prefixBits / 8;
  if (std::memcmp(range.address, address, static_cast<size_t>(whole)) != 0) return false;
  const int rest = range.prefixBits % 8;
  // Also keeps a 128-bit prefix from reading address[16], one past the end.
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFFu << (8 - rest));
  return (range.address[whole] & mask) == (address[whole] & mask);
}

// A prefix length of 1 to 3 digits and no more than `most`; -1 otherwise.
int prefixLength(std::string_view digits, int most) {
  if (digits.empty() || digits.size() > 3) return -1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= most ? n : -1;
}

bool parseEntry(std::string_view entry, AddressRange* out) {
  const size_t slash = entry.find('/');
  const std::string_view address = entry.substr(0, slash);
  const int family = addressParseNumeric(address.data(), address.size(), out->address);
  if (family == 0) return false;
  const int most = family == 4 ? 32 : 128;
  int bits = most;
  if (slash != std::string_view::npos) {
    bits = prefixLength(entry.substr(slash + 1), most);
    if (bits < 0) return false;
  }
  // An IPv4 address fills the last 4 of the 16 bytes, so its prefix grows by 96: /8 becomes 104.
  out->prefixBits = family == 4 ? 96 + bits : bits;
  clearHostBits(out->address, out->prefixBits);
  return true;
}

}  // namespace

int addressListParse(std::string_view text, AddressList* out, std::string* bad) {
  AddressList parsed;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    // Only separators were left, as after a trailing comma.
    if (end == i) break;
    const std::string_view entry = text.substr(i, end - i);
    AddressRange range{};
    if (!parseEntry(entry, &range)) {
      if (bad != nullptr) *bad = std::string(entry);
      return 0;
    }
    parsed.ranges.push_back(range);
    i = end;
  }
  if (parsed.ranges.empty()) {
    if (bad != nullptr) *bad = std::string(text);
    return 0;
  }
  // Stored only once every entry has parsed, so a failure leaves *out as it was.
  if (out != nullptr) *out = std::move(parsed);
  return 1;
}

int addressListContains(const AddressList& list, std::string_view address) {
  unsigned char numeric[16];
  if (addressParseNumeric(address.data(), address.size(), numeric) == 0) return 0;
  for (const AddressRange& range : list.ranges)
    if (inRange(range, numeric)) return 1;
  return 0;
}
