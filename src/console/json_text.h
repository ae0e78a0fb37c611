// JSON string text, written in place. Bytes that are valid UTF-8 are kept;
// each byte that is not becomes \udcXX (XX its value, 80 to FF: the
// "surrogateescape" form of Python, reversible, and never the escape of a
// valid name, since UTF-8 can't hold U+DC80-U+DCFF). Quotes, backslashes
// and control bytes are escaped as JSON wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "volume/shown_name.h"

namespace fatscope {

// At most this many bytes per input byte, quotes aside.
constexpr size_t kJsonBytesPerByte = 6;

namespace detail {
// The bytes a JSON string holds as they are: printable ASCII but the quote
// and the backslash; one look-up per byte of a name.
struct ByteSet {
  bool Byte[256];
};
inline constexpr ByteSet kPlainJson = [] {
  ByteSet set{};
  for (int b = 0x20; b < 0x80; ++b) set.Byte[b] = b != '"' && b != '\\';
  return set;
}();

// Whether the eight bytes at `p` are all in kPlainJson, in one word: no
// byte below 0x20 or from 0x80 up, no quote, no backslash.
inline bool PlainJson8(const uint8_t* p) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  // Bit 7 of a byte is set where the byte is zero (exact for a word whose
  // bytes are below 0x80, which the first test makes sure of).
  const auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t below20 = (v - 0x20 * kOnes) & ~v & kHighs;
  return ((v & kHighs) | below20 | zero(v ^ ('"' * kOnes)) | zero(v ^ ('\\' * kOnes))) == 0;
}

}  // namespace detail

// The text of `n` bytes at `s` without quotes; needs kJsonBytesPerByte * n
// bytes at `out`. Returns the count written.
inline size_t PutJsonText(char* out, const char* s, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* u = reinterpret_cast<const uint8_t*>(s);
  char* o = out;
  for (size_t i = 0; i < n;) {
    if (i + 8 <= n && detail::PlainJson8(u + i)) {  // most names: eight bytes at a time
      std::memcpy(o, u + i, 8);
      o += 8;
      i += 8;
      continue;
    }
    const uint8_t b = u[i];
    if (detail::kPlainJson.Byte[b]) {
      *o++ = static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '"' || b == '\\') {
      *o++ = '\\';
      *o++ = static_cast<char>(b);
      ++i;
      continue;
    }
    if (b < 0x20) {
      std::memcpy(o, "\\u00", 4);
      o[4] = kHex[b >> 4];
      o[5] = kHex[b & 0xF];
      o += 6;
      ++i;
      continue;
    }
    const size_t len = detail::Utf8SequenceAt(u + i, n - i);
    if (len == 0) {
      std::memcpy(o, "\\udc", 4);
      o[4] = kHex[b >> 4];
      o[5] = kHex[b & 0xF];
      o += 6;
      ++i;
      continue;
    }
    std::memcpy(o, s + i, len);
    o += len;
    i += len;
  }
  return static_cast<size_t>(o - out);
}

// `text` quoted, appended to `out`.
inline void AppendJsonString(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + 2 + kJsonBytesPerByte * text.size());
  char* p = out.data() + at;
  *p++ = '"';
  p += PutJsonText(p, text.data(), text.size());
  *p++ = '"';
  out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace fatscope
