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

#include "volume/le.h"
#include "volume/model/shown_name.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether the eight bytes of `v` are all in kPlainJson, in one word: no
// byte below 0x20 or from 0x80 up, no quote, no backslash.
inline bool PlainJsonWord(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  // Bit 7 of a byte is set where the byte is zero (exact for a word whose
  // bytes are below 0x80, which the first test makes sure of).
  const auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t below20 = (v - 0x20 * kOnes) & ~v & kHighs;
  return ((v & kHighs) | below20 | zero(v ^ ('"' * kOnes)) | zero(v ^ ('\\' * kOnes))) == 0;
}
inline bool PlainJson8(const uint8_t* p) { return PlainJsonWord(Load64(p)); }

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

// How many bytes past a text ShownTextIsJsonPlain may read: its owner
// keeps them readable (their values do not matter).
constexpr size_t kJsonPlainSlack = 15;

// A name in its shown form (volume/shown_name.h) holds no control byte,
// no backslash and no byte outside valid UTF-8, so PutJsonText copies it
// unchanged unless it holds a quote. Whether the `n` shown bytes at `s`
// hold none, a word at a time; reads up to kJsonPlainSlack bytes past
// them.
namespace detail {
// Whether a byte of `x` is zero: bit 7 set in each byte that is (and
// maybe in bytes above one that is), so the word is 0 when none is.
inline uint64_t ZeroBytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  return (x - kOnes) & ~x & kHighs;
}
constexpr uint64_t kQuotes = 0x2222222222222222u;
// Names up to this long are tested in two words without a loop.
constexpr size_t kShortTextMax = 16;
// For each length up to kShortTextMax, the bits of the two words' bytes
// that are past the text (set to 1 so that they hold no quote).
struct PastTextMasks {
  uint64_t Past[kShortTextMax + 1][2];
};
inline constexpr PastTextMasks kPastText = [] {
  PastTextMasks t{};
  for (size_t n = 0; n <= kShortTextMax; ++n)
    for (size_t w = 0; w < 2; ++w) {
      const size_t inWord = n > 8 * w ? (n - 8 * w < 8 ? n - 8 * w : 8) : 0;
      t.Past[n][w] = inWord == 8 ? 0 : ~uint64_t{0} << 8 * inWord;
    }
  return t;
}();
}  // namespace detail

[[gnu::always_inline]] inline bool ShownTextIsJsonPlain(const char* s, size_t n) {
  using namespace detail;
  const auto* u = reinterpret_cast<const uint8_t*>(s);
  if (n - 1 < kShortTextMax) [[likely]] {  // most names (1 to 16 bytes): no loop
    static_assert(kShortTextMax == 16 && kJsonPlainSlack >= 16 - 1);
#if defined(__SSE2__)
    // One compare of all 16 bytes, those past the text dropped from its mask.
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u)), _mm_set1_epi8('"'))));
    return (quotes & ((1u << n) - 1)) == 0;
#else
    const uint64_t* past = kPastText.Past[n];  // two words
    return (ZeroBytes((Load64(u) ^ kQuotes) | past[0]) |
            ZeroBytes((Load64(u + 8) ^ kQuotes) | past[1])) == 0;
#endif
  }
  if (n == 0) return true;
  uint64_t quotes = 0;
  size_t i = 0;
  for (; i + 8 < n; i += 8) quotes |= ZeroBytes(Load64(u + i) ^ kQuotes);
  // The last word's 1 to 8 bytes; those past the text count as no quote.
  quotes |= ZeroBytes((Load64(u + i) ^ kQuotes) | ~(~uint64_t{0} >> (64 - 8 * (n - i))));
  return quotes == 0;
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
