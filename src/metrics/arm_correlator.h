// ARM correlators as header text: upper-case hexadecimal, two digits a byte.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest correlator and the longest text read back.
inline constexpr int kArmCorrelatorMax = 512;
inline constexpr int kArmCorrelatorTextMax = 2 * kArmCorrelatorMax;

// Writes length bytes as text into out (2 * length + 1 bytes at least).
// 0 (ERROR logged) for a length over kArmCorrelatorMax or a short buffer.
int armStringifyCorrelator(const uint8_t* bytes, int length, char* out, size_t outSize);
// Reads hexadecimal text (either case) into bytes (kArmCorrelatorMax room).
// The number of bytes, or -1 (ERROR logged) for an odd length, a text over
// kArmCorrelatorTextMax characters or a character that is not a digit.
int armDeStringifyCorrelator(const char* text, uint8_t* bytes);
