/*
 * Converts correlators between raw bytes and hexadecimal text, each direction checking its lengths
 * before it writes to the caller's buffer. Neither function keeps state, and what the first writes
 * the second reads back to the same bytes.
 */
#include "metrics/arm_correlator.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/util.h"

int armStringifyCorrelator(const uint8_t* bytes, int length, char* out, size_t outSize) {
  if (length < 0 || length > kArmCorrelatorMax) {
    QX_LOG(ERROR, "qx_arm: _stringifyCorrelator: %d: %s: %d", 10, "Correlator length > ARM_CORR_MAX_LENGTH: ", length);
    return 0;
  }
  // Two digits a byte and the terminator: 3 bytes need an outSize of at least 7.
  if (bytes == nullptr || out == nullptr || outSize < 2 * static_cast<size_t>(length) + 1) return 0;
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * length] = '\0';
  return 1;
}

int armDeStringifyCorrelator(const char* text, uint8_t* bytes) {
  if (text == nullptr || bytes == nullptr) return -1;
  // Browser input: never measured past what could be a correlator.
  const size_t length = strnlen(text, kArmCorrelatorTextMax + 1);
  // strnlen stops at 1025, so that value stands for any longer text, in the logged length too.
  if (length > kArmCorrelatorTextMax) {
    QX_LOG(ERROR, "qx_arm: _deStringifyCorrelator: %d: %d: %s", 20, static_cast<int>(length),
           "Incoming Correlator too large");
    return -1;
  }
  if (length % 2 != 0) {
    QX_LOG(ERROR, "qx_arm: _deStringifyCorrelator: %d: %d: Odd length correlator", 21, static_cast<int>(length));
    return -1;
  }
  for (size_t i = 0; i < length; i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      QX_LOG(ERROR, "qx_arm: _deStringifyCorrelator: %d: %d: Correlator is not hexadecimal", 22,
             static_cast<int>(i));
      return -1;
    }
    // "4F" gives 4 << 4 | 15 = 79. When a later pair is refused, the bytes already stored stay in
    // the buffer.
    bytes[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return static_cast<int>(length / 2);
}
