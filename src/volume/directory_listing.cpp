#include "volume/directory_listing.h"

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

size_t PutSizeText(char* out, uint64_t size, char decimal) {
  static constexpr struct {
    uint64_t Unit;
    char Name[3];
  } kUnits[] = {{1073741824, "GB"}, {1048576, "MB"}, {1024, "KB"}};
  for (const auto& u : kUnits) {
    if (size > u.Unit) {
      // Hundredths, rounded half up; the unit is a power of two, so this
      // is exact. Whole units and the remainder apart, so no size overflows.
      const uint64_t hundredths =
          size / u.Unit * 100 + (size % u.Unit * 100 + u.Unit / 2) / u.Unit;
      size_t n = PutDecimal(out, hundredths / 100);
      out[n++] = decimal;
      out[n++] = static_cast<char>('0' + hundredths / 10 % 10);
      out[n++] = static_cast<char>('0' + hundredths % 10);
      out[n++] = ' ';
      out[n++] = u.Name[0];
      out[n++] = u.Name[1];
      return n;
    }
  }
  size_t n = PutDecimal(out, size);
  std::memcpy(out + n, "   ", 3);
  return n + 3;
}

// Short name: base and extension, each trimmed, joined by a dot when the
// extension is not empty. A NUL byte cuts the name there.
std::string EntryName(const uint8_t* entry) {
  std::string_view raw(reinterpret_cast<const char*>(entry + kName), kNameSize);
  raw = raw.substr(0, raw.find('\0'));
  std::string name(Trim(raw.substr(0, kBaseSize)));
  if (raw.size() > kBaseSize) {
    const std::string_view ext = Trim(raw.substr(kBaseSize));
    if (!ext.empty()) {
      name += '.';
      name += ext;
    }
  }
  return name;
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

class Lister {
 public:
  explicit Lister(const TVolumeInfo& vi)
      : vi_(vi),
        held_(vi.ClusterCount),
        separators_(LocaleSeparators()),
        budget_(ReadBudget(vi)) {}

  void Run(uint32_t firstCluster, const std::string& prefix) {
    path_ = prefix;
    Enter(firstCluster);
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      const uint8_t* entry = NextEntry(f);
      if (!entry) {
        for (uint32_t c : f.Chain) held_.Release(c);
        frames_.pop_back();
        if (!frames_.empty()) path_.resize(frames_.back().PrefixEnd);
        continue;
      }
      const uint8_t first = entry[kName];
      if (first == kDeleted || first == kKanjiE5 || first == kDot) continue;
      const uint8_t attributes = entry[kAttributes];
      if ((attributes & kLongName) == kLongName) continue;

      std::string name = EntryName(entry);
      if (Con().MasksControlBytes()) name = Con().DiskText(name);
      const uint16_t date = Load16(entry + kWriteDate), time = Load16(entry + kWriteTime);
      if (attributes & kDirectory) {
        const uint32_t cluster =
            static_cast<uint32_t>(Load16(entry + kClusterHigh)) << 16 | Load16(entry + kClusterLow);
        if (held_.Has(cluster) || read_ >= budget_) {
          PrintLine(date, time, "<LOOP>", name);
          continue;
        }
        PrintLine(date, time, "<DIR>", name);
        path_ += name;
        path_ += '\\';
        Enter(cluster);  // invalidates f
      } else {
        char size[24];
        const size_t n = PutSizeText(size, Load32(entry + kFileSize), separators_.Decimal);
        PrintLine(date, time, std::string_view(size, n), name);
      }
    }
  }

 private:
  // Reads the chain of the directory whose path prefix path_ now holds.
  void Enter(uint32_t cluster) {
    frames_.emplace_back();
    Frame& f = frames_.back();
    f.PrefixEnd = path_.size();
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

  // The next whole entry, or null at the end of the data or at the end
  // mark; a final piece shorter than an entry is ignored.
  static const uint8_t* NextEntry(Frame& f) {
    if (f.Next + kEntrySize > f.Data.Size()) return nullptr;
    const uint8_t* entry = f.Data.Data() + f.Next;
    if (entry[kName] == kEndOfDirectory) {
      f.Next = f.Data.Size();
      return nullptr;
    }
    f.Next += kEntrySize;
    return entry;
  }

  void PrintLine(uint16_t date, uint16_t time, std::string_view sizeColumn,
                 const std::string& name) {
    const std::string& prefix = path_;
    Console& con = Con();
    const size_t length = 17 + 2 + kSizeColumn + 2 + prefix.size() + name.size() + 2;
    std::string longLine;
    char* out;
    if (length <= Console::kCapacity) {
      out = con.Reserve(length);
    } else {
      longLine.resize(length);
      out = longLine.data();
    }
    size_t n = PutDateText(out, date, time, separators_.Date, separators_.Time);
    out[n++] = ' ';
    out[n++] = ' ';
    if (sizeColumn.size() > kSizeColumn) sizeColumn = sizeColumn.substr(0, kSizeColumn);
    std::memset(out + n, ' ', kSizeColumn - sizeColumn.size());
    n += kSizeColumn - sizeColumn.size();
    std::memcpy(out + n, sizeColumn.data(), sizeColumn.size());
    n += sizeColumn.size();
    out[n++] = ' ';
    out[n++] = ' ';
    std::memcpy(out + n, prefix.data(), prefix.size());
    n += prefix.size();
    std::memcpy(out + n, name.data(), name.size());
    n += name.size();
    out[n++] = '\r';
    out[n++] = '\n';
    if (longLine.empty())
      con.Commit(n);
    else
      con.Write(longLine);
  }

  TVolumeInfo vi_;
  HeldClusters held_;
  const platform::Separators& separators_;
  std::vector<Frame> frames_;
  std::string path_;  // the path prefix of the directory being listed
  uint64_t budget_;
  uint64_t read_ = 0;
};

}  // namespace

std::string FormatSize(int64_t size) {
  // No size from disk is negative; one that is takes the plain pattern.
  if (size < 0) return IntToStr(size) + "   ";
  char out[32];
  return std::string(out, PutSizeText(out, static_cast<uint64_t>(size), LocaleSeparators().Decimal));
}

void ListDirectory(TVolumeInfo vi, uint32_t firstCluster, const std::string& prefix) {
  Lister(vi).Run(firstCluster, prefix);
}

}  // namespace fatscope
