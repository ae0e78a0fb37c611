#include "volume/directory_listing.h"

#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "rtl/console.h"
#include "rtl/format.h"
#include "rtl/locale.h"
#include "rtl/streams.h"
#include "volume/cluster_chain.h"
#include "volume/dos_stamp.h"
#include "volume/le.h"

namespace fatscope {

namespace {

// Directory entry layout (bytes).
constexpr size_t kEntrySize = 32;
constexpr size_t kName = 0;
constexpr size_t kBaseSize = 8;
constexpr size_t kNameSize = 11;
constexpr size_t kAttributes = 11;
constexpr size_t kClusterHigh = 20;
constexpr size_t kWriteTime = 22;
constexpr size_t kWriteDate = 24;
constexpr size_t kClusterLow = 26;
constexpr size_t kFileSize = 28;

constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kKanjiE5 = 0x05;
constexpr uint8_t kDot = 0x2E;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kDirectory = 0x10;
constexpr uint8_t kLongName = 0x0F;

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

// The line is assembled with 16-byte copies that may run up to 15 bytes past
// the end of each piece (later pieces overwrite the excess), so every source
// piece is padded to that much and the line gets this much room past its end.
constexpr size_t kStep = 16;

inline void CopyInSteps(char* out, const char* piece, size_t n) {
  for (size_t i = 0; i < n; i += kStep) std::memcpy(out + i, piece + i, kStep);
}

// A text in a buffer padded for CopyInSteps.
struct PaddedText {
  const char* Data;
  size_t Size;
};

// One 16-byte copy, for a piece of at most that many bytes.
inline void Copy16(char* out, const char* piece) { std::memcpy(out, piece, kStep); }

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

// One directory on the path being listed: its whole chain in memory, the
// next entry to examine, the clusters it holds, and where its path prefix
// ends in the lister's path text.
struct Frame {
  MemoryStream Data;
  size_t Next = 0;
  size_t PrefixEnd = 0;
  std::vector<uint32_t> Chain;
};

constexpr char kDirColumn[kStep] = "<DIR>";
constexpr char kLoopColumn[kStep] = "<LOOP>";

class Lister {
 public:
  explicit Lister(const TVolumeInfo& vi)
      : vi_(vi),
        held_(vi.ClusterCount),
        separators_(LocaleSeparators()),
        con_(Con()),
        budget_(ReadBudget(vi)) {}

  void Run(uint32_t firstCluster, const std::string& prefix) {
    SetPath(0, prefix);
    Enter(firstCluster);
    while (!frames_.empty()) {
      if (ListEntries(frames_.back())) continue;
      for (uint32_t c : frames_.back().Chain) held_.Release(c);
      frames_.pop_back();
      if (!frames_.empty()) SetPath(frames_.back().PrefixEnd, {});
    }
  }

 private:
  // Lists the entries of `f` from f.Next on. Returns true when it has
  // entered a subdirectory (f is then invalid and resumes later), false at
  // the end of the data or at the end mark; a final piece shorter than an
  // entry is ignored. The loop keeps its state in locals: the line bytes it
  // stores could otherwise alias every member it reads.
  bool ListEntries(Frame& f) {
    const uint8_t* const data = f.Data.Data();
    const size_t size = f.Data.Size();
    const PaddedText prefix{path_.data(), pathSize_};
    const bool mask = con_.MasksControlBytes();
    for (size_t next = f.Next; next + kEntrySize <= size;) {
      const uint8_t* entry = data + next;
      if (entry[kName] == kEndOfDirectory) break;
      next += kEntrySize;
      const uint8_t first = entry[kName];
      if (first == kDeleted || first == kKanjiE5 || first == kDot) continue;
      const uint8_t attributes = entry[kAttributes];
      if ((attributes & kLongName) == kLongName) continue;

      char name[kStep];
      const size_t nameSize = PutEntryName(name, entry);
      if (mask) Console::MaskControlBytes(name, nameSize);
      const PaddedText nameText{name, nameSize};
      const uint16_t date = Load16(entry + kWriteDate), time = Load16(entry + kWriteTime);
      if (attributes & kDirectory) {
        const uint32_t cluster =
            static_cast<uint32_t>(Load16(entry + kClusterHigh)) << 16 | Load16(entry + kClusterLow);
        if (held_.Has(cluster) || read_ >= budget_) {
          PrintLine(date, time, {kLoopColumn, 6}, 0, prefix, nameText);
          continue;
        }
        PrintLine(date, time, {kDirColumn, 5}, 0, prefix, nameText);
        f.Next = next;
        SetPath(prefix.Size, std::string_view(name, nameSize), true);
        Enter(cluster);
        return true;
      }
      PrintLine(date, time, {nullptr, 0}, Load32(entry + kFileSize), prefix, nameText);
    }
    return false;
  }

  // The path prefix becomes its first `keep` bytes followed by `add` (and
  // "\" when `separator`), then kStep bytes of padding for CopyInSteps.
  void SetPath(size_t keep, std::string_view add, bool separator = false) {
    path_.resize(keep);
    path_.append(add);
    if (separator) path_.push_back('\\');
    pathSize_ = path_.size();
    path_.append(kStep, '\0');
  }

  // Reads the chain of the directory whose path prefix path_ now holds.
  void Enter(uint32_t cluster) {
    frames_.emplace_back();
    Frame& f = frames_.back();
    f.PrefixEnd = pathSize_;
    ReadChain(vi_, cluster, f.Data, held_, f.Chain);
    read_ += f.Data.Size();
  }

  // Directory bytes the walk reads before it stops entering directories.
  // A sound volume's directories all fit in the source, since no cluster
  // belongs to two chains; cross-linked ones can make the walk list the
  // same clusters again and again, each level multiplying the paths of
  // the last, so past this much a subdirectory is marked like a loop.
  static uint64_t ReadBudget(const TVolumeInfo& vi) {
    const int64_t size = vi.Stream->Size();
    if (size >= 0) return static_cast<uint64_t>(size);
    const uint64_t clusterBytes = static_cast<uint64_t>(vi.SectorsPerCluster) * vi.BytesPerSector;
    if (clusterBytes && vi.ClusterCount > UINT64_MAX / clusterBytes) return UINT64_MAX;
    return vi.ClusterCount * clusterBytes;
  }

  // "dd/mm/yyyy  hh:nn", two blanks, the size column right-aligned in its
  // ten (`mark`, or the size text of `size` when there is no mark), two
  // blanks, path prefix, name, line end. Needs LineRoom() bytes at `out`;
  // returns the line's length.
  size_t PutLine(char* out, uint16_t date, uint16_t time, PaddedText mark, uint32_t size,
                 PaddedText prefix, PaddedText name) const {
    PutDateText(out, date, time, separators_.Date, separators_.Time);
    constexpr size_t kBlanks = 17, kPath = kBlanks + 2 + kSizeColumn + 2;
    std::memset(out + kBlanks, ' ', kStep);
    if (mark.Data) {
      Copy16(out + kPath - 2 - mark.Size, mark.Data);
      out[kPath - 2] = ' ';
      out[kPath - 1] = ' ';
    } else {
      // A 32-bit size gives at most 7 characters: within the column.
      PutSizeTextBefore(out + kPath - 2, size, separators_.Decimal);
    }
    CopyInSteps(out + kPath, prefix.Data, prefix.Size);
    Copy16(out + kPath + prefix.Size, name.Data);
    size_t n = kPath + prefix.Size + name.Size;
    platform::kLineEnd.copy(out + n, platform::kLineEnd.size());
    return n + platform::kLineEnd.size();
  }

  static size_t LineRoom(PaddedText prefix) {
    return 17 + 2 + kSizeColumn + 2 + prefix.Size + kNameMax + platform::kLineEnd.size() + kStep;
  }

  // Straight into the console's buffer; only a line longer than that buffer
  // (a path of some 64 KiB) is built apart.
  void PrintLine(uint16_t date, uint16_t time, PaddedText mark, uint32_t size, PaddedText prefix,
                 PaddedText name) {
    const size_t room = LineRoom(prefix);
    if (room <= Console::kCapacity) {
      char* out = con_.Reserve(room);
      con_.Commit(PutLine(out, date, time, mark, size, prefix, name));
    } else {
      PrintLongLine(date, time, mark, size, prefix, name);
    }
  }

  [[gnu::noinline]] void PrintLongLine(uint16_t date, uint16_t time, PaddedText mark, uint32_t size,
                                       PaddedText prefix, PaddedText name) {
    std::string line(LineRoom(prefix), '\0');
    const size_t n = PutLine(line.data(), date, time, mark, size, prefix, name);
    con_.Write(std::string_view(line.data(), n));
  }

  TVolumeInfo vi_;
  HeldClusters held_;
  const platform::Separators& separators_;
  Console& con_;
  std::vector<Frame> frames_;
  // The path prefix of the directory being listed (pathSize_ bytes), then
  // kStep bytes of padding.
  std::string path_;
  size_t pathSize_ = 0;
  uint64_t budget_;
  uint64_t read_ = 0;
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
