#include "console/detailed_listing.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console/directory_listing.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "rtl/locale.h"
#include "volume/exfat/exfat_walk.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/directory_walk.h"
#include "volume/fat/dos_stamp.h"
#include "volume/fat/long_name.h"
#include "volume/model/analyst_entry.h"

namespace fatscope {

char* PutStoredStamp(char* out, DosStamp s) {
  const DosStampFields f = DecodeDosStamp(s.Date, s.Time);
  PutTwoDigits(out, f.Year / 100);  // 1980-2107
  PutTwoDigits(out + 2, f.Year % 100);
  const unsigned fields[] = {f.Month, f.Day, f.Hour, f.Minute, f.Second};  // each below 100
  static constexpr char kBefore[] = {'-', '-', ' ', ':', ':'};
  for (size_t i = 0; i < 5; ++i) {
    out[4 + 3 * i] = kBefore[i];
    PutTwoDigits(out + 5 + 3 * i, fields[i]);
  }
  out[19] = ' ';
  return out + kStampBytes;
}

namespace {

constexpr size_t kAttributeBytes = kAttributeLetterCount;

// Bytes a line takes before its path at most: the stamp, size (32 bits) or
// mark, attributes and first cluster with their blanks, or the default
// columns ("dd/mm/yyyy  hh:nn", two blanks, the size column of ten, two
// blanks); then the deleted mark.
constexpr size_t kUInt32Digits = 10;
constexpr size_t kUInt64Digits = 20;  // exFAT's sizes
constexpr size_t kMarkMax = sizeof "<LOOP>" - 1;
constexpr size_t kSizeColumn =
    kSizeColumnBytes;  // a size text fits it (one of 64 bits too), and every mark
static_assert(sizeof "<LOOP>" - 1 <= kSizeColumn);
constexpr size_t kDetailsMax = kStampBytes + (kUInt64Digits > kMarkMax ? kUInt64Digits : kMarkMax) +
                               1 + kAttributeBytes + 1 + kUInt32Digits + 1;
constexpr size_t kColumnsMax = kDateTextBytes + 2 + kSizeColumn + 2;
constexpr size_t kFieldsMax = (kDetailsMax > kColumnsMax ? kDetailsMax : kColumnsMax) + 1;

// PutStoredStamp with the texts of recent dates kept, a slot for each of
// kSlots days in turn: the entries of a directory share a few days (in no
// order), and the clock's three fields are put in each time.
class StoredStampMemo {
 public:
  char* Put(char* out, DosStamp s) {
    Slot& slot = slots_[s.Date % kSlots];
    const uint32_t key = kKnown | s.Date;
    if (slot.Key != key) {
      PutStoredStamp(slot.Text, s);
      slot.Key = key;
    }
    std::memcpy(out, slot.Text, kStampBytes);  // the date, the separators, the blank
    const DosStampFields f = DecodeDosStamp(s.Date, s.Time);
    PutTwoDigits(out + kClockAt, f.Hour);  // 5, 6 and 5 bits (seconds up to 62)
    PutTwoDigits(out + kClockAt + 3, f.Minute);
    PutTwoDigits(out + kClockAt + 6, f.Second);
    return out + kStampBytes;
  }

 private:
  static constexpr size_t kClockAt = sizeof "yyyy-mm-dd " - 1;
  static constexpr size_t kSlots = 64;
  static constexpr uint32_t kKnown = 1u << 16;  // above every date word
  struct Slot {
    uint32_t Key = 0;
    char Text[kStampBytes];
  };
  Slot slots_[kSlots];
};

// -l (kDetails) or the default columns, and -D, as template arguments:
// the line's layout is tested once a run, not once an entry.
template <bool kWithDeleted, bool kDetails>
class DetailedLines {
 public:
  static constexpr bool kWantsSlots = true;
  static constexpr bool kEntersDeleted = kWithDeleted;

  explicit DetailedLines(const ListingOptions& options)
      : options_(options),
        page_(options.Page.value_or(CodePage::k437)),
        separator_(kDetails ? platform::kPathSeparator : '\\'),
        separators_(LocaleSeparators()),
        con_(Con()),
        mask_(con_.MasksControlBytes()),
        path_(std::string(1, separator_)) {}

  template <class Entry>
  bool Shows(const Entry& e) const {
    if (e.IsDot()) return false;
    return kWithDeleted || !e.IsDeleted();
  }

  // A file's line is written in the walk's loop (most entries are
  // files); every other visit calls out.
  template <class Entry>
  [[gnu::always_inline]] void Visit(const Entry& e, VisitKind visit) {
    if (visit == VisitKind::File) return Line(e, VisitKind::File);
    VisitOther(e, visit);
  }

  void Leave() { path_.Leave(); }

 private:
  template <class Entry>
  [[gnu::noinline]] void VisitOther(const Entry& e, VisitKind visit) {
    Line(e, visit);
    if (visit == VisitKind::Enter) {
      path_.Enter(entry_.Name(), separator_, entry_.Deleted());
    }
  }

  template <class Entry>
  [[gnu::always_inline]] void Line(const Entry& e, VisitKind visit) {
    entry_.Decode(e, visit, path_.InDeleted(), options_.LongNames, page_);
    if (mask_) entry_.SetNameSize(Console::MaskUtf8Controls(entry_.NameData(), entry_.NameSize()));
    const size_t nameSize = entry_.NameSize();
    const bool deleted = entry_.Deleted();
    static constexpr const char* kMarks[] = {nullptr, "<DIR>", "<VOL>", "<LOOP>"};
    const char* mark = kMarks[static_cast<size_t>(entry_.Kind())];
    // The path and the name are copied in steps, which write past them.
    const size_t room =
        kFieldsMax + path_.Text().size() + nameSize + kCopyStep + platform::kLineEnd.size();
    char* const out = room <= Console::kCapacity ? con_.Reserve(room) : LongLine(room);
    char* p = out;
    if constexpr (kDetails) {
      p = stamps_.Put(p, e.Write());
      if (!HasStamps(e))
        std::memset(p - kStampBytes, ' ', kStampBytes - 1);  // blank, not 1980-00-00
      if (mark) {
        p = Put(p, mark);
      } else {
        p += PutDecimal(p, e.Size());
      }
      *p++ = ' ';
      p = PutAttributeLetters(p, e.Attributes());
      *p++ = ' ';
      p += PutDecimal(p, e.FirstCluster());
      *p++ = ' ';
    } else {
      const DosStamp s = e.Write();
      const size_t stamp = dates_.Put(p, s.Date, s.Time, separators_.Date, separators_.Time);
      if (!HasStamps(e)) std::memset(p, ' ', stamp);
      p += stamp;
      *p++ = ' ';
      *p++ = ' ';
      if (mark) {
        const size_t n = std::strlen(mark);
        std::memset(p, ' ', kSizeColumn - n);
        std::memcpy(p + kSizeColumn - n, mark, n);
      } else {
        PutSizeColumn(p, e.Size(), separators_.Decimal);
      }
      p += kSizeColumn;
      *p++ = ' ';
      *p++ = ' ';
    }
    if (deleted) *p++ = '*';
    p = entry_.CopyNameTo(path_.CopyTextTo(p));
    p += platform::kLineEnd.copy(p, platform::kLineEnd.size());
    const auto n = static_cast<size_t>(p - out);
    if (out == line_.data()) {
      Console::CheckFits(n, room);
      con_.Write(std::string_view(out, n));
    } else {
      con_.Commit(n);
    }
  }

  static char* Put(char* out, const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
  }

  // A line longer than the console's buffer (a path of some 64 KiB) is
  // built apart.
  [[gnu::noinline]] char* LongLine(size_t room) {
    line_.resize(room);
    return line_.data();
  }

  const ListingOptions options_;
  const CodePage page_;
  const char separator_;
  const platform::Separators& separators_;
  DateTextMemo dates_;
  StoredStampMemo stamps_;
  Console& con_;
  const bool mask_;
  EntryPath path_;
  std::string line_;
  AnalystEntry entry_;
};

template <bool kWithDeleted>
void Walk(const TVolumeInfo& vi, DirectoryExtent root, const ListingOptions& options) {
  if (options.Details) {
    DetailedLines<kWithDeleted, true> lines(options);
    WalkVolume(vi, root, lines);
  } else {
    DetailedLines<kWithDeleted, false> lines(options);
    WalkVolume(vi, root, lines);
  }
}

}  // namespace

void ListDirectoryDetailed(TVolumeInfo vi, DirectoryExtent root, const ListingOptions& options) {
  platform::SetStdoutUtf8();
  if (options.Deleted) {
    Walk<true>(vi, root, options);
  } else {
    Walk<false>(vi, root, options);
  }
}

}  // namespace fatscope
