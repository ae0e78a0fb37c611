/*
 * Parses a typed answer into a signed 32-bit integer, returning -1 for any text it rejects.
 * Leading blanks and a sign are skipped, an optional prefix picks hexadecimal, then every
 * remaining character must be a digit of that base.
 */
#include "rtl/conversion.h"

namespace fatscope {

namespace {
// -1 marks a character that is not a hexadecimal digit, in either case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

int32_t AnswerToInt(std::string_view text) {
  constexpr int32_t kRejected = -1;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Blank text, or a sign with nothing after it, is rejected.
  if (i == text.size()) return kRejected;

  bool hex = false;
  if (text[i] == '$' || text[i] == 'x' || text[i] == 'X') {
    hex = true;
    ++i;
  } else if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // A prefix with no digits after it, such as "0x" or "$", is rejected.
  if (i == text.size()) return kRejected;

  if (hex) {
    uint32_t value = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
      const int d = HexValue(text[i]);
      if (d < 0) return kRejected;
      // Leading zeros are not counted, so "$000000001" is accepted while nine digits from the
      // first nonzero one are not.
      if (significant || d) ++significant;
      if (significant > 8) return kRejected;
      value = value << 4 | static_cast<uint32_t>(d);
    }
    // Negation wraps modulo 2^32, so "-$1" gives 0xFFFFFFFF, which reads as -1.
    const uint32_t result = negative ? 0u - value : value;
    return static_cast<int32_t>(result);
  }

  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return kRejected;
    value = value * 10 + (text[i] - '0');
    // Capping at 2^31 keeps the int64 from overflowing and still lets "-2147483648" through; a
    // positive 2147483648 fails the range check below.
    if (value > 2147483648LL) return kRejected;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return kRejected;
  return static_cast<int32_t>(value);
}

}  // namespace fatscope
