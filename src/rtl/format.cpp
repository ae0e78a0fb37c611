/*
 * Turns numbers into strings through the header's digit writers, and trims text fields.
 */
#include "rtl/format.h"

namespace fatscope {

std::string UIntToStr(uint64_t value) {
  // Twenty characters hold the largest uint64, 18446744073709551615.
  char buf[20];
  return std::string(buf, PutDecimal(buf, value));
}

std::string IntToStr(int64_t value) {
  if (value >= 0) return UIntToStr(static_cast<uint64_t>(value));
  // Negating in unsigned arithmetic keeps INT64_MIN working: it becomes 9223372036854775808.
  return "-" + UIntToStr(0 - static_cast<uint64_t>(value));
}

std::string IntToHex(uint64_t value, int minDigits) {
  char buf[16];
  return std::string(buf, PutHex(buf, value, minDigits));
}

std::string_view Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  return text.substr(b, e - b);
}

std::string_view TrimmedField(std::string_view field) {
  // Fields padded with NUL bytes are cut at the first one before trimming.
  const size_t nul = field.find('\0');
  return Trim(nul == std::string_view::npos ? field : field.substr(0, nul));
}

}  // namespace fatscope
