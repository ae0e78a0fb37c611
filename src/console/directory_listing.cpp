#include "console/directory_listing.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "console/detailed_listing.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "rtl/locale.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/directory_walk.h"
#include "volume/fat/dos_stamp.h"

namespace fatscope {

namespace {

// The entry's fields and marks, unqualified in the entry loop.

constexpr size_t kSizeColumn = kSizeColumnBytes;

// The size text in a unit, for sizes above 1024 bytes (see
// PutSizeTextBefore).
[[gnu::noinline]] char* UnitSizeTextBefore(char* end, uint64_t size, char decimal) {
  static constexpr struct {
    uint64_t Unit;
    char Name[3];
  } kUnits[] = {{1073741824, "GB"}, {1048576, "MB"}, {1024, "KB"}};
  for (const auto& u : kUnits) {
    if (size > u.Unit) {
      // Hundredths, rounded half up; the unit is a power of two, so this
      // is exact. Whole units and the remainder apart, so no size overflows.
      const uint64_t hundredths = size / u.Unit * 100 + (size % u.Unit * 100 + u.Unit / 2) / u.Unit;
      *--end = u.Name[1];
      *--end = u.Name[0];
      *--end = ' ';
      *--end = static_cast<char>('0' + hundredths % 10);
      *--end = static_cast<char>('0' + hundredths / 10 % 10);
      *--end = decimal;
      return PutDecimalBefore(end, hundredths / 100);
    }
  }
  return end;  // not reached: size is above 1024
}

// PutSizeTextBefore calling the unit's text of this file, whose register
// use the compiler knows here: the listing's loop keeps more in registers
// (an instruction an entry).
inline char* SizeTextBefore(char* end, uint64_t size, char decimal) {
  if (size > 1024) return UnitSizeTextBefore(end, size, decimal);
  end -= 3;
  std::memcpy(end, "   ", 3);
  return PutDecimalBefore(end, size);
}

// Pieces of a line are copied in whole steps of this many bytes, which may
// run up to kStep - 1 bytes past the piece's end; later pieces overwrite
// the excess, and the line gets that much room past its end.
constexpr size_t kStep = 16;
static_assert(kShortNameBufferBytes <= kStep, "a short name is put within one step");

// A text whose buffer has at least kStep readable bytes from its start and
// kStep - 1 past its end, so it can be copied in whole steps. Only the
// owner of such a buffer (PathText) makes one.
class PaddedText {
 public:
  size_t Size() const { return size_; }
  // Copies the text to `out`, writing up to kStep - 1 bytes past its end;
  // returns where the text ends there.
  char* CopyTo(char* out) const {
    std::memcpy(out, data_, kStep);
    for (size_t i = kStep; i < size_; i += kStep) std::memcpy(out + i, data_ + i, kStep);
    return out + size_;
  }

 private:
  PaddedText(const char* data, size_t size) : data_(data), size_(size) {}
  friend class PathText;
  const char* data_;
  size_t size_;
};

// The path prefix of the directory being listed, kept padded.
class PathText {
 public:
  PathText() { Truncate(0); }
  PaddedText Text() const { return {text_.data(), size_}; }
  size_t Size() const { return size_; }
  void Assign(std::string_view text) {
    text_.assign(text);
    Pad();
  }
  // Appends a directory name and "\".
  void Push(std::string_view name) {
    text_.resize(size_);
    text_.append(name);
    text_.push_back('\\');
    Pad();
  }
  void Truncate(size_t size) {
    text_.resize(size);
    Pad();
  }

 private:
  void Pad() {
    size_ = text_.size();
    text_.append(kStep, '\0');
  }
  std::string text_;
  size_t size_ = 0;
};

// An entry's short name (see PutEntryName) in a buffer of one step, which
// it never fills: the name's padding.
class EntryName {
 public:
  explicit EntryName(const DirEntry& entry) : size_(entry.PutName(text_)) {}
  void MaskControlBytes() { size_ = Console::MaskControlBytes(text_, size_); }
  std::string_view View() const { return {text_, size_}; }
  // As PaddedText::CopyTo; the name always fits one step.
  char* CopyTo(char* out) const {
    std::memcpy(out, text_, kStep);
    return out + size_;
  }

 private:
  char text_[kStep];
  size_t size_;
};

// Columns of a listing line, in bytes from its start: the stamp, two
// blanks, the size column (right-aligned), two blanks, the path.
namespace column {
constexpr size_t kStampEnd = 17;  // "dd/mm/yyyy  hh:nn", as PutDateText writes it
constexpr size_t kSizeEnd = kStampEnd + 2 + kSizeColumn;
constexpr size_t kPath = kSizeEnd + 2;
}  // namespace column

// What an entry shown without a size puts between its stamp and its path:
// the blanks, the mark right-aligned in the size column, the blanks after
// it; then padding for the one-step copy (which the path overwrites).
class MarkColumn {
 public:
  static constexpr size_t kWidth = column::kPath - column::kStampEnd;
  static_assert(kWidth <= kStep, "one step holds the column");
  template <size_t N>
  constexpr explicit MarkColumn(const char (&mark)[N]) : text_() {
    static_assert(N - 1 <= kSizeColumn, "the mark fits the size column");
    constexpr size_t begin = column::kSizeEnd - column::kStampEnd - (N - 1);
    for (size_t i = 0; i < kWidth; ++i) text_[i] = ' ';
    for (size_t i = 0; i + 1 < N; ++i) text_[begin + i] = mark[i];
  }
  // Writes the column from the stamp's end.
  void CopyTo(char* stampEnd) const { std::memcpy(stampEnd, text_, kStep); }

 private:
  char text_[kStep];
};

constexpr MarkColumn kDirMark("<DIR>");
constexpr MarkColumn kLoopMark("<LOOP>");

// The listing's lines: the consumer of the walk that the report prints.
class ListingLines {
 public:
  static constexpr bool kWantsSlots = false;
  static constexpr bool kEntersDeleted = false;

  explicit ListingLines(const std::string& prefix)
      : separators_(LocaleSeparators()), con_(Con()), mask_(con_.MasksControlBytes()) {
    path_.Assign(prefix);
  }

  bool Shows(const DirEntry& e) const { return !e.IsDeletedDotOrE5(); }

  void Visit(const DirEntry& e, VisitKind visit) {
    EntryName name(e);
    if (mask_) name.MaskControlBytes();
    const DosStamp stamp = e.Write();
    const PaddedText prefix = path_.Text();
    switch (visit) {
      case VisitKind::File:
        PrintLine(stamp.Date, stamp.Time, nullptr, e.Size(), prefix, name);
        return;
      case VisitKind::Directory:
        PrintLine(stamp.Date, stamp.Time, &kDirMark, 0, prefix, name);
        return;
      case VisitKind::Loop:
        PrintLine(stamp.Date, stamp.Time, &kLoopMark, 0, prefix, name);
        return;
      case VisitKind::Enter:
        PrintLine(stamp.Date, stamp.Time, &kDirMark, 0, prefix, name);
        parts_.push_back(static_cast<uint16_t>(name.View().size() + 1));
        path_.Push(name.View());
        return;
    }
  }

  void Leave() {
    path_.Truncate(path_.Size() - parts_.back());
    parts_.pop_back();
  }

 private:
  // "dd/mm/yyyy  hh:nn", two blanks, the size column right-aligned in its
  // ten (`mark`, or the size text of `size` when there is no mark), two
  // blanks, path prefix, name, line end. Needs LineRoom() bytes at `out`;
  // returns the line's length.
  size_t PutLine(char* out, uint16_t date, uint16_t time, const MarkColumn* mark, uint32_t size,
                 PaddedText prefix, const EntryName& name) const {
    dates_.Put(out, date, time, separators_.Date, separators_.Time);
    if (mark) {
      mark->CopyTo(out + column::kStampEnd);
    } else {
      std::memset(out + column::kStampEnd, ' ', kStep);  // as wide as a mark column
      // A 32-bit size gives at most 7 characters: within the column.
      SizeTextBefore(out + column::kSizeEnd, size, separators_.Decimal);
    }
    char* end = name.CopyTo(prefix.CopyTo(out + column::kPath));
    end += platform::kLineEnd.copy(end, platform::kLineEnd.size());
    return static_cast<size_t>(end - out);
  }

  static size_t LineRoom(PaddedText prefix) {
    return column::kPath + prefix.Size() + kShortNameMax + platform::kLineEnd.size() + kStep;
  }

  // Straight into the console's buffer; only a line longer than that buffer
  // (a path of some 64 KiB) is built apart.
  void PrintLine(uint16_t date, uint16_t time, const MarkColumn* mark, uint32_t size,
                 PaddedText prefix, const EntryName& name) {
    const size_t room = LineRoom(prefix);
    if (room <= Console::kCapacity) {
      char* out = con_.Reserve(room);
      con_.Commit(PutLine(out, date, time, mark, size, prefix, name));
    } else {
      PrintLongLine(date, time, mark, size, prefix, name);
    }
  }

  [[gnu::noinline]] void PrintLongLine(uint16_t date, uint16_t time, const MarkColumn* mark,
                                       uint32_t size, PaddedText prefix, const EntryName& name) {
    std::string line(LineRoom(prefix), '\0');
    const size_t n = PutLine(line.data(), date, time, mark, size, prefix, name);
    con_.Write(std::string_view(line.data(), n));
  }

  const platform::Separators& separators_;
  mutable DateTextMemo dates_;  // PutLine's, which changes nothing else
  Console& con_;
  const bool mask_;
  PathText path_;
  // Bytes each directory entered added to the path, innermost last.
  std::vector<uint16_t> parts_;
};

}  // namespace

size_t PutSizeText(char* out, uint64_t size, char decimal) {
  char text[24];
  const char* begin = PutSizeTextBefore(text + sizeof text, size, decimal);
  const auto n = static_cast<size_t>(text + sizeof text - begin);
  std::memcpy(out, begin, n);
  return n;
}

char* PutUnitSizeTextBefore(char* end, uint64_t size, char decimal) {
  return UnitSizeTextBefore(end, size, decimal);
}

std::string FormatSize(int64_t size) {
  // No size from disk is negative; one that is takes the plain pattern.
  if (size < 0) return IntToStr(size) + "   ";
  char out[32];
  return std::string(out,
                     PutSizeText(out, static_cast<uint64_t>(size), LocaleSeparators().Decimal));
}

void ListDirectory(TVolumeInfo vi, DirectoryExtent root, const std::string& prefix) {
  if (KindRow(vi.Kind).EntrySets) {
    // Its names are long ones alone: the analyst's lines in these columns.
    ListingOptions longNames;
    longNames.LongNames = true;
    ListDirectoryDetailed(vi, root, longNames);
    return;
  }
  ListingLines lines(prefix);
  WalkDirectory(vi, root, lines);
}

}  // namespace fatscope
