// Numeric IPv4 and IPv6 addresses read from text, for address lists that are
// matched against a connection's own address. No name is ever resolved.
#pragma once

#include <cstddef>

// Reads `length` bytes of `text` as one numeric address: dotted IPv4
// ("192.0.2.1") or IPv6 ("2001:db8::1", also in brackets). IPv4 addresses are
// stored IPv4-mapped ("::ffff:192.0.2.1"), so that both families compare in
// one 16-byte form. Answers 4 or 6 for the family written, 0 for anything
// else (a name, a zone index, stray characters).
int addressParseNumeric(const char* text, size_t length, unsigned char out[16]);
