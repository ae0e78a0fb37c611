#include "volume/directory_listing.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "rtl/console.h"
#include "rtl/format.h"
#include "rtl/locale.h"
#include "rtl/memory.h"
#include "volume/cluster_chain.h"
#include "volume/dos_stamp.h"
#include "volume/layout.h"
#include "volume/le.h"

namespace fatscope {

namespace {

// The entry's fields and marks, unqualified in the entry loop.
using namespace layout::dir;

constexpr size_t kSizeColumn = 10;

// Writes `value` in decimal so that it ends just before `end`; returns
// where it begins.
inline char* PutDecimalBefore(char* end, uint64_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  return end;
}

// The size text in a unit, for sizes above 1024 bytes (see
// PutSizeTextBefore).
[[gnu::noinline]] char* PutUnitSizeTextBefore(char* end, uint64_t size, char decimal) {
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

// Writes the size text so that it ends just before `end` (so the listing
// writes it right-aligned in place); returns where it begins. At most 18
// characters; at most 7 for a 32-bit size.
inline char* PutSizeTextBefore(char* end, uint64_t size, char decimal) {
  if (size > 1024) return PutUnitSizeTextBefore(end, size, decimal);
  end -= 3;
  std::memcpy(end, "   ", 3);
  return PutDecimalBefore(end, size);
}

size_t PutSizeText(char* out, uint64_t size, char decimal) {
  char text[24];
  const char* begin = PutSizeTextBefore(text + sizeof text, size, decimal);
  const auto n = static_cast<size_t>(text + sizeof text - begin);
  std::memcpy(out, begin, n);
  return n;
}

// Longest short name: eight characters, the dot and three more.
constexpr size_t kNameMax = 12;

// Pieces of a line are copied in whole steps of this many bytes, which may
// run up to kStep - 1 bytes past the piece's end; later pieces overwrite
// the excess, and the line gets that much room past its end.
constexpr size_t kStep = 16;
static_assert(kBaseSize + 1 + 4 <= kStep, "PutEntryName's fixed-size copies stay within one step");

// Position of the first NUL byte among the eight at `p`, or 8.
inline size_t FirstNul8(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    // Bit 7 of each zero byte; the lowest one is exact, bytes above it may
    // be flagged falsely.
    const uint64_t zero = (v - 0x0101010101010101u) & ~v & 0x8080808080808080u;
    return zero ? static_cast<size_t>(std::countr_zero(zero)) / 8 : 8;
  } else {
    size_t i = 0;
    while (i < 8 && p[i] != 0) ++i;
    return i;
  }
}

// Short name: base and extension, each trimmed of bytes of code 0x20 or
// less at both ends, joined by a dot when the extension is not empty. A NUL
// byte cuts the name there. Writes kStep bytes at `out`, the name first;
// returns its length (at most kNameMax).
size_t PutEntryName(char* out, const uint8_t* entry) {
  const uint8_t* raw = entry + kName;
  size_t cut = FirstNul8(raw);
  if (cut == kBaseSize) {
    while (cut < kNameSize && raw[cut] != 0) ++cut;
  }
  size_t begin = 0, end = cut < kBaseSize ? cut : kBaseSize;
  while (end > begin && raw[end - 1] <= 0x20) --end;
  while (begin < end && raw[begin] <= 0x20) ++begin;
  // Fixed-size copies: the entry has 32 bytes and `out` kStep.
  std::memcpy(out, raw + begin, kBaseSize);
  size_t n = end - begin;
  if (cut > kBaseSize) {
    size_t extBegin = kBaseSize, extEnd = cut;
    while (extEnd > extBegin && raw[extEnd - 1] <= 0x20) --extEnd;
    while (extBegin < extEnd && raw[extBegin] <= 0x20) ++extBegin;
    if (extEnd > extBegin) {
      out[n] = '.';
      std::memcpy(out + n + 1, raw + extBegin, 4);
      n += 1 + extEnd - extBegin;
    }
  }
  return n;
}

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
  explicit EntryName(const uint8_t* entry) : size_(PutEntryName(text_, entry)) {}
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

// One read request takes at most this many bytes of a directory (and at
// least one cluster): a window's size.
constexpr size_t kRunBytes = size_t{1} << 20;
// Windows of the directories above the one being listed are kept while
// they hold no more than this in all; past it a parent's window is freed
// and read again when its listing resumes, so a deep tree of large
// clusters costs one window per level only up to this much.
constexpr size_t kKeptWindowBytes = size_t{4} << 20;

// One directory on the path being listed: the runs of its chain still to
// read, the window holding the current run, the next entry there, and
// where its path prefix ends in the lister's path text.
struct Frame {
  ChainCursor Chain;
  // Carry bytes (the start of an entry that the last run cut, when a
  // cluster is not a whole number of entries), then the run.
  Block Window;
  size_t Capacity = 0;
  size_t Size = 0;
  size_t Next = 0;
  ClusterRun Run;
  uint8_t Carry[kEntrySize] = {};
  uint8_t CarrySize = 0;
  bool Dropped = false;  // the window was freed while a subdirectory was listed
  size_t PrefixEnd = 0;
};

// A subdirectory to enter: its first cluster and its name.
struct Subdirectory {
  uint32_t Cluster;
  EntryName Name;
};

class Lister {
 public:
  explicit Lister(const TVolumeInfo& vi)
      : vi_(vi),
        held_(vi.ClusterCount),
        separators_(LocaleSeparators()),
        con_(Con()),
        sourceSize_(vi.Stream->Size()),
        budget_(ReadBudget(vi, sourceSize_)),
        runClusters_(vi.BytesPerCluster ? std::max<uint32_t>(1, kRunBytes / vi.BytesPerCluster)
                                        : 1) {}

  void Run(uint32_t firstCluster, const std::string& prefix) {
    path_.Assign(prefix);
    Enter(firstCluster);
    while (!frames_.empty()) {
      if (const std::optional<Subdirectory> sub = ListFrame(frames_.back())) {
        path_.Push(sub->Name.View());
        Enter(sub->Cluster);
        continue;
      }
      windowBytes_ -= frames_.back().Capacity;
      frames_.pop_back();
      if (!frames_.empty()) path_.Truncate(frames_.back().PrefixEnd);
    }
  }

 private:
  // Lists `f` from its next entry on, run by run, until a subdirectory to
  // enter (returned; f resumes after it later), the end mark or the end of
  // the chain. A final piece shorter than an entry is ignored.
  std::optional<Subdirectory> ListFrame(Frame& f) {
    if (f.Dropped) Fill(f);
    for (;;) {
      bool endMark = false;
      if (std::optional<Subdirectory> sub = ListEntries(f, endMark)) return sub;
      if (endMark || !ReadNextRun(f)) return std::nullopt;
    }
  }

  // The entry loop over f's window. Keeps its state in locals: the line
  // bytes it stores could otherwise alias every member it reads.
  std::optional<Subdirectory> ListEntries(Frame& f, bool& endMark) {
    const uint8_t* const data = f.Window.get();
    const size_t size = f.Size;
    const PaddedText prefix = path_.Text();
    const bool mask = con_.MasksControlBytes();
    size_t next = f.Next;
    while (next + kEntrySize <= size) {
      const uint8_t* entry = data + next;
      const uint8_t first = entry[kName];
      if (first == kEndOfDirectory) {
        endMark = true;
        break;
      }
      next += kEntrySize;
      if (first == kDeleted || first == kKanjiE5 || first == kDot) continue;
      const uint8_t attributes = entry[kAttributes];
      if ((attributes & kLongName) == kLongName) continue;

      EntryName name(entry);
      if (mask) name.MaskControlBytes();
      const uint16_t date = Load16(entry + kWriteDate), time = Load16(entry + kWriteTime);
      if (attributes & kDirectory) {
        const uint32_t cluster =
            static_cast<uint32_t>(Load16(entry + kClusterHigh)) << 16 | Load16(entry + kClusterLow);
        if (held_.Has(cluster) || read_ >= budget_) {
          PrintLine(date, time, &kLoopMark, 0, prefix, name);
          continue;
        }
        PrintLine(date, time, &kDirMark, 0, prefix, name);
        f.Next = next;
        return Subdirectory{cluster, name};
      }
      PrintLine(date, time, nullptr, Load32(entry + kFileSize), prefix, name);
    }
    f.Next = next;  // the start of an entry that the run cuts, if any
    return std::nullopt;
  }

  // A new directory on the path, whose prefix path_ now holds. Its chain
  // is walked through the FAT first, so a cluster past the end of the
  // source fails before any of its entries is printed.
  void Enter(uint32_t cluster) {
    if (!frames_.empty() && windowBytes_ > kKeptWindowBytes) Drop(frames_.back());
    uint64_t length = HoldChain(vi_, cluster, held_, sourceSize_);
    if (vi_.BytesPerCluster == 0) length = 0;  // no bytes to list
    if (sourceSize_ < 0) ReadChainAhead(cluster, length);
    frames_.emplace_back();
    Frame& f = frames_.back();
    f.Chain = ChainCursor(cluster, length);
    f.PrefixEnd = path_.Size();
  }

  // Without the source's size the walk can't tell which clusters lie past
  // its end, so every cluster is read once before the listing.
  [[gnu::noinline]] void ReadChainAhead(uint32_t cluster, uint64_t length) {
    ChainCursor chain(cluster, length);
    Block scratch;
    size_t capacity = 0;
    while (!chain.AtEnd()) {
      const ClusterRun run = chain.NextRun(vi_, runClusters_);
      const size_t bytes = static_cast<size_t>(run.Count) * vi_.BytesPerCluster;
      if (bytes > capacity) {
        scratch = AllocBlock(bytes);
        capacity = bytes;
      }
      ReadRun(vi_, run, scratch.get());
      read_ += bytes;
    }
  }

  // Moves f's window to the next run of its chain; false at the end of the
  // chain or once the walk has read its budget.
  bool ReadNextRun(Frame& f) {
    if (f.Chain.AtEnd() || read_ >= budget_) return false;
    f.CarrySize = static_cast<uint8_t>(f.Size - f.Next);
    if (f.CarrySize) std::memcpy(f.Carry, f.Window.get() + f.Next, f.CarrySize);
    f.Run = f.Chain.NextRun(vi_, runClusters_);
    Fill(f);
    f.Next = 0;
    if (sourceSize_ >= 0) read_ += f.Size - f.CarrySize;
    return true;
  }

  // Reads f's run into its window, after the carry bytes.
  void Fill(Frame& f) {
    const size_t size = f.CarrySize + static_cast<size_t>(f.Run.Count) * vi_.BytesPerCluster;
    if (size > f.Capacity) {
      windowBytes_ -= f.Capacity;
      f.Window.reset();
      f.Window = AllocBlock(size);
      f.Capacity = size;
      windowBytes_ += size;
    }
    std::memcpy(f.Window.get(), f.Carry, f.CarrySize);
    ReadRun(vi_, f.Run, f.Window.get() + f.CarrySize);
    f.Size = size;
    f.Dropped = false;
  }

  void Drop(Frame& f) {
    windowBytes_ -= f.Capacity;
    f.Window.reset();
    f.Capacity = 0;
    f.Dropped = f.Size > 0;
  }

  // Directory bytes the walk reads before it stops reading and entering
  // directories. No cluster number is read twice, but on a damaged volume
  // two numbers can name the same bytes (sector numbers wrap modulo
  // 2^32); this keeps the walk within the source's size (plus one run).
  static uint64_t ReadBudget(const TVolumeInfo& vi, int64_t sourceSize) {
    if (sourceSize >= 0) return static_cast<uint64_t>(sourceSize);
    const uint64_t clusterBytes = vi.BytesPerCluster;
    if (clusterBytes && vi.ClusterCount > UINT64_MAX / clusterBytes) return UINT64_MAX;
    return vi.ClusterCount * clusterBytes;
  }

  // "dd/mm/yyyy  hh:nn", two blanks, the size column right-aligned in its
  // ten (`mark`, or the size text of `size` when there is no mark), two
  // blanks, path prefix, name, line end. Needs LineRoom() bytes at `out`;
  // returns the line's length.
  size_t PutLine(char* out, uint16_t date, uint16_t time, const MarkColumn* mark, uint32_t size,
                 PaddedText prefix, const EntryName& name) const {
    PutDateText(out, date, time, separators_.Date, separators_.Time);
    if (mark) {
      mark->CopyTo(out + column::kStampEnd);
    } else {
      std::memset(out + column::kStampEnd, ' ', kStep);  // as wide as a mark column
      // A 32-bit size gives at most 7 characters: within the column.
      PutSizeTextBefore(out + column::kSizeEnd, size, separators_.Decimal);
    }
    char* end = name.CopyTo(prefix.CopyTo(out + column::kPath));
    end += platform::kLineEnd.copy(end, platform::kLineEnd.size());
    return static_cast<size_t>(end - out);
  }

  static size_t LineRoom(PaddedText prefix) {
    return column::kPath + prefix.Size() + kNameMax + platform::kLineEnd.size() + kStep;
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

  TVolumeInfo vi_;
  HeldClusters held_;
  const platform::Separators& separators_;
  Console& con_;
  std::vector<Frame> frames_;
  PathText path_;
  int64_t sourceSize_;
  uint64_t budget_;
  uint32_t runClusters_;
  uint64_t read_ = 0;
  size_t windowBytes_ = 0;  // window bytes held by all frames
};

}  // namespace

std::string FormatSize(int64_t size) {
  // No size from disk is negative; one that is takes the plain pattern.
  if (size < 0) return IntToStr(size) + "   ";
  char out[32];
  return std::string(out,
                     PutSizeText(out, static_cast<uint64_t>(size), LocaleSeparators().Decimal));
}

void ListDirectory(TVolumeInfo vi, uint32_t firstCluster, const std::string& prefix) {
  Lister(vi).Run(firstCluster, prefix);
}

}  // namespace fatscope
