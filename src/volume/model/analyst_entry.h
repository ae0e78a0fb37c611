// An entry as the analyst's listings show it (-L, -D, -l, --codepage,
// --json, --body): its names, its kind and whether it is deleted, decoded
// here once, so the detailed listing, the JSON lines and the body file
// print the same facts and derive none. Names are in their reversible
// shown form (volume/shown_name.h); a terminal's masking is the printer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "volume/exfat/exfat_entry.h"
#include "volume/fat/code_page.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/directory_walk.h"
#include "volume/fat/long_name.h"
#include "volume/layout.h"
#include "volume/model/shown_name.h"

namespace fatscope {

// What an analyst's line calls the entry.
enum class EntryKind : uint8_t {
  File,
  Directory,
  Label,  // a volume label (attribute 0x08 without 0x10)
  Loop,   // a directory not entered (VisitKind::Loop)
};

// The six attribute letters in their order, each for its bit.
struct AttributeLetter {
  uint8_t Bit;
  char Letter;
};
constexpr AttributeLetter kAttributeLetters[] = {
    {layout::dir::kReadOnly, 'R'},    {layout::dir::kHidden, 'H'},    {layout::dir::kSystem, 'S'},
    {layout::dir::kVolumeLabel, 'V'}, {layout::dir::kDirectory, 'D'}, {layout::dir::kArchive, 'A'}};
constexpr size_t kAttributeLetterCount = sizeof kAttributeLetters / sizeof kAttributeLetters[0];

// The attribute bits that fls's mode shows.
constexpr bool IsReadOnlyAttribute(uint8_t attributes) {
  return (attributes & layout::dir::kReadOnly) != 0;
}
constexpr bool IsHiddenAttribute(uint8_t attributes) {
  return (attributes & layout::dir::kHidden) != 0;
}
// A volume label's name: its 11 bytes.
constexpr size_t kLabelNameBytes = layout::dir::kNameSize;

// fls's numbers: the root is 2 and every 32-byte slot of the data region
// is one more from 3 on, in the order stored; on FAT12 and FAT16 the data
// region begins with the root region.
constexpr uint64_t kFirstSlotInode = 3;
inline uint64_t SlotsStart(const TVolumeInfo& vi) {
  return HasRootRegion(vi.Kind) ? RootRegionPosition(vi) : ClusterPosition(vi, 2);
}
// The number of the slot at source byte `at`, counted from `slotsStart`.
constexpr uint64_t SlotInode(uint64_t at, uint64_t slotsStart) {
  return kFirstSlotInode + (at - slotsStart) / layout::dir::kEntrySize;
}

// The letters of the six bits' 64 values, one look-up a line.
struct AttributeLetterTable {
  char Of[64][kAttributeLetterCount];
};
inline constexpr AttributeLetterTable kAttributeLetterTexts = [] {
  AttributeLetterTable t{};
  for (unsigned a = 0; a < 64; ++a) {
    for (size_t i = 0; i < kAttributeLetterCount; ++i)
      t.Of[a][i] = a & kAttributeLetters[i].Bit ? kAttributeLetters[i].Letter : '-';
  }
  return t;
}();
static_assert(kAttributeLetterCount == 6 &&
              (layout::dir::kReadOnly | layout::dir::kHidden | layout::dir::kSystem |
               layout::dir::kVolumeLabel | layout::dir::kDirectory | layout::dir::kArchive) ==
                  0x3F);

// The letters of the bits set in `attributes`, "-" for each bit clear:
// kAttributeLetterCount bytes at `out`; returns their end.
inline char* PutAttributeLetters(char* out, uint8_t attributes) {
  std::memcpy(out, kAttributeLetterTexts.Of[attributes & 0x3F], kAttributeLetterCount);
  return out + kAttributeLetterCount;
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

// A line's pieces are copied in whole steps of this many bytes: a copy
// reads up to kCopyStep bytes past its text's end, from slack that the
// text's owner keeps, and writes as many past it, into room that the
// writer reserved (the next piece or the line's end overwrites them).
constexpr size_t kCopyStep = 16;

// Copies the `n` bytes at `in`, which are followed by kCopyStep readable
// bytes, to `out` in whole steps; returns where they end there. The first
// step is taken whatever `n` (most names and paths fit it): no test
// before it.
[[gnu::always_inline]] inline char* CopyInSteps(char* out, const char* in, size_t n) {
  std::memcpy(out, in, kCopyStep);
  for (size_t i = kCopyStep; i < n; i += kCopyStep) std::memcpy(out + i, in + i, kCopyStep);
  return out + n;
}

// One entry decoded. The names are UTF-8 in buffers of its own, valid
// until the next Decode.
class AnalystEntry {
 public:
  // Decodes `e`, handed on as `visit`, in a directory that is itself
  // deleted or lies in one when `inDeleted`. The name shown: a volume
  // label as one text; with `longNames`, the long name when its slots are
  // sound, else the short name with its case flags; without, the short
  // name as stored. With `wantShort`, also the short name as stored
  // (ShortName) and the long name apart (LongName).
  [[gnu::always_inline]] void Decode(const DirEntry& e, VisitKind visit, bool inDeleted,
                                     bool longNames, CodePage page, bool wantShort = false) {
    kind_ = KindOf(e.Attributes(), visit);
    deleted_ = e.IsDeleted() || inDeleted;
    // Most entries show their 11 bytes as stored: no long name to look
    // for, no case flags that count, plain bytes (which a deleted or
    // 0x05 first byte is not). The name as stored is then the one shown.
    size_t n;
    if (kind_ != EntryKind::Label && (!longNames || (e.Slots().Count == 0 && e.CaseFlags() == 0)) &&
        PutPlainStoredName(short_, StoredName(e), n)) [[likely]] {
      longSize_ = 0;
      shortSize_ = n;
      return Show(short_, n);
    }
    DecodeNames(e, longNames, page, wantShort);
  }
  // An exFAT set: its name is always long, and it has no short one.
  void Decode(const ExFatEntry& e, VisitKind visit, bool inDeleted, bool /*longNames*/,
              CodePage /*page*/, bool /*wantShort*/ = false) {
    kind_ = e.IsVolumeLabel()          ? EntryKind::Label
            : visit == VisitKind::Loop ? EntryKind::Loop
            : e.IsDirectory()          ? EntryKind::Directory
                                       : EntryKind::File;
    deleted_ = e.IsDeleted() || inDeleted;
    shortSize_ = 0;
    longSize_ = PutShownText(long_, e.NameText(), e.NameSize(), false);
    Show(long_, longSize_);
  }

  EntryKind Kind() const { return kind_; }
  bool IsDirectory() const { return kind_ == EntryKind::Directory || kind_ == EntryKind::Loop; }
  // The entry is deleted, or lies in a deleted directory.
  bool Deleted() const { return deleted_; }
  // The name shown, in a buffer of kShownNameRoom bytes at most that a
  // printer may rewrite in place (masking shortens, never lengthens).
  char* NameData() { return shown_; }
  size_t NameSize() const { return shownSize_; }
  void SetNameSize(size_t n) { shownSize_ = n; }
  std::string_view Name() const { return {shown_, shownSize_}; }
  // CopyInSteps of the name shown.
  char* CopyNameTo(char* out) const { return CopyInSteps(out, shown_, shownSize_); }
  // With wantShort: the short name as stored, and the long name (empty
  // when there is none).
  std::string_view ShortName() const { return {short_, shortSize_}; }
  std::string_view LongName() const { return {long_, longSize_}; }

 private:
  void Show(char* text, size_t n) {
    shown_ = text;
    shownSize_ = n;
  }

  // The kind from the label (0x08) and directory (0x10) bits, then the
  // visit: a directory not entered is a loop.
  static EntryKind KindOf(uint8_t attributes, VisitKind visit) {
    static_assert(layout::dir::kVolumeLabel == 0x08 && layout::dir::kDirectory == 0x10);
    static constexpr EntryKind kByBits[] = {EntryKind::File, EntryKind::Label, EntryKind::Directory,
                                            EntryKind::Directory};
    const EntryKind kind = kByBits[attributes >> 3 & 3];
    return visit == VisitKind::Loop && kind != EntryKind::Label ? EntryKind::Loop : kind;
  }

  // Decode's names for every entry but the most common: a label, a long
  // name, case flags, a first byte changed, bytes decoded or escaped.
  [[gnu::noinline]] void DecodeNames(const DirEntry& e, bool longNames, CodePage page,
                                     bool wantShort) {
    using namespace layout::dir;
    const uint8_t* raw = e.Raw();
    longSize_ = shortSize_ = 0;
    if (kind_ == EntryKind::Label) {
      shortSize_ = PutShownShortName(short_, raw + kName, 0, page, true);
      Show(short_, shortSize_);
      return;
    }
    uint8_t first = 0;  // a deleted name's first byte, when the checksum tells it
    // Only an entry with slots before it, or a deleted one, can have a long
    // name: most have none.
    if (longNames && (e.Slots().Count || e.IsDeleted())) {
      longSize_ = PutShownLongName(long_, e, first);
      if (longSize_ && !wantShort) return Show(long_, longSize_);
    }
    uint8_t name[kNameSize];
    ShownShortNameBytes(name, e, first);
    shortSize_ = PutShownShortName(short_, name, 0, page);
    if (longSize_) return Show(long_, longSize_);
    if (longNames && e.CaseFlags() != 0) {
      shownShortSize_ = PutShownShortName(shownShort_, name, e.CaseFlags(), page);
      return Show(shownShort_, shownShortSize_);
    }
    Show(short_, shortSize_);
  }

  EntryKind kind_ = EntryKind::File;
  bool deleted_ = false;
  char* shown_ = short_;
  size_t shownSize_ = 0;
  size_t longSize_ = 0, shortSize_ = 0, shownShortSize_ = 0;
  // Each with the slack of CopyNameTo.
  char long_[kShownNameRoom + kCopyStep];
  char short_[kShortNameTextMax + kCopyStep];
  char shownShort_[kShortNameTextMax + kCopyStep];
};

// The path of the directory being listed, as the analyst's listings build
// it from the names they show: each directory entered adds its name and a
// separator. A deleted directory marks everything listed inside it.
class EntryPath {
 public:
  explicit EntryPath(std::string_view root) { SetSize(0, root); }
  std::string_view Text() const { return {text_.data(), size_}; }
  // CopyInSteps of the text.
  char* CopyTextTo(char* out) const { return CopyInSteps(out, text_.data(), size_); }
  // The directory being listed is deleted, or lies in one.
  bool InDeleted() const { return deletedLevels_ > 0; }
  void Enter(std::string_view name, char separator, bool deleted) {
    SetSize(size_, name, separator);
    parts_.push_back({static_cast<uint32_t>(name.size() + 1), deleted});
    deletedLevels_ += deleted;
  }
  void Leave() {
    SetSize(size_ - parts_.back().Bytes);
    deletedLevels_ -= parts_.back().Deleted;
    parts_.pop_back();
  }

 private:
  struct Part {
    uint32_t Bytes;  // added to the text
    bool Deleted;
  };
  // The text cut to `size` bytes, `name` and `separator` (when not NUL)
  // appended, then the slack of CopyTextTo.
  void SetSize(size_t size, std::string_view name = {}, char separator = '\0') {
    text_.resize(size);
    text_.append(name);
    if (separator) text_ += separator;
    size_ = text_.size();
    text_.append(kCopyStep, '\0');
  }
  std::string text_;  // the path, then kCopyStep NUL bytes
  size_t size_ = 0;
  std::vector<Part> parts_;
  size_t deletedLevels_ = 0;
};

}  // namespace fatscope
