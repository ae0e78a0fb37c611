#include "volume/consistency.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "volume/cluster_chain.h"
#include "volume/directory_entry.h"
#include "volume/directory_walk.h"
#include "volume/dos_stamp.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/sector_check.h"

namespace fatscope {

namespace {

namespace boot = layout::boot;
namespace fat = layout::fat;
using layout::kSectorSize;

// FAT copies read for the comparison in pieces of this many bytes.
constexpr size_t kCompareChunk = size_t{1} << 20;
// Clusters named in a line about differing FAT copies.
constexpr size_t kFirstDifferences = 5;

std::string Dec(uint64_t v) { return UIntToStr(v); }

// "1 cluster", "2 clusters".
std::string Count(uint64_t n, const char* one, const char* many) {
  return Dec(n) + " " + (n == 1 ? one : many);
}

// Named fields of the boot sector, for the backup's differences.
struct BootField {
  const char* Name;
  size_t Offset;
  size_t Size;
};
constexpr BootField kBootFields[] = {
    {"jump", boot::kJump, 3},
    {"OEM ID", boot::kOemName, boot::kOemNameSize},
    {"bytes per sector", boot::kBytesPerSector, 2},
    {"sectors per cluster", boot::kSectorsPerCluster, 1},
    {"reserved sectors", boot::kReservedSectors, 2},
    {"number of FATs", boot::kNumberOfFats, 1},
    {"root entry count", boot::kRootEntryCount, 2},
    {"total sectors (16-bit)", boot::kTotalSectors16, 2},
    {"media", boot::kMedia, 1},
    {"sectors per FAT (16-bit)", boot::kSectorsPerFat16, 2},
    {"sectors per track and heads", boot::kSectorsPerFat16 + 2, 4},
    {"hidden sectors", boot::kHiddenSectors, 4},
    {"total sectors", boot::kTotalSectors32, 4},
    {"sectors per FAT", boot::kSectorsPerFat32, 4},
    {"ext flags", boot::kExtFlags, 2},
    {"version", boot::kFsVersion, 2},
    {"root cluster", boot::kRootCluster, 4},
    {"FSInfo sector", boot::kFsInfoSector, 2},
    {"backup boot sector", boot::kBackupBootSector, 2},
    {"reserved", boot::kReserved, 12},
    {"drive number", boot::kDriveNumber, 1},
    {"reserved", boot::kReserved1, 1},
    {"boot signature", boot::kBootSignature, 1},
    {"volume serial", boot::kVolumeSerial, 4},
    {"volume label", boot::kVolumeLabel, boot::kVolumeLabelSize},
    {"system ID", boot::kSystemId, boot::kSystemIdSize},
    {"boot code", boot::kBootCode, layout::kSignature - boot::kBootCode},
    {"signature", layout::kSignature, 2},
};

// Bytes a short name may not hold (besides those below 0x20).
constexpr std::string_view kBadNameBytes = "\"*+,./:;<=>?[\\]|\x7F";
struct ByteSet {
  bool Byte[256];
};
constexpr ByteSet kBadName = [] {
  ByteSet set{};
  for (int b = 0; b < 0x20; ++b) set.Byte[b] = true;
  for (const char c : kBadNameBytes) set.Byte[static_cast<uint8_t>(c)] = true;
  return set;
}();

std::string NameOf(const DirEntry& e) {
  char name[kShortNameBufferBytes];
  return std::string(name, e.PutName(name));
}

class Checker;

// The walk's consumer: every entry, with its long-name slots.
class EntryChecks {
 public:
  static constexpr bool kEntersDeleted = false;
  static constexpr bool kWantsSlots = true;
  EntryChecks(Checker& checker, uint32_t root, bool naming)
      : checker_(checker), root_(root), naming_(naming) {
    levels_.push_back({root, root, 0, true, true, 0});
  }
  bool Shows(const DirEntry&) const { return true; }
  void Visit(const DirEntry& e, VisitKind kind);
  void Leave();

 private:
  struct Level {
    uint32_t First, Parent;
    uint64_t Seen;
    bool Dot, DotDot;
    size_t PathSize;  // of path_ before this level's name was added
  };
  void DotEntry(const DirEntry& e, Level& level, uint64_t index);
  void Slots(const DirEntry& e, const std::string& path);
  void Fields(const DirEntry& e, const std::string& path);

  Checker& checker_;
  uint32_t root_;
  bool naming_;
  std::vector<Level> levels_;
  std::string path_;  // of the directory being listed: "" for the root, "\A\B" below
};

class Checker {
 public:
  Checker(TVolumeInfo& vi, const BootSectorRecord& b, uint64_t partitionBytes,
          ConsistencyRecord& rec)
      : vi_(vi), boot_(b), partitionBytes_(partitionBytes), rec_(rec), reached_(vi) {}

  void Run();
  // Follows the chain from `first`, marks its clusters reached and returns
  // their count; `path` names the entry in findings.
  uint64_t Follow(uint32_t first, const std::string& path);
  void Add(FindingKind kind, uint32_t cluster, std::string path, std::string message) {
    if (naming_) return;
    rec_.Add({kind, cluster, std::move(path), {}, std::move(message)});
  }
  bool Naming() const { return naming_; }
  uint32_t BytesPerCluster() const { return vi_.BytesPerCluster; }
  uint32_t DataEnd() const { return dataEnd_; }

 private:
  void Geometry();
  void VolumeSize();
  void RootRegion();
  void LoadFats();
  void CompareCopy(uint8_t copy);
  void Marks();
  void Census();
  void Tree();
  void Lost();
  void FsInfo();
  void BackupBootSector();
  bool InChain(uint32_t first, uint32_t cluster, uint64_t steps) const;
  // Entry `c`'s value with FAT32's reserved top bits cleared.
  uint32_t Value(uint32_t c) const { return vi_.FAT.Value(vi_.FAT.Raw(c)); }
  bool IsLostCandidate(uint32_t c) const {
    const uint32_t v = Value(c);
    return v != fat::kFree && !vi_.FAT.IsBadValue(v) && !reached_.Has(c);
  }
  uint64_t CountRest(uint32_t c) const;
  // A FAT value in hexadecimal, as wide as the kind's entries.
  std::string ValueHex(uint32_t v) const {
    return IntToHex(v, vi_.Kind == FatKind::Fat32 ? 8 : vi_.Kind == FatKind::Fat16 ? 4 : 3);
  }

  TVolumeInfo& vi_;
  std::unique_ptr<SourceBytes> active_;  // an active FAT copy other than the first
  const BootSectorRecord& boot_;
  uint64_t partitionBytes_;
  ConsistencyRecord& rec_;
  HeldClusters reached_;
  uint32_t dataEnd_ = fat::kFirstDataCluster;  // one past the last data cluster
  uint8_t activeCopy_ = 0;
  bool mirrored_ = true;
  // Cross-links: the cluster and the finding's index in rec_.Findings,
  // for naming the chain that reached the cluster first.
  std::unordered_map<uint32_t, size_t> crossLinks_;
  bool naming_ = false;
  std::string owner_;  // the path of the chain being followed while naming
};

}  // namespace

const char* FindingKindName(FindingKind kind) {
  static constexpr const char* kNames[kFindingKinds] = {
      "Volume size", "Backup boot sector", "FSInfo", "FAT copies", "Marks",
      "Chains",      "Lost clusters",      "Entries"};
  return kNames[static_cast<size_t>(kind)];
}

uint64_t ConsistencyRecord::Total() const {
  uint64_t total = 0;
  for (const uint64_t n : Counts) total += n;
  return total;
}

void ConsistencyRecord::Add(Finding f) {
  if (Counts[static_cast<size_t>(f.Kind)]++ < kShownPerKind) Findings.push_back(std::move(f));
}

uint64_t ChosenPartitionBytes(const MbrRecord& mbr) {
  const uint32_t n = mbr.Chosen.Number;
  if (mbr.Gpt) {
    for (const GptEntry& e : mbr.Gpt->Used)
      if (e.Index == n && e.LastLba >= e.FirstLba)
        return (e.LastLba - e.FirstLba + 1) * mbr.Gpt->LbaBytes;
    return 0;
  }
  if (n < mbr.Table.size()) return uint64_t{mbr.Table[n].SectorCount} * layout::mbr::kSectorBytes;
  if (mbr.Logical && n - kFirstLogicalPartition < mbr.Logical->Entries.size())
    return uint64_t{mbr.Logical->Entries[n - kFirstLogicalPartition].SectorCount} *
           layout::mbr::kSectorBytes;
  return 0;
}

// The entry checks.

void EntryChecks::Visit(const DirEntry& e, VisitKind kind) {
  Level& level = levels_.back();
  const uint64_t index = level.Seen++;
  if (e.IsDot()) {
    if (!naming_) DotEntry(e, level, index);
    return;
  }
  if (naming_ && e.IsDeleted()) return;
  std::string path = path_;
  path += '\\';
  path += NameOf(e);
  if (!naming_) {
    Slots(e, path);
    if (e.IsDeleted()) return;
    Fields(e, path);
  }
  if (e.IsVolumeLabel()) return;
  if (e.IsDirectory()) {
    if (e.Size() != 0 && !naming_)
      checker_.Add(FindingKind::Chains, e.FirstCluster(), path,
                   "directory with size field " + Dec(e.Size()) + " (not 0)");
    if (e.FirstCluster() == 0 && !naming_)
      checker_.Add(FindingKind::Chains, 0, path, "directory with no first cluster");
    checker_.Follow(e.FirstCluster(), path);
    if (kind == VisitKind::Enter) {
      levels_.push_back({e.FirstCluster(), level.First, 0, false, false, path_.size()});
      path_ = std::move(path);
    }
    return;
  }
  const uint64_t clusters = checker_.Follow(e.FirstCluster(), path);
  if (naming_) return;
  const uint64_t bytes = checker_.BytesPerCluster();
  if (bytes == 0) return;
  const uint64_t needed = (uint64_t{e.Size()} + bytes - 1) / bytes;
  if (e.Size() == 0 && e.FirstCluster() != 0) {
    checker_.Add(FindingKind::Chains, e.FirstCluster(), path,
                 "file of size 0 with first cluster " + Dec(e.FirstCluster()));
  } else if (clusters < needed) {
    checker_.Add(FindingKind::Chains, e.FirstCluster(), path,
                 "file of " + Dec(e.Size()) + " bytes with " +
                     Count(clusters, "cluster", "clusters") + " (" + Dec(needed) + " needed)");
  } else if (clusters > needed && e.Size() != 0) {
    checker_.Add(FindingKind::Chains, e.FirstCluster(), path,
                 "file of " + Dec(e.Size()) + " bytes with " +
                     Count(clusters - needed, "cluster", "clusters") + " more than it needs");
  }
}

void EntryChecks::Leave() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (!naming_) {
    if (!level.Dot)
      checker_.Add(FindingKind::Entries, level.First, path_, "\".\" entry missing or wrong");
    if (!level.DotDot)
      checker_.Add(FindingKind::Entries, level.First, path_, "\"..\" entry missing or wrong");
  }
  path_.resize(level.PathSize);
}

void EntryChecks::DotEntry(const DirEntry& e, Level& level, uint64_t index) {
  static constexpr char kDotName[] = ".          ";
  static constexpr char kDotDotName[] = "..         ";
  const auto* name = reinterpret_cast<const char*>(e.Raw() + layout::dir::kName);
  if (index == 0 && std::memcmp(name, kDotName, layout::dir::kNameSize) == 0) {
    level.Dot = e.FirstCluster() == level.First;
  } else if (index == 1 && std::memcmp(name, kDotDotName, layout::dir::kNameSize) == 0) {
    // A ".." to the root holds 0; some systems store the root's cluster.
    const uint32_t to = e.FirstCluster();
    level.DotDot = level.Parent == root_ ? to == 0 || to == root_ : to == level.Parent;
  } else if (levels_.size() == 1 || index > 1) {
    checker_.Add(FindingKind::Entries, e.FirstCluster(), path_ + "\\" + NameOf(e),
                 "dot entry out of place");
  }
}

void EntryChecks::Slots(const DirEntry& e, const std::string& path) {
  const LongNameSlots& s = e.Slots();
  if (s.Seen == 0) return;
  // The slots after the last deleted one belong to this entry; live ones
  // before a deleted one, and any beyond what a set may hold, to none.
  size_t begin = 0;
  uint64_t orphans = s.Seen - s.Count;
  for (size_t i = 0; i < s.Count; ++i) {
    if (s.Slots[i].IsDeleted()) {
      orphans += i - begin;
      begin = i + 1;
    }
  }
  const size_t count = s.Count - begin;
  if (e.IsDeleted()) {
    orphans += count;
  } else if (count > 0) {
    const LongNameSlot* set = s.Slots + begin;
    bool ordered = set[0].IsLast() && set[0].Sequence() == count;
    for (size_t i = 0; ordered && i < count; ++i)
      ordered = set[i].Sequence() == count - i && (i == 0 || !set[i].IsLast());
    if (!ordered) {
      orphans += count;
    } else {
      const uint8_t sum = e.Checksum();
      for (size_t i = 0; i < count; ++i) {
        if (set[i].Checksum() != sum) {
          checker_.Add(FindingKind::Entries, e.FirstCluster(), path,
                       "long name with checksum " + IntToHex(set[i].Checksum(), 2) +
                           ", the short name's is " + IntToHex(sum, 2));
          break;
        }
      }
    }
  }
  if (orphans)
    checker_.Add(FindingKind::Entries, e.FirstCluster(), path,
                 Count(orphans, "orphaned long-name slot", "orphaned long-name slots") +
                     " before the entry");
}

void EntryChecks::Fields(const DirEntry& e, const std::string& path) {
  const uint8_t* raw = e.Raw() + layout::dir::kName;
  if (!e.IsVolumeLabel()) {
    bool bad = raw[0] == ' ';
    for (size_t i = 0; i < layout::dir::kNameSize && !bad; ++i)
      bad = kBadName.Byte[raw[i]] && !(i == 0 && raw[0] == layout::dir::kKanjiE5);
    if (bad)
      checker_.Add(FindingKind::Entries, e.FirstCluster(), path,
                   "short name with bytes FAT does not allow");
  }
  const DosStamp w = e.Write();
  if ((w.Date | w.Time) != 0 && !IsValidDosStamp(w.Date, w.Time))
    checker_.Add(FindingKind::Entries, e.FirstCluster(), path,
                 "last-write stamp that names no moment (" + IntToHex(w.Date, 4) + " " +
                     IntToHex(w.Time, 4) + ")");
  const DosStamp c = e.Creation();
  if ((c.Date | c.Time) != 0 && (!IsValidDosStamp(c.Date, c.Time) || e.CreationTenths() > 199))
    checker_.Add(FindingKind::Entries, e.FirstCluster(), path,
                 "creation stamp that names no moment (" + IntToHex(c.Date, 4) + " " +
                     IntToHex(c.Time, 4) + ")");
  if (e.AccessDate() != 0 && !IsValidDosStamp(e.AccessDate(), 0))
    checker_.Add(FindingKind::Entries, e.FirstCluster(), path,
                 "access date that names no day (" + IntToHex(e.AccessDate(), 4) + ")");
}

// The checker.

bool Checker::InChain(uint32_t first, uint32_t cluster, uint64_t steps) const {
  uint32_t c = first;
  for (uint64_t i = 0; i < steps; ++i) {
    if (c == cluster) return true;
    c = Value(c);
  }
  return false;
}

// Clusters of a chain from `c` on, as far as it runs (at most one pass
// over the data region), for a chain that joins another: its own length
// still counts for its size.
uint64_t Checker::CountRest(uint32_t c) const {
  uint64_t n = 0;
  for (uint64_t steps = 0; steps < rec_.Layout.DataClusters; ++steps) {
    if (c < fat::kFirstDataCluster || c >= dataEnd_) break;
    const uint32_t v = Value(c);
    if (v == fat::kFree || vi_.FAT.IsBadValue(v)) break;
    ++n;
    if (vi_.FAT.IsEndValue(v) || vi_.FAT.IsReservedValue(v)) break;
    c = v;
  }
  return n;
}

uint64_t Checker::Follow(uint32_t first, const std::string& path) {
  if (first == 0) return 0;
  if (first < fat::kFirstDataCluster || first >= dataEnd_) {
    Add(FindingKind::Chains, first, path,
        "first cluster " + Dec(first) + " outside the data region");
    return 0;
  }
  uint64_t n = 0;
  for (uint32_t c = first;;) {
    const uint32_t v = Value(c);
    if (v == fat::kFree) {
      Add(FindingKind::Chains, c, path, "chain runs into free cluster " + Dec(c));
      return n;
    }
    if (vi_.FAT.IsBadValue(v)) {
      Add(FindingKind::Chains, c, path, "chain runs into bad cluster " + Dec(c));
      return n;
    }
    if (reached_.Has(c)) {
      if (naming_) return n;
      if (InChain(first, c, n)) {
        Add(FindingKind::Chains, c, path, "chain loops back to cluster " + Dec(c));
      } else {
        if (rec_.Counts[static_cast<size_t>(FindingKind::Chains)] <
            ConsistencyRecord::kShownPerKind)
          crossLinks_.emplace(c, rec_.Findings.size());
        Add(FindingKind::Chains, c, path, "cross-linked at cluster " + Dec(c));
        return n + CountRest(c);
      }
      return n;
    }
    reached_.Hold(c);
    ++n;
    if (naming_) {
      const auto it = crossLinks_.find(c);
      if (it != crossLinks_.end()) {
        if (it->second < rec_.Findings.size() && rec_.Findings[it->second].OtherPath.empty())
          rec_.Findings[it->second].OtherPath = path;
      }
    }
    if (vi_.FAT.IsEndValue(v)) return n;
    if (vi_.FAT.IsReservedValue(v)) {
      Add(FindingKind::Chains, c, path,
          "chain links cluster " + Dec(c) + " to reserved value " + ValueHex(v));
      return n;
    }
    if (v < fat::kFirstDataCluster || v >= dataEnd_) {
      Add(FindingKind::Chains, c, path,
          "chain links cluster " + Dec(c) + " to " + Dec(v) + ", outside the data region");
      return n;
    }
    c = v;
  }
}

void Checker::Geometry() {
  CheckLayout& l = rec_.Layout;
  l.ReservedSectors = boot_.ReservedSectors;
  l.NumberOfFats = boot_.NumberOfFats;
  l.SectorsPerFat = boot_.SectorsPerFat;
  l.TotalSectors = boot_.TotalSectors;
  l.DataFirstSector = uint64_t{boot_.ReservedSectors} +
                      uint64_t{boot_.NumberOfFats} * boot_.SectorsPerFat + boot_.RootSectors;
  l.RootSectors = boot_.RootSectors;
  l.RootEntries = vi_.RootEntries;
  const uint64_t clusters = vi_.DataClusters;
  l.DataClusters = vi_.DataClusters;
  l.DataLastSector = l.DataFirstSector + clusters * boot_.SectorsPerCluster - 1;
  dataEnd_ = static_cast<uint32_t>(clusters + fat::kFirstDataCluster);
}

void Checker::RootRegion() {
  const uint64_t bytes = uint64_t{boot_.RootEntryCount} * layout::dir::kEntrySize;
  if (boot_.RootEntryCount == 0) {
    Add(FindingKind::VolumeSize, 0, {}, "the root entry count is 0: no root directory");
  } else if (boot_.BytesPerSector && bytes % boot_.BytesPerSector != 0) {
    Add(FindingKind::VolumeSize, 0, {},
        "the root entry count " + Dec(boot_.RootEntryCount) + " (" + Dec(bytes) +
            " bytes) does not fill its " + Dec(boot_.RootSectors) + " sectors");
  }
}

void Checker::VolumeSize() {
  const uint64_t bytes = rec_.Layout.TotalSectors * boot_.BytesPerSector;
  if (partitionBytes_ && bytes > partitionBytes_)
    Add(FindingKind::VolumeSize, 0, {},
        "the volume's " + Dec(rec_.Layout.TotalSectors) + " sectors (" + Dec(bytes) +
            " bytes) extend past its partition of " + Dec(partitionBytes_) + " bytes");
  const int64_t size = vi_.Stream->Size();
  if (size >= 0 && !SourceHolds(size, VolumeOffset(vi_), bytes))
    Add(FindingKind::VolumeSize, 0, {},
        "the volume's " + Dec(rec_.Layout.TotalSectors) + " sectors (" + Dec(bytes) +
            " bytes) extend past the end of the source (" + Dec(static_cast<uint64_t>(size)) +
            " bytes)");
}

void Checker::LoadFats() {
  mirrored_ = (boot_.ExtFlags & boot::kMirroringOff) == 0;
  activeCopy_ = mirrored_ ? 0 : static_cast<uint8_t>(boot_.ExtFlags & boot::kActiveFatMask);
  if (!mirrored_ && activeCopy_ >= boot_.NumberOfFats) {
    Add(FindingKind::FatCopies, 0, {},
        "the ext flags name FAT " + Dec(activeCopy_ + 1u) + " active, of " +
            Dec(boot_.NumberOfFats) + "; FAT 1 is read");
    activeCopy_ = 0;
  }
  if (activeCopy_ != 0) {
    // The first copy is loaded already; another active one replaces it.
    if (!vi_.Stream->Holds(FatPosition(vi_, activeCopy_), FatBytes(vi_))) throw EReadError();
    active_ = std::make_unique<SourceBytes>(
        vi_.Stream->Load(FatPosition(vi_, activeCopy_), FatBytes(vi_)));
    vi_.FAT = FatTable(active_->Data(), vi_.FAT.Entries(), vi_.Kind, activeCopy_);
  }
  if (!mirrored_) return;  // only the active copy counts
  for (uint8_t copy = 1; copy < boot_.NumberOfFats; ++copy) CompareCopy(copy);
}

void Checker::CompareCopy(uint8_t copy) {
  const uint64_t bytes = FatBytes(vi_);
  const std::string name = "FAT " + Dec(copy + 1u);
  if (!vi_.Stream->Holds(FatPosition(vi_, copy), bytes)) {
    Add(FindingKind::FatCopies, 0, {}, name + " lies past the end of the source");
    return;
  }
  const Block chunk = AllocBlock(std::min<uint64_t>(bytes, kCompareChunk));
  uint64_t differ = 0;
  std::vector<uint64_t> first;
  if (vi_.Kind != FatKind::Fat32) {
    // At most 128 KiB: the whole copy, entry by entry through the table.
    const Block whole = AllocBlock(bytes);
    vi_.Stream->Seek(FatPosition(vi_, copy));
    vi_.Stream->ReadBuffer(whole.get(), static_cast<size_t>(bytes));
    const FatTable other(whole.get(), vi_.FAT.Entries(), vi_.Kind, copy);
    for (uint64_t c = 0; c < vi_.FAT.Entries(); ++c) {
      if (vi_.FAT.Raw(static_cast<uint32_t>(c)) == other.Raw(static_cast<uint32_t>(c))) continue;
      if (first.size() < kFirstDifferences) first.push_back(c);
      ++differ;
    }
  }
  constexpr size_t kEntry = FatTable::kEntryBytes;
  for (uint64_t at = 0; vi_.Kind == FatKind::Fat32 && at < bytes; at += kCompareChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, bytes - at));
    vi_.Stream->Seek(FatPosition(vi_, copy) + at);
    vi_.Stream->ReadBuffer(chunk.get(), n);
    const uint8_t* mine = vi_.FAT.Bytes() + at;
    if (std::memcmp(mine, chunk.get(), n) == 0) continue;
    for (size_t i = 0; i + kEntry <= n; i += kEntry) {
      if (std::memcmp(mine + i, chunk.get() + i, kEntry) == 0) continue;
      if (first.size() < kFirstDifferences) first.push_back((at + i) / kEntry);
      ++differ;
    }
  }
  if (differ == 0) return;
  std::string text = Count(differ, "entry differs", "entries differ") + " between FAT 1 and " +
                     name + ", first at ";
  for (size_t i = 0; i < first.size(); ++i) text += (i ? ", " : "") + Dec(first[i]);
  Add(FindingKind::FatCopies, static_cast<uint32_t>(first[0]), {}, text);
}

void Checker::Marks() {
  if (vi_.FAT.Entries() < fat::kFirstDataCluster) return;
  const uint32_t e0 = vi_.FAT.Raw(0), e1 = vi_.FAT.Raw(1);
  if ((e0 & 0xFF) != boot_.Media)
    Add(FindingKind::Marks, 0, {},
        "FAT entry 0 holds media byte " + IntToHex(e0 & 0xFF, 2) + ", the boot sector " +
            IntToHex(boot_.Media, 2));
  // FAT12 keeps neither bit.
  if (vi_.FAT.CleanShutdownBit() == 0) return;
  if ((e1 & vi_.FAT.CleanShutdownBit()) == 0)
    Add(FindingKind::Marks, 1, {}, "dirty volume: FAT entry 1's clean-shutdown bit is clear");
  if ((e1 & vi_.FAT.NoHardErrorBit()) == 0)
    Add(FindingKind::Marks, 1, {}, "FAT entry 1's hard-error bit is clear");
}

void Checker::Census() {
  CheckLayout& l = rec_.Layout;
  // Branch-free counts in blocks (the loop vectorises); a block with
  // reserved top bits somewhere is read again for its findings.
  constexpr uint32_t kBlock = 1u << 16;
  const uint32_t topBits = vi_.FAT.ReservedTopBits();
  if (vi_.Kind != FatKind::Fat32) {
    for (uint32_t c = fat::kFirstDataCluster; c < dataEnd_; ++c) {
      const uint32_t v = vi_.FAT.Raw(c);
      l.Free += v == fat::kFree;
      l.Bad += vi_.FAT.IsBadValue(v);
    }
    return;
  }
  for (uint32_t start = fat::kFirstDataCluster; start < dataEnd_;) {
    const uint32_t end = dataEnd_ - start > kBlock ? start + kBlock : dataEnd_;
    uint32_t free = 0, bad = 0, top = 0;
    for (uint32_t c = start; c < end; ++c) {
      const uint32_t raw = vi_.FAT.Raw(c);
      const uint32_t v = raw & fat::kClusterMask;
      free += v == fat::kFree;
      bad += v == fat::kBad;
      top |= raw;
    }
    l.Free += free;
    l.Bad += bad;
    if ((top & topBits) != 0) {
      for (uint32_t c = start; c < end; ++c) {
        const uint32_t raw = vi_.FAT.Raw(c);
        if ((raw & topBits) != 0)
          Add(FindingKind::Marks, c, {},
              "FAT entry " + Dec(c) + " has reserved top bits set (" + IntToHex(raw, 8) + ")");
      }
    }
    start = end;
  }
}

void Checker::Tree() {
  const std::string root = "\\";
  // FAT12 and FAT16 keep the root in its region, which no chain holds.
  const DirectoryExtent rootDir = RootDirectory(vi_);
  const uint32_t rootCluster = rootDir.Region ? 0 : vi_.RootCluster;
  if (!rootDir.Region) {
    Follow(vi_.RootCluster, root);
    if (vi_.RootCluster < fat::kFirstDataCluster || vi_.RootCluster >= dataEnd_) return;
  }
  {
    EntryChecks checks(*this, rootCluster, false);
    WalkDirectory(vi_, rootDir, checks);
  }
  if (crossLinks_.empty()) return;
  // Naming the chain that reached each cross-linked cluster first: the same
  // walk and the same marks again, without findings.
  naming_ = true;
  reached_.Clear();
  if (!rootDir.Region) Follow(vi_.RootCluster, root);
  EntryChecks checks(*this, rootCluster, true);
  WalkDirectory(vi_, rootDir, checks);
  naming_ = false;
}

void Checker::Lost() {
  CheckLayout& l = rec_.Layout;
  l.Used = uint64_t{l.DataClusters} - l.Free - l.Bad;
  // A chain marks only clusters whose entry is neither free nor bad, so
  // the marks tell at once whether any used entry went unreached.
  if (reached_.Count() == l.Used) return;
  uint32_t firstLost = fat::kFirstDataCluster;
  while (firstLost < dataEnd_ && !IsLostCandidate(firstLost)) ++firstLost;
  if (firstLost == dataEnd_) return;
  // Clusters that some lost cluster links to: the others start lost chains.
  // A second bit per cluster, on a volume with lost clusters only.
  HeldClusters linked(vi_);
  for (uint32_t c = firstLost; c < dataEnd_; ++c) {
    if (!IsLostCandidate(c)) continue;
    const uint32_t v = Value(c);
    if (v >= fat::kFirstDataCluster && v < dataEnd_) linked.Hold(v);
  }
  const uint64_t clusterBytes = vi_.BytesPerCluster;
  // Heads first, then what is left: lost loops, each from its lowest cluster.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t head = firstLost; head < dataEnd_; ++head) {
      if (!IsLostCandidate(head) || (pass == 0 && linked.Has(head))) continue;
      uint64_t n = 0;
      for (uint32_t c = head; c >= fat::kFirstDataCluster && c < dataEnd_ && IsLostCandidate(c);
           c = Value(c)) {
        reached_.Hold(c);
        ++n;
      }
      l.Lost += n;
      ++l.LostChains;
      Add(FindingKind::LostClusters, head, {},
          "lost chain from cluster " + Dec(head) + ": " + Count(n, "cluster", "clusters") + " (" +
              Dec(n * clusterBytes) + " bytes)");
    }
  }
  l.Used -= l.Lost;
}

void Checker::FsInfo() {
  const uint16_t sector = boot_.FsInfoSector;
  if (sector == 0 || sector == boot::kNoBackupBootSector) return;
  const uint64_t at = VolumeOffset(vi_) + uint64_t{sector} * boot_.BytesPerSector;
  if (sector >= boot_.ReservedSectors || !vi_.Stream->Holds(at, kSectorSize)) {
    Add(FindingKind::FsInfo, 0, {},
        "the FSInfo sector " + Dec(sector) + " lies outside the reserved sectors or the source");
    return;
  }
  vi_.Stream->Seek(at);
  const Block s = ReadSector(*vi_.Stream);
  namespace fi = layout::fsinfo;
  bool signed_ = true;
  const struct {
    const char* Name;
    size_t Offset;
    uint32_t Value;
  } signatures[] = {{"lead", fi::kLeadSignature, fi::kLeadSignatureValue},
                    {"structure", fi::kStructSignature, fi::kStructSignatureValue},
                    {"trail", fi::kTrailSignature, fi::kTrailSignatureValue}};
  for (const auto& sig : signatures) {
    const uint32_t v = Load32(s.get() + sig.Offset);
    if (v == sig.Value) continue;
    signed_ = false;
    Add(FindingKind::FsInfo, 0, {},
        std::string(sig.Name) + " signature " + IntToHex(v, 8) + ", not " + IntToHex(sig.Value, 8));
  }
  if (!signed_) return;
  const CheckLayout& l = rec_.Layout;
  const uint32_t free = Load32(s.get() + fi::kFreeCount);
  // fsck.fat counts the lost clusters as free once reclaimed: either count
  // passes.
  if (free != fi::kUnknown && free != l.Free && free != l.Free + l.Lost)
    Add(FindingKind::FsInfo, 0, {},
        "free count " + Dec(free) + ", the FAT has " + Dec(l.Free) + " free clusters");
  const uint32_t next = Load32(s.get() + fi::kNextFree);
  if (next != fi::kUnknown && (next < fat::kFirstDataCluster || next >= dataEnd_))
    Add(FindingKind::FsInfo, 0, {},
        "next-free hint " + Dec(next) + " outside clusters 2 to " + Dec(dataEnd_ - 1u));
}

void Checker::BackupBootSector() {
  const uint16_t sector = boot_.BackupBootSector;
  if (sector == 0 || sector == boot::kNoBackupBootSector) {
    Add(FindingKind::BackupBootSector, 0, {}, "missing (the boot sector names none)");
    return;
  }
  const uint64_t at = VolumeOffset(vi_) + uint64_t{sector} * boot_.BytesPerSector;
  if (sector >= boot_.ReservedSectors || !vi_.Stream->Holds(at, kSectorSize)) {
    Add(FindingKind::BackupBootSector, 0, {},
        "unreadable: sector " + Dec(sector) + " lies outside the reserved sectors or the source");
    return;
  }
  Block primary, backup;
  try {
    vi_.Stream->Seek(VolumeOffset(vi_));
    primary = ReadSector(*vi_.Stream);
    vi_.Stream->Seek(at);
    backup = ReadSector(*vi_.Stream);
  } catch (const EReadError&) {
    Add(FindingKind::BackupBootSector, 0, {}, "unreadable: sector " + Dec(sector));
    return;
  }
  std::string fields;
  for (const BootField& f : kBootFields) {
    if (std::memcmp(primary.get() + f.Offset, backup.get() + f.Offset, f.Size) == 0) continue;
    if (!fields.empty()) fields += ", ";
    fields += f.Name;
  }
  if (!fields.empty())
    Add(FindingKind::BackupBootSector, 0, {},
        "sector " + Dec(sector) + " differs from the boot sector in: " + fields);
}

void Checker::Run() {
  // FAT12 and FAT16 have no backup boot sector and no FSInfo.
  const bool fat32 = vi_.Kind == FatKind::Fat32;
  Geometry();
  VolumeSize();
  if (fat32) BackupBootSector();
  if (!fat32) RootRegion();
  LoadFats();
  Marks();
  Census();
  Tree();
  Lost();
  if (fat32) FsInfo();
}

ConsistencyRecord CheckConsistency(TVolumeInfo& vi, const BootSectorRecord& boot,
                                   uint64_t partitionBytes) {
  ConsistencyRecord rec;
  Checker(vi, boot, partitionBytes, rec).Run();
  return rec;
}

}  // namespace fatscope
