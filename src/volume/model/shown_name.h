// A name in the reversible form that the analyst's listings show it in
// (-L, -D, -l, --json, --body): two names stored apart never show alike,
// and a path splits back into its names. Decoding and escaping only; a
// terminal's masking is the console's.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "volume/fat/code_page.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/long_name.h"
#include "volume/layout.h"
#include "volume/le.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fatscope {

// Room for any one name the decoder writes, before its shown form.
constexpr size_t kEntryNameRoom =
    kLongNameTextMax > kShortNameTextMax ? kLongNameTextMax : kShortNameTextMax;

// Each byte that would merge or break a name becomes "%XX", XX its value
// in upper-case hex. They are the controls 0x00-0x1F and 0x7F, the path
// separators "/" and "\", the body file's "|", every byte that is not part
// of valid UTF-8 (a lone surrogate of a long name, ED A0 80 for U+D800, so
// U+FFFD stays itself), a "." stored inside a short name's base or
// extension (not the one joining them), and a "%" followed by two hex
// digits, which would read as an escape. Each byte gives at most 3.
constexpr size_t kShownBytesPerByte = 3;
constexpr size_t kShownNameRoom = kShownBytesPerByte * kEntryNameRoom;
// A short name shows at most its 11 bytes and the joining dot: 3 bytes for
// each (a code-page character or an escape).
static_assert(kShownBytesPerByte * (layout::dir::kNameSize + 1) <= kShortNameTextMax);

namespace detail {
// The bytes a short name shows as stored in every code page: printable
// ASCII but those PutShownText escapes there ("/", "\\", "|", a stored
// "." and "%", which may begin an escape's look-alike). A name of these
// alone takes the fast path of PutShownShortName.
struct ShortNameByteSet {
  bool Byte[256];
};
inline constexpr ShortNameByteSet kPlainShortName = [] {
  ShortNameByteSet set{};
  for (int b = 0x20; b < 0x7F; ++b)
    set.Byte[b] = b != '/' && b != '\\' && b != '|' && b != '.' && b != '%';
  return set;
}();

// How many of the eight bytes in `bytes` (little-endian: the first lowest)
// are left without the blanks that pad them on the right.
inline size_t UnpaddedBytes(uint64_t bytes) {
  const uint64_t kept = bytes ^ 0x2020202020202020u;  // a blank byte becomes 0
  // Up to and with the highest byte kept; 0 when none is.
  return static_cast<size_t>(64 - std::countl_zero(kept) + 7) / 8;
}
// The base's eight bytes, and the extension's three with five blanks above.
inline uint64_t BaseBytes(const uint8_t* name11) { return Load64(name11); }
inline uint64_t ExtensionBytes(const uint8_t* name11) {
  static_assert(layout::dir::kBaseSize == 8 && layout::dir::kNameSize == 11);
  return Load32(name11 + 7) >> 8 | 0x2020202020000000u;
}

// Lower case for the capitals among the `n` plain bytes at `text`.
inline void LowerPlainShortPart(char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + 0x20);
}

inline bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Length of the valid UTF-8 sequence at `s` (at most `n` bytes), or 0.
inline size_t Utf8SequenceAt(const uint8_t* s, size_t n) {
  const uint8_t b = s[0];
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if ((s[i] & 0xC0) != 0x80) return 0;
  return len;
}
}  // namespace detail

// The shown form of the `n` decoded bytes at `in` into `out`
// (kShownBytesPerByte * n bytes); `dots`: a stored "." is escaped too.
// Returns its length.
inline size_t PutShownText(char* out, const char* in, size_t n, bool dots) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* u = reinterpret_cast<const uint8_t*>(in);
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    const uint8_t b = u[i];
    size_t keep = 1;
    if (b < 0x80) {
      const bool escape =
          b < 0x20 || b == 0x7F || b == '/' || b == '\\' || b == '|' || (dots && b == '.') ||
          (b == '%' && i + 2 < n && detail::IsHexDigit(in[i + 1]) && detail::IsHexDigit(in[i + 2]));
      keep = escape ? 0 : 1;
    } else {
      keep = detail::Utf8SequenceAt(u + i, n - i);
    }
    if (keep == 0) {
      out[o] = '%';
      out[o + 1] = kHex[b >> 4];
      out[o + 2] = kHex[b & 0xF];
      o += 3;
      ++i;
      continue;
    }
    std::memcpy(out + o, in + i, keep);
    o += keep;
    i += keep;
  }
  return o;
}

namespace detail {
// PutShownShortName for a name of plain bytes alone (kPlainShortName), the
// most common: each byte shows as itself, one for one, with no decoding
// and no escape, only the padding dropped. Returns false, having written
// nothing of worth, when a byte is not plain.
[[gnu::always_inline]] inline bool PutPlainShortName(char* out, const uint8_t* name11,
                                                     uint8_t caseFlags, size_t& size) {
  using namespace layout::dir;
  bool plain = true;  // every byte, branch-free: most names are plain
  for (size_t i = 0; i < kNameSize; ++i) plain &= kPlainShortName.Byte[name11[i]];
  if (!plain) return false;
  // Whole parts are copied (`out` holds far more than 12 bytes), their
  // length set after.
  static_assert(kNameSize + 1 <= kShortNameTextMax);
  std::memcpy(out, name11, kBaseSize);
  size_t n = UnpaddedBytes(BaseBytes(name11));
  if (caseFlags & kLowerBase) LowerPlainShortPart(out, n);
  const size_t extEnd = kBaseSize + UnpaddedBytes(ExtensionBytes(name11));
  if (extEnd > kBaseSize) {
    out[n] = '.';
    std::memcpy(out + n + 1, name11 + kBaseSize, kNameSize - kBaseSize);
    if (caseFlags & kLowerExtension) LowerPlainShortPart(out + n + 1, extEnd - kBaseSize);
    n += 1 + extEnd - kBaseSize;
  }
  size = n;
  return true;
}

}  // namespace detail

// The 11 name bytes of a directory entry as stored, at the start of its
// 32: kReadable bytes may be read from there at once.
class StoredName {
 public:
  static constexpr size_t kReadable = 16;
  static_assert(layout::dir::kName + kReadable <= layout::dir::kEntrySize);
  explicit StoredName(const DirEntry& e) : bytes_(e.Raw() + layout::dir::kName) {}
  const uint8_t* Bytes() const { return bytes_; }

 private:
  const uint8_t* bytes_;
};

// PutShownShortName of a stored name without case flags, when its bytes
// are plain (detail::kPlainShortName): the name written at `out` (as
// PutPlainShortName writes it) and its size set; false otherwise.
[[gnu::always_inline]] inline bool PutPlainStoredName(char* out, StoredName name, size_t& size) {
  using namespace layout::dir;
#if defined(__SSE2__)
  // All 16 bytes tested at once, the 11 of the name kept from the masks.
  constexpr unsigned kNameBits = (1u << kNameSize) - 1, kBaseBits = (1u << kBaseSize) - 1;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name.Bytes()));
  // 0x20-0x7E; as signed bytes, those from 0x80 up are below 0x20.
  const __m128i printable =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
  // The escaped ones: "." and "/" (0x2E, 0x2F) differ in bit 0 alone, "\"
  // and "|" (0x5C, 0x7C) in bit 5 alone; then "%".
  static_assert('.' == 0x2E && '/' == 0x2F && '\\' == 0x5C && '|' == 0x7C && '%' == 0x25);
  const __m128i escaped = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x01)), _mm_set1_epi8(0x2F)),
                   _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x7C))),
      _mm_cmpeq_epi8(v, _mm_set1_epi8(0x25)));
  const auto plain = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(escaped, printable)));
  if ((plain & kNameBits) != kNameBits) return false;
  const auto blanks =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
  // Each part up to and with its last byte that is not a blank (padding).
  const unsigned kept = ~blanks & kNameBits;
  const size_t base = static_cast<size_t>(std::bit_width(kept & kBaseBits));
  const size_t extension = static_cast<size_t>(std::bit_width(kept >> kBaseSize));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);  // the base's 8 bytes
  size = base;
  if (extension) {
    out[base] = '.';
    std::memcpy(out + base + 1, name.Bytes() + kBaseSize, kNameSize - kBaseSize);
    size = base + 1 + extension;
  }
  return true;
#else
  return detail::PutPlainShortName(out, name.Bytes(), 0, size);
#endif
}

namespace detail {
// PutShownShortName for every other name, and for a label; apart, so that
// the plain path stays small enough to inline.
[[gnu::noinline]] inline size_t PutDecodedShortName(char* out, const uint8_t* name11,
                                                    uint8_t caseFlags, CodePage page, bool label) {
  using namespace layout::dir;
  const auto padded = [&](size_t begin, size_t end) {
    while (end > begin && name11[end - 1] == ' ') --end;
    return end;
  };
  char decoded[kShortNameTextMax];
  if (label) {
    const size_t n = PutShortNameBytes(decoded, name11, padded(0, kNameSize), false, page);
    return PutShownText(out, decoded, n, false);
  }
  size_t n = PutShortNameBytes(decoded, name11, padded(0, kBaseSize), caseFlags & kLowerBase, page);
  n = PutShownText(out, decoded, n, true);
  const size_t extEnd = padded(kBaseSize, kNameSize);
  if (extEnd > kBaseSize) {
    out[n++] = '.';
    const size_t e = PutShortNameBytes(decoded, name11 + kBaseSize, extEnd - kBaseSize,
                                       caseFlags & kLowerExtension, page);
    n += PutShownText(out + n, decoded, e, true);
  }
  return n;
}
}  // namespace detail

// The 11 name bytes at `name11` in their shown form (kShortNameTextMax
// bytes at `out`): base and extension each without the blanks that pad
// it on the right, nothing else trimmed or cut, joined by "." when the
// extension is not empty; decoded from `page`, the NT case flags applied.
// As a volume label the 11 bytes are one text, without its padding.
inline size_t PutShownShortName(char* out, const uint8_t* name11, uint8_t caseFlags, CodePage page,
                                bool label = false) {
  size_t n;
  if (!label && detail::PutPlainShortName(out, name11, caseFlags, n)) return n;
  return detail::PutDecodedShortName(out, name11, caseFlags, page, label);
}

// The long name in its shown form (kShownNameRoom bytes at `out`), or 0
// when its slots hold no sound set; `first` is set to a deleted entry's
// recovered first byte, 0 when there is none.
inline size_t PutShownLongName(char* out, const DirEntry& e, uint8_t& first) {
  // The checksum only when slots stand before the entry: most entries have
  // none.
  char decoded[kLongNameTextMax];
  first = 0;
  const size_t n = e.IsDeleted()     ? PutDeletedLongName(decoded, e.Slots(), e.Raw(), first)
                   : e.Slots().Count ? PutLongName(decoded, e.Slots(), e.Checksum())
                                     : 0;
  return PutShownText(out, decoded, n, false);
}

}  // namespace fatscope
