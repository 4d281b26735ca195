// AddressList: numeric addresses and CIDR ranges of both families, written
// as one text ("127.0.0.1, ::1, 10.0.0.0/8 2001:db8::/32"), and the test of
// a connection's address against them. Read-only once parsed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct AddressRange {
  unsigned char address[16];  // IPv4 ranges IPv4-mapped, host bits cleared
  int prefixBits;             // of the 128-bit form: an IPv4 /8 is 104
};

struct AddressList {
  std::vector<AddressRange> ranges;
};

// Entries are separated by commas, blanks or both. An entry is an address
// ("192.0.2.7", "::1") or a range ("192.0.2.0/24", "2001:db8::/32"); bits
// beyond the prefix are ignored. 1 on success; 0 for a list with no entry or
// with one that is not an address or range, whose text goes to *bad (when
// given) and nothing is stored.
int addressListParse(std::string_view text, AddressList* out, std::string* bad);

// 1 when the numeric address (either family; an IPv4-mapped IPv6 address
// counts as IPv4) lies in one of the ranges; 0 otherwise and for text that is
// no numeric address.
int addressListContains(const AddressList& list, std::string_view address);
