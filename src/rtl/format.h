// Number formatting without printf: decimal and upper-case hexadecimal.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace fatscope {

// "00" to "99": the two digits of every number below 100, so a field of a
// stamp costs one look-up instead of two divisions.
struct TwoDigitTable {
  char Digits[100][2];
};
inline constexpr TwoDigitTable kTwoDigits = [] {
  TwoDigitTable t{};
  for (int i = 0; i < 100; ++i) {
    t.Digits[i][0] = static_cast<char>('0' + i / 10);
    t.Digits[i][1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes the two digits of `value` (below 100) at `out`.
inline void PutTwoDigits(char* out, unsigned value) {
  std::memcpy(out, kTwoDigits.Digits[value], 2);  // one 16-bit load and store
}

// Writes the decimal digits of `value` at `out`; returns the count written
// (at most 20).
inline size_t PutDecimal(char* out, uint64_t value) {
  // Most numbers of a line (attributes, sizes of empty files, counts) have
  // one or two digits.
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return 1;
  }
  if (value < 100) {
    PutTwoDigits(out, static_cast<unsigned>(value));
    return 2;
  }
  // The digits counted by comparisons, then written two at a time from
  // the last: one division per pair.
  size_t n = 3;
  for (uint64_t bound = 1000; n < 20 && value >= bound; bound *= 10) ++n;
  char* p = out + n;
  while (value >= 100) {
    const uint64_t rest = value / 100;
    p -= 2;
    PutTwoDigits(p, static_cast<unsigned>(value - rest * 100));
    value = rest;
  }
  if (value >= 10)
    PutTwoDigits(p - 2, static_cast<unsigned>(value));
  else
    p[-1] = static_cast<char>('0' + value);
  return n;
}

// Writes `value` as upper-case hexadecimal, zero-filled to at least
// `minDigits` digits and never cut; returns the count written (at most 16).
inline size_t PutHex(char* out, uint64_t value, int minDigits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char tmp[16];
  size_t n = 0;
  do {
    tmp[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value);
  while (n < static_cast<size_t>(minDigits) && n < sizeof tmp) tmp[n++] = '0';
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

std::string UIntToStr(uint64_t value);
std::string IntToStr(int64_t value);
std::string IntToHex(uint64_t value, int minDigits);

// Removes every character of code 32 or less from both ends.
std::string_view Trim(std::string_view text);

// Text up to the first NUL byte, trimmed.
std::string_view TrimmedField(std::string_view field);

}  // namespace fatscope
