// An entry's name as the analyst's listings show it (-L, -D, --codepage):
// shared by the detailed listing, the JSON lines and the body file, so all
// three name an entry alike. Decoding only: no masking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "volume/code_page.h"
#include "volume/directory_entry.h"
#include "volume/layout.h"
#include "volume/long_name.h"

namespace fatscope {

constexpr size_t kEntryNameRoom =
    kLongNameTextMax > kShortNameTextMax ? kLongNameTextMax : kShortNameTextMax;

// The 11 name bytes of a short entry as they are to be read: a first byte
// 0x05 stands for 0xE5, and a deleted entry's lost first byte becomes
// `first` (recovered from its long-name slots) or "_".
inline void ShownShortNameBytes(uint8_t* name, const DirEntry& e, uint8_t first = 0) {
  using namespace layout::dir;
  std::memcpy(name, e.Raw() + kName, kNameSize);
  if (e.IsKanjiE5()) name[0] = kDeleted;
  if (e.IsDeleted()) name[0] = first ? first : '_';
}

// The name into `out` (kEntryNameRoom bytes), UTF-8: a volume label as one
// text; with `longNames`, the long name when its slots are sound, else the
// short name with its case flags; without, the short name as stored.
// Returns its length.
inline size_t PutEntryName(char* out, const DirEntry& e, bool longNames, CodePage page) {
  using namespace layout::dir;
  const uint8_t* raw = e.Raw();
  if (e.IsVolumeLabel()) return PutShortNameText(out, raw + kName, 0, page, true);
  size_t n = 0;
  uint8_t first = 0;  // a deleted name's first byte, when the checksum tells it
  if (longNames) {
    // The checksum only when slots stand before the entry: most entries
    // have none.
    n = e.IsDeleted()     ? PutDeletedLongName(out, e.Slots(), raw, first)
        : e.Slots().Count ? PutLongName(out, e.Slots(), e.Checksum())
                          : 0;
  }
  if (n != 0) return n;
  uint8_t name[kNameSize];
  ShownShortNameBytes(name, e, first);
  return PutShortNameText(out, name, longNames ? e.CaseFlags() : 0, page);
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
