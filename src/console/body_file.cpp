#include "console/body_file.h"

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "volume/exfat/exfat_walk.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/directory_walk.h"
#include "volume/fat/dos_stamp.h"
#include "volume/model/analyst_entry.h"
#include "volume/model/chain_cursor.h"

namespace fatscope {

namespace {

inline char* Put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// "00" to "99", so that a number costs one division per two digits (a row
// holds five numbers of up to ten digits).
struct DigitPairs {
  char Pair[100][2];
};
constexpr DigitPairs kPairs = [] {
  DigitPairs t{};
  for (int i = 0; i < 100; ++i) {
    t.Pair[i][0] = static_cast<char>('0' + i / 10);
    t.Pair[i][1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

inline char* PutNumber(char* p, uint64_t v) {
  char text[20];
  char* end = text + sizeof text;
  char* b = end;
  while (v >= 100) {
    b -= 2;
    std::memcpy(b, kPairs.Pair[v % 100], 2);
    v /= 100;
  }
  if (v >= 10) {
    b -= 2;
    std::memcpy(b, kPairs.Pair[v], 2);
  } else {
    *--b = static_cast<char>('0' + v);
  }
  const auto n = static_cast<size_t>(end - b);
  std::memcpy(p, b, n);
  return p + n;
}

// A stamp's seconds as text, kept for the last stamp asked for: entries
// written together mostly share their stamps, and mtime and crtime are
// often the same.
class StampSeconds {
 public:
  // `tenMs`: the 10 ms units past the two-second stamp (0-199) of exFAT's
  // stamps and of FAT's creation, of which whole seconds count.
  char* Put(char* p, uint16_t date, uint16_t time, uint8_t tenMs = 0) {
    const uint64_t key = uint64_t{tenMs} << 32 | static_cast<uint32_t>(date) << 16 | time;
    if (!known_ || key != key_) {
      // Never negative: 1980 and after.
      const int64_t s = DosStampSeconds(date, time) + tenMs / 100;
      size_ = static_cast<size_t>(PutNumber(text_, static_cast<uint64_t>(s)) - text_);
      key_ = key;
      known_ = true;
    }
    std::memcpy(p, text_, size_);
    return p + size_;
  }

 private:
  bool known_ = false;
  uint64_t key_ = 0;
  size_t size_ = 0;
  char text_[24];
};

// fls numbers the root 2 and every 32-byte slot of the data region from
// 3 on, in the order stored (SlotInode); a volume label in the root is 3.
// A label's name is its 11 characters, blanks kept, as fls writes it.
constexpr size_t kLabelCharacters = kLabelNameBytes;

template <size_t N>
constexpr size_t Len(const char (&)[N]) {
  return N - 1;
}
constexpr size_t kUInt64Digits = 20;
constexpr size_t kModeBytes = 13;  // "r/rrwxrwxrwx|"
// The row but its path, its name and its line end, each field at its
// widest: the layout Visit writes, part for part (the inode, the size and
// the three stamps' seconds as 64-bit numbers).
constexpr size_t kRowFixedMax =
    Len("0|") + kLabelCharacters + Len(" (Volume Label Entry)") + Len(" (deleted)") + Len("|") +
    kUInt64Digits + Len("|") + kModeBytes + Len("0|0|") + kUInt64Digits + Len("|") + kUInt64Digits +
    Len("|") + kUInt64Digits + Len("|0|") + kUInt64Digits;

// mactime decodes "%XX" in every field. So that it shows a name in the
// form the listings show it (and keeps a row whose name held CR or LF,
// which it would drop once decoded), each "%" that begins such a sequence
// is written "%25": a byte may become 5/3 of its size.
constexpr size_t kBodyNameRoom = kShownNameRoom * 5 / 3 + 1;
size_t PutForMactime(char* out, const char* in, size_t n) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    out[o++] = in[i];
    if (in[i] == '%' && i + 2 < n && detail::IsHexDigit(in[i + 1]) &&
        detail::IsHexDigit(in[i + 2])) {
      out[o++] = '2';
      out[o++] = '5';
    }
  }
  return o;
}

template <bool kWithDeleted, bool kLongNames>
class BodyRows {
 public:
  static constexpr bool kWantsSlots = kLongNames;
  static constexpr bool kEntersDeleted = kWithDeleted;

  BodyRows(const TVolumeInfo& vi, const ListingOptions& options)
      : vi_(vi),
        page_(options.Page.value_or(CodePage::k437)),
        dataStart_(SlotsStart(vi)),
        con_(Con()),
        mask_(con_.MasksControlBytes()) {}

  template <class Entry>
  bool Shows(const Entry& e) const {
    if (e.IsDot()) return false;
    return kWithDeleted || !e.IsDeleted();
  }

  template <class Entry>
  void Visit(const Entry& e, VisitKind visit) {
    constexpr bool kExFat = std::is_same_v<Entry, ExFatEntry>;
    entry_.Decode(e, visit, path_.InDeleted(), kLongNames, page_);
    size_t n = PutForMactime(name_, entry_.NameData(), entry_.NameSize());
    if (mask_) n = Console::MaskUtf8Controls(name_, n);
    const char* const name = name_;
    const bool deleted = entry_.Deleted();
    const bool label = entry_.Kind() == EntryKind::Label;
    const bool directory = entry_.IsDirectory();

    const size_t room = kRowFixedMax + path_.Text().size() + n + platform::kLineEnd.size();
    const bool inPlace = room <= Console::kCapacity;
    if (!inPlace) longLine_.resize(room);
    char* const out = inPlace ? con_.Reserve(room) : longLine_.data();
    char* p = Put(out, "0|");
    p = Put(p, path_.Text());
    p = Put(p, std::string_view(name, n));
    if (label) {
      size_t characters = 0;  // UTF-8 lead bytes
      for (size_t i = 0; i < n; ++i) characters += (static_cast<uint8_t>(name[i]) & 0xC0) != 0x80;
      // fls pads a FAT label to its 11 bytes, not an exFAT one.
      if constexpr (!kExFat)
        for (; characters < kLabelCharacters; ++characters) *p++ = ' ';
      p = Put(p, " (Volume Label Entry)");
    }
    if (deleted) p = Put(p, " (deleted)");
    *p++ = '|';
    const EntryLocation at = e.Location();
    p = PutNumber(p, SlotInode(at.SourceOffset, dataStart_));
    // The mode as fls gives it for FAT: read-only clears the r bits, hidden
    // the w bits.
    const uint8_t a = e.Attributes();
    char mode[13] = {'r', '/', 'r', 'r', 'w', 'x', 'r', 'w', 'x', 'r', 'w', 'x', '|'};
    if (directory) mode[0] = mode[2] = 'd';
    if (kExFat && label) std::memcpy(mode + 3, "--x--x--x", 9);  // as fls gives it
    for (size_t i = 3; i < 12; i += 3) {
      if (IsReadOnlyAttribute(a)) mode[i] = '-';
      if (IsHiddenAttribute(a)) mode[i + 1] = '-';
    }
    *p++ = '|';
    std::memcpy(p, mode, sizeof mode);
    p += sizeof mode;
    p = Put(p, "0|0|");
    p = PutNumber(p, directory ? DirectoryBytes(e) : e.Size());
    *p++ = '|';
    if constexpr (kExFat) {
      p = access_.Put(p, e.Access().Date, e.Access().Time);  // with its time there
    } else {
      p = access_.Put(p, e.AccessDate(), 0);
    }
    *p++ = '|';
    const DosStamp w = e.Write();
    const DosStamp c = e.Creation();
    if constexpr (kExFat) {
      // With the seconds of the 10 ms fields; exFAT keeps no change time either.
      p = write_.Put(p, w.Date, w.Time, e.WriteTenths());
      p = Put(p, "|0|");
      p = creation_.Put(p, c.Date, c.Time, e.CreationTenths());
    } else {
      p = write_.Put(p, w.Date, w.Time);
      p = Put(p, "|0|");  // FAT keeps no change time
      // The creation's fine byte (10 ms units, 0-199) adds its whole second.
      const uint8_t tenMs = e.CreationTenths();
      p = c.Date == w.Date && c.Time == w.Time && tenMs < 100
              ? write_.Put(p, w.Date, w.Time)
              : creation_.Put(p, c.Date, c.Time, tenMs);
    }
    p = Put(p, platform::kLineEnd);
    const auto size = static_cast<size_t>(p - out);
    if (inPlace) {
      con_.Commit(size);
    } else {
      Console::CheckFits(size, room);
      con_.Write(std::string_view(out, size));
    }

    if (visit == VisitKind::Enter) {
      path_.Enter(entry_.Name(), '/', deleted);
    }
  }

  void Leave() { path_.Leave(); }

 private:
  // A directory's size as fls gives it: its clusters' bytes, the chain
  // followed as the file system reads it (a loop counts as many links as
  // the table has entries); a deleted directory's chain is gone, so one cluster. Each
  // chain is counted once: entries that name it again (<LOOP> entries,
  // cross-links) take the count kept.
  // exFAT's directories have their length.
  uint64_t DirectoryBytes(const ExFatEntry& e) { return e.Size(); }
  uint64_t DirectoryBytes(const DirEntry& e) {
    if (e.IsDeleted()) return vi_.BytesPerCluster;
    const uint32_t first = e.FirstCluster();
    auto [at, added] = chainClusters_.try_emplace(first, 0);
    if (added) {
      const ChainSpan span = MeasureChain<FileSystemRule>(vi_, first, UINT64_MAX);
      at->second = span.End == ChainEndKind::Loop ? vi_.FAT.Entries() : span.Clusters;
    }
    return at->second * vi_.BytesPerCluster;
  }

  const TVolumeInfo& vi_;
  const CodePage page_;
  const uint64_t dataStart_;
  Console& con_;
  const bool mask_;
  EntryPath path_{"/"};  // of the open directory, ending in "/"
  std::string longLine_;
  StampSeconds access_, write_, creation_;
  AnalystEntry entry_;
  std::unordered_map<uint32_t, uint64_t> chainClusters_;  // first cluster: links
  char name_[kBodyNameRoom];
};

template <bool kWithDeleted, bool kLongNames>
void Walk(const TVolumeInfo& vi, DirectoryExtent root, const ListingOptions& options) {
  BodyRows<kWithDeleted, kLongNames> rows(vi, options);
  WalkVolume(vi, root, rows);
}

}  // namespace

void WriteBodyFile(TVolumeInfo vi, DirectoryExtent root, const ListingOptions& options) {
  WithListingFlags(options, [&](auto deleted, auto longNames) {
    Walk<decltype(deleted)::value, decltype(longNames)::value>(vi, root, options);
  });
}

}  // namespace fatscope
