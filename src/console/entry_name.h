// An entry's name as the analyst's listings show it (-L, -D, --codepage):
// shared by the detailed listing, the JSON lines and the body file, so all
// three name an entry alike, in one reversible form. No masking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console/json_text.h"
#include "volume/code_page.h"
#include "volume/directory_entry.h"
#include "volume/layout.h"
#include "volume/long_name.h"

namespace fatscope {

constexpr size_t kEntryNameRoom =
    kLongNameTextMax > kShortNameTextMax ? kLongNameTextMax : kShortNameTextMax;

// The reversible form in which the analyst's listings show a name, so that
// two names stored apart never show alike, and a path splits back into its
// names: each byte that would merge or break a name becomes "%XX", XX its
// value in upper-case hex. They are the controls 0x00-0x1F and 0x7F, the
// path separators "/" and "\", the body file's "|", every byte that is not
// part of valid UTF-8 (a lone surrogate of a long name, ED A0 80 for
// U+D800, so U+FFFD stays itself), a "." stored inside a short name's base
// or extension (not the one joining them), and a "%" followed by two hex
// digits, which would read as an escape. Each byte gives at most 3.
constexpr size_t kShownBytesPerByte = 3;
constexpr size_t kShownNameRoom = kShownBytesPerByte * kEntryNameRoom;
// A short name shows at most its 11 bytes and the joining dot: 3 bytes for
// each (a code-page character or an escape).
static_assert(kShownBytesPerByte * (layout::dir::kNameSize + 1) <= kShortNameTextMax);

namespace detail {
inline bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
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

// The 11 name bytes at `name11` in their shown form (kShortNameTextMax
// bytes at `out`): base and extension each without the blanks that pad
// it on the right, nothing else trimmed or cut, joined by "." when the
// extension is not empty; decoded from `page`, the NT case flags applied.
// As a volume label the 11 bytes are one text, without its padding.
inline size_t PutShownShortName(char* out, const uint8_t* name11, uint8_t caseFlags, CodePage page,
                                bool label = false) {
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

// The 11 name bytes of a short entry as they are to be read: a first byte
// 0x05 stands for 0xE5, and a deleted entry's lost first byte becomes
// `first` (recovered from its long-name slots) or "_".
inline void ShownShortNameBytes(uint8_t* name, const DirEntry& e, uint8_t first = 0) {
  using namespace layout::dir;
  std::memcpy(name, e.Raw() + kName, kNameSize);
  if (e.IsKanjiE5()) name[0] = kDeleted;
  if (e.IsDeleted()) name[0] = first ? first : '_';
}

// The long name in its shown form (kShownNameRoom bytes at `out`), or 0
// when its slots hold no sound set; `first` is set to a deleted entry's
// recovered first byte, 0 when there is none.
inline size_t PutShownLongName(char* out, const DirEntry& e, uint8_t& first) {
  char decoded[kLongNameTextMax];
  first = 0;
  const size_t n = e.IsDeleted()     ? PutDeletedLongName(decoded, e.Slots(), e.Raw(), first)
                   : e.Slots().Count ? PutLongName(decoded, e.Slots(), e.Checksum())
                                     : 0;
  return PutShownText(out, decoded, n, false);
}

// The name into `out` (kShownNameRoom bytes) in its shown form: a volume
// label as one text; with `longNames`, the long name when its slots are
// sound, else the short name with its case flags; without, the short name
// as stored. Returns its length.
inline size_t PutEntryName(char* out, const DirEntry& e, bool longNames, CodePage page) {
  using namespace layout::dir;
  const uint8_t* raw = e.Raw();
  if (e.IsVolumeLabel()) return PutShownShortName(out, raw + kName, 0, page, true);
  uint8_t first = 0;  // a deleted name's first byte, when the checksum tells it
  if (longNames) {
    const size_t n = PutShownLongName(out, e, first);
    if (n != 0) return n;
  }
  uint8_t name[kNameSize];
  ShownShortNameBytes(name, e, first);
  return PutShownShortName(out, name, longNames ? e.CaseFlags() : 0, page);
}

// The path of the directory being listed, as the analyst's listings build
// it from the names they show: each directory entered adds its name and a
// separator. A deleted directory marks everything listed inside it.
class EntryPath {
 public:
  explicit EntryPath(std::string root) : text_(std::move(root)) {}
  const std::string& Text() const { return text_; }
  // The directory being listed is deleted, or lies in one.
  bool InDeleted() const { return deletedLevels_ > 0; }
  void Enter(std::string_view name, char separator, bool deleted) {
    text_.append(name);
    text_ += separator;
    parts_.push_back({static_cast<uint32_t>(name.size() + 1), deleted});
    deletedLevels_ += deleted;
  }
  void Leave() {
    text_.resize(text_.size() - parts_.back().Bytes);
    deletedLevels_ -= parts_.back().Deleted;
    parts_.pop_back();
  }

 private:
  struct Part {
    uint32_t Bytes;  // added to the text
    bool Deleted;
  };
  std::string text_;
  std::vector<Part> parts_;
  size_t deletedLevels_ = 0;
};

}  // namespace fatscope
