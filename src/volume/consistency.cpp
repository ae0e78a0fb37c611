/*
 * Checks a FAT12, FAT16 or FAT32 volume and collects findings. Checker::Run works in a fixed
 * order: geometry, volume size, backup boot sector or root region, FAT copies, the marks in
 * entries 0 and 1, then a census of free and bad entries. Next comes a walk of the directory tree,
 * in which EntryChecks tests each entry and Checker::Follow marks each chain's clusters as
 * reached; lost chains are then found among the used clusters left unmarked, and FSInfo is checked
 * last. Every finding is counted in the ConsistencyRecord by kind and severity, but only the first
 * ones of each kind are kept, and only a kept finding gets its entry named in the path table. When
 * cross-links were kept, a second walk names the chain that reached each cross-linked cluster
 * first.
 */
#include "volume/consistency.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "rtl/exceptions.h"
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

// One row per FindingCode: its printed name, the kind it counts under, and its severity.
struct CodeInfo {
  const char* Name;
  FindingKind Kind;
  Severity Level;
};
constexpr Severity kError = Severity::Error, kWarning = Severity::Warning, kNote = Severity::Note;
// By FindingCode, in its order.
constexpr CodeInfo kCodes[] = {
    {"volume-past-partition", FindingKind::VolumeSize, kError},
    {"volume-past-source", FindingKind::VolumeSize, kError},
    {"root-entry-count-zero", FindingKind::VolumeSize, kError},
    {"root-entry-count-partial", FindingKind::VolumeSize, kWarning},
    {"backup-boot-missing", FindingKind::BackupBootSector, kWarning},
    {"backup-boot-outside", FindingKind::BackupBootSector, kWarning},
    {"backup-boot-unreadable", FindingKind::BackupBootSector, kWarning},
    {"backup-boot-differs", FindingKind::BackupBootSector, kWarning},
    {"backup-boot-dirty-byte", FindingKind::BackupBootSector, kNote},
    {"fsinfo-outside", FindingKind::FsInfo, kWarning},
    {"fsinfo-signature", FindingKind::FsInfo, kWarning},
    {"fsinfo-free-count", FindingKind::FsInfo, kWarning},
    {"fsinfo-next-free", FindingKind::FsInfo, kWarning},
    {"fat-active-copy-missing", FindingKind::FatCopies, kError},
    {"fat-copy-past-source", FindingKind::FatCopies, kError},
    {"fat-copies-differ", FindingKind::FatCopies, kWarning},
    {"fat-copies-differ-in-state", FindingKind::FatCopies, kNote},
    {"media-byte", FindingKind::Marks, kWarning},
    {"dirty-volume", FindingKind::Marks, kWarning},
    {"hard-error", FindingKind::Marks, kWarning},
    {"reserved-top-bits", FindingKind::Marks, kWarning},
    {"first-cluster-outside", FindingKind::Chains, kError},
    {"chain-into-free", FindingKind::Chains, kError},
    {"chain-into-bad", FindingKind::Chains, kError},
    {"chain-loop", FindingKind::Chains, kError},
    {"cross-link", FindingKind::Chains, kError},
    {"chain-to-reserved", FindingKind::Chains, kError},
    {"chain-outside", FindingKind::Chains, kError},
    {"directory-size", FindingKind::Chains, kWarning},
    {"directory-no-cluster", FindingKind::Chains, kError},
    {"file-size-zero", FindingKind::Chains, kWarning},
    {"file-chain-short", FindingKind::Chains, kError},
    {"file-chain-long", FindingKind::Chains, kWarning},
    {"lost-chain", FindingKind::LostClusters, kWarning},
    {"dot-entry", FindingKind::Entries, kError},
    {"dotdot-entry", FindingKind::Entries, kError},
    {"dot-out-of-place", FindingKind::Entries, kError},
    {"long-name-checksum", FindingKind::Entries, kWarning},
    {"orphaned-slots", FindingKind::Entries, kWarning},
    {"bad-short-name", FindingKind::Entries, kWarning},
    {"bad-write-stamp", FindingKind::Entries, kWarning},
    {"bad-creation-stamp", FindingKind::Entries, kWarning},
    {"bad-access-date", FindingKind::Entries, kWarning},
    {"exfat-must-be-zero", FindingKind::BootRegion, kError},
    {"exfat-boot-checksum", FindingKind::BootRegion, kError},
    {"exfat-extended-signatures", FindingKind::BootRegion, kWarning},
    {"exfat-backup-missing", FindingKind::BootRegion, kWarning},
    {"exfat-backup-differs", FindingKind::BootRegion, kWarning},
    {"exfat-volume-dirty", FindingKind::Marks, kWarning},
    {"exfat-media-failure", FindingKind::Marks, kWarning},
    {"exfat-bitmap-missing", FindingKind::Allocation, kError},
    {"exfat-bitmap-short", FindingKind::Allocation, kError},
    {"exfat-used-not-owned", FindingKind::Allocation, kWarning},
    {"exfat-owned-free", FindingKind::Allocation, kError},
    {"exfat-upcase-missing", FindingKind::Entries, kError},
    {"exfat-upcase-checksum", FindingKind::Entries, kError},
    {"exfat-upcase-unread", FindingKind::Entries, kWarning},
    {"exfat-label-missing", FindingKind::Entries, kNote},
    {"exfat-set-checksum", FindingKind::Entries, kError},
    {"exfat-name-hash", FindingKind::Entries, kError},
    {"exfat-valid-length", FindingKind::Entries, kError},
    {"exfat-stream-past-heap", FindingKind::Chains, kError},
};
static_assert(std::size(kCodes) == kFindingCodes, "every code has its name, kind and severity");

// Indexes by the code's value, so kCodes' rows must stay in the enum's order.
const CodeInfo& InfoOf(FindingCode code) { return kCodes[static_cast<size_t>(code)]; }

// Bytes a short name may not hold (besides those below 0x20).
constexpr std::string_view kBadNameBytes = "\"*+,./:;<=>?[\\]|\x7F";
struct ByteSet {
  bool Byte[256];
};
// Built at compile time: bytes below 0x20 and the bytes of kBadNameBytes are marked.
constexpr ByteSet kBadName = [] {
  ByteSet set{};
  for (int b = 0; b < 0x20; ++b) set.Byte[b] = true;
  for (const char c : kBadNameBytes) set.Byte[static_cast<uint8_t>(c)] = true;
  return set;
}();

class Checker;
class EntryChecks;

// Names the entry a finding is about; resolved into a node of the path
// table only when the finding is kept.
class Where {
 public:
  // A Where holds only pointers. Node() makes the path node when Add keeps the finding, so the
  // entry it points at must still be live then; Add calls it at once.
  static Where None() { return {}; }
  static Where Root() { return Where(nullptr, nullptr, true); }
  static Where Directory(EntryChecks& checks) { return Where(&checks, nullptr, false); }
  static Where Entry(EntryChecks& checks, const DirEntry& e) { return Where(&checks, &e, false); }
  uint32_t Node() const;

 private:
  Where() = default;
  Where(EntryChecks* checks, const DirEntry* e, bool root) : checks_(checks), e_(e), root_(root) {}
  EntryChecks* checks_ = nullptr;
  const DirEntry* e_ = nullptr;
  bool root_ = false;
};

// The walk's consumer: every entry, with its long-name slots.
class EntryChecks {
 public:
  static constexpr bool kEntersDeleted = false;
  static constexpr bool kWantsSlots = true;
  EntryChecks(Checker& checker, PathTable& paths, uint32_t root, bool naming)
      : checker_(checker), paths_(paths), root_(root), naming_(naming) {
    // The root level starts with Dot and DotDot true, so no missing-dot finding is raised for it,
    // and its node is the table's root.
    levels_.push_back({root, root, 0, PathTable::kRoot, 0, 0, true, true});
  }
  bool Shows(const DirEntry&) const { return true; }
  void Visit(const DirEntry& e, VisitKind kind);
  void Leave();

  // Nodes of the path table, made on first use: the directory being
  // listed, and an entry in it.
  uint32_t DirectoryNode();
  uint32_t EntryNode(const DirEntry& e);

 private:
  // An open directory. Its name is kept (not its path), so an entry costs
  // nothing to name until a finding about it is kept.
  struct Level {
    // First is the directory's first cluster, which "." must match; Parent is the enclosing
    // directory's, which ".." must match. Seen counts the entries so far, giving each entry its
    // position.
    uint32_t First, Parent;
    uint64_t Seen;
    uint32_t Node;    // in the path table; kNoEntry until a finding needs it
    uint32_t NameAt;  // in names_
    uint8_t NameSize;
    bool Dot, DotDot;
  };
  void DotEntry(const DirEntry& e, Level& level, uint64_t index);
  void Slots(const DirEntry& e);
  void Fields(const DirEntry& e);

  Checker& checker_;
  PathTable& paths_;
  uint32_t root_;
  bool naming_;
  std::vector<Level> levels_;
  std::string names_;  // the open levels' names, one after the other
};

// The root names the root, Where::None names no entry, and an entry or a directory gets a node
// made during this call.
uint32_t Where::Node() const {
  if (root_) return PathTable::kRoot;
  if (!checks_) return kNoEntry;
  return e_ ? checks_->EntryNode(*e_) : checks_->DirectoryNode();
}

class Checker {
 public:
  Checker(TVolumeInfo& vi, const BootSectorRecord& b, uint64_t partitionBytes,
          ConsistencyRecord& rec)
      : vi_(vi), boot_(b), partitionBytes_(partitionBytes), rec_(rec), reached_(vi) {}

  void Run();
  // Follows the chain from `first`, marks its clusters reached and returns
  // their count; `where` names the entry in findings.
  uint64_t Follow(uint32_t first, const Where& where);
  // Counts a finding and keeps it while its kind has room; true when kept.
  bool Add(FindingCode code, uint32_t cluster, std::initializer_list<uint64_t> values = {},
           const Where& where = Where::None()) {
    // In the naming walk no finding is counted or kept. Otherwise rec_.Count tallies the finding
    // and refuses it once its kind holds kShownPerKind, and only a kept finding has its entry
    // resolved to a path node.
    if (naming_ || !rec_.Count(code)) return false;
    Finding f;
    f.Code = code;
    f.Cluster = cluster;
    // Values beyond the room in f.Values are dropped.
    std::copy_n(values.begin(), std::min(values.size(), f.Values.size()), f.Values.begin());
    f.Entry = where.Node();
    rec_.Findings.push_back(f);
    return true;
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
  // Used, not bad, and not yet reached by any chain: the clusters Lost looks for.
  bool IsLostCandidate(uint32_t c) const {
    const uint32_t v = Value(c);
    return v != fat::kFree && !vi_.FAT.IsBadValue(v) && !reached_.Has(c);
  }
  uint64_t CountRest(uint32_t c) const;
  // Hexadecimal digits of a FAT value as wide as the kind's entries.
  uint32_t ValueDigits() const {
    // FAT32, FAT16 and FAT12 entries are 32, 16 and 12 bits wide, shown as 8, 4 and 3 hex digits.
    return vi_.Kind == FatKind::Fat32 ? 8 : vi_.Kind == FatKind::Fat16 ? 4 : 3;
  }

  TVolumeInfo& vi_;
  // Owns the bytes that vi_.FAT views once LoadFats switches to another active copy.
  std::unique_ptr<SourceBytes> active_;  // an active FAT copy other than the first
  const BootSectorRecord& boot_;
  uint64_t partitionBytes_;
  ConsistencyRecord& rec_;
  HeldClusters reached_;
  // Clusters 2 to dataEnd_ - 1 are data clusters. Geometry sets this before any check uses it.
  uint32_t dataEnd_ = fat::kFirstDataCluster;  // one past the last data cluster
  // 0-based copy number; findings show it 1-based.
  uint8_t activeCopy_ = 0;
  bool mirrored_ = true;
  // Cross-links: the cluster and the finding's index in rec_.Findings,
  // for naming the chain that reached the cluster first.
  std::unordered_map<uint32_t, size_t> crossLinks_;
  bool naming_ = false;
};

}  // namespace

// Field i is bit i of the mask BackupBootSector builds, so the order here fixes the mask's meaning
// and the value of kDirtyByteField.
constexpr BootField kBootFields[] = {
    {"jump", "jump", boot::kJump, 3},
    {"OEM ID", "oem_id", boot::kOemName, boot::kOemNameSize},
    {"bytes per sector", "bytes_per_sector", boot::kBytesPerSector, 2},
    {"sectors per cluster", "sectors_per_cluster", boot::kSectorsPerCluster, 1},
    {"reserved sectors", "reserved_sectors", boot::kReservedSectors, 2},
    {"number of FATs", "number_of_fats", boot::kNumberOfFats, 1},
    {"root entry count", "root_entry_count", boot::kRootEntryCount, 2},
    {"total sectors (16-bit)", "total_sectors_16", boot::kTotalSectors16, 2},
    {"media", "media", boot::kMedia, 1},
    {"sectors per FAT (16-bit)", "sectors_per_fat_16", boot::kSectorsPerFat16, 2},
    {"sectors per track and heads", "geometry", boot::kSectorsPerFat16 + 2, 4},
    {"hidden sectors", "hidden_sectors", boot::kHiddenSectors, 4},
    {"total sectors", "total_sectors_32", boot::kTotalSectors32, 4},
    {"sectors per FAT", "sectors_per_fat", boot::kSectorsPerFat32, 4},
    {"ext flags", "ext_flags", boot::kExtFlags, 2},
    {"version", "fs_version", boot::kFsVersion, 2},
    {"root cluster", "root_cluster", boot::kRootCluster, 4},
    {"FSInfo sector", "fsinfo_sector", boot::kFsInfoSector, 2},
    {"backup boot sector", "backup_boot_sector", boot::kBackupBootSector, 2},
    {"reserved", "reserved", boot::kReserved, 12},
    {"drive number", "drive_number", boot::kDriveNumber, 1},
    {"reserved", "dirty_byte", boot::kReserved1, 1},
    {"boot signature", "boot_signature", boot::kBootSignature, 1},
    {"volume serial", "volume_serial", boot::kVolumeSerial, 4},
    {"volume label", "volume_label", boot::kVolumeLabel, boot::kVolumeLabelSize},
    {"system ID", "system_id", boot::kSystemId, boot::kSystemIdSize},
    {"boot code", "boot_code", boot::kBootCode, layout::kSignature - boot::kBootCode},
    {"signature", "signature", layout::kSignature, 2},
};
const size_t kBootFieldCount = std::size(kBootFields);
namespace {
// The byte whose flags a system sets while the volume is mounted: bit 0
// dirty, bit 1 "test the surface"; the backup keeps them clear.
constexpr size_t kDirtyByteField = 21;
// Flag bits 0 and 1: the only bits a dirty-byte difference may touch and still count as a note.
constexpr uint8_t kDirtyFlags = 0x03;
// Keeps index 21 tied to the dirty byte if kBootFields is reordered.
static_assert(kBootFields[kDirtyByteField].Offset == boot::kReserved1, "the dirty byte's field");
}  // namespace
static_assert(std::size(kBootFields) <= 64, "a mask of 64 bits holds the differing fields");

const char* FindingCodeName(FindingCode code) { return InfoOf(code).Name; }
FindingKind KindOf(FindingCode code) { return InfoOf(code).Kind; }
Severity SeverityOf(FindingCode code) { return InfoOf(code).Level; }

// Indexed by Severity's value, in the order error, warning, note.
const char* SeverityName(Severity severity) {
  static constexpr const char* kNames[kSeverities] = {"error", "warning", "note"};
  return kNames[static_cast<size_t>(severity)];
}

// which comes from a finding's values, so an index outside 0–2 yields an empty name instead of
// reading past the array.
const char* FsInfoSignatureName(uint64_t which) {
  static constexpr const char* kNames[] = {"lead", "structure", "trail"};
  return which < std::size(kNames) ? kNames[which] : "";
}

// Names longer than 255 bytes are cut to fit NameSize's uint8_t: a 300-byte name keeps its first
// 255 bytes.
uint32_t PathTable::Add(uint32_t parent, std::string_view name) {
  const uint64_t at = names_.size();
  names_.append(name.substr(0, UINT8_MAX));
  nodes_.push_back({parent, static_cast<uint8_t>(names_.size() - at), at});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

// Gathers the ancestors up to the root, then appends separator and name from the top down: "b"
// under "a" under the root, with '/', gives "/a/b". An unknown node gives an empty string, and the
// root gives the separator alone.
std::string PathTable::PathOf(uint32_t node, char separator) const {
  if (node >= nodes_.size()) return {};
  if (node == kRoot) return std::string(1, separator);
  std::vector<uint32_t> up;
  size_t bytes = 0;
  for (uint32_t n = node; n != kRoot && n < nodes_.size(); n = nodes_[n].Parent) {
    up.push_back(n);
    bytes += 1 + nodes_[n].NameSize;
  }
  std::string path;
  path.reserve(bytes);
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    path += separator;
    path.append(names_, nodes_[*it].NameAt, nodes_[*it].NameSize);
  }
  return path;
}

// Sums the per-kind counts, which include findings that were counted but not kept.
uint64_t ConsistencyRecord::Total() const {
  uint64_t total = 0;
  for (const uint64_t n : Counts) total += n;
  return total;
}

// The severity tallies count every finding. The return is true only for the first kShownPerKind
// findings of a kind, because the comparison uses the count from before it is raised.
bool ConsistencyRecord::Count(FindingCode code) {
  const Severity severity = SeverityOf(code);
  ++BySeverity[static_cast<size_t>(severity)];
  if (severity == Severity::Note) ++NotesByKind[static_cast<size_t>(KindOf(code))];
  return Counts[static_cast<size_t>(KindOf(code))]++ < kShownPerKind;
}

uint64_t ChosenPartitionBytes(const MbrRecord& mbr) {
  // The number as --partition took it (from kFirstPartition), or 0 for
  // entry 0 read without one.
  const uint32_t n = mbr.Chosen.Number;
  // Partition 0 means entry 0; any other number is turned into a 0-based index from
  // kFirstPartition.
  const uint32_t index = n == 0 ? 0 : n - kFirstPartition;
  // A GPT entry gives (LastLba - FirstLba + 1) × LbaBytes, so FirstLba 2048, LastLba 4095 and
  // 512-byte LBAs give 1048576 bytes. An inverted range, like an entry not found, gives 0, which
  // VolumeSize reads as no partition size.
  if (mbr.Gpt) {
    for (const GptEntry& e : mbr.Gpt->Used)
      if (e.Index == index && e.LastLba >= e.FirstLba)
        return (e.LastLba - e.FirstLba + 1) * mbr.Gpt->LbaBytes;
    return 0;
  }
  // Numbers below kFirstLogicalPartition are primary table entries, counted in kSectorBytes units;
  // higher numbers index the logical entries, starting from kFirstLogicalPartition.
  if (n < kFirstLogicalPartition && index < mbr.Table.size())
    return uint64_t{mbr.Table[index].SectorCount} * layout::mbr::kSectorBytes;
  if (mbr.Logical && n - kFirstLogicalPartition < mbr.Logical->Entries.size())
    return uint64_t{mbr.Logical->Entries[n - kFirstLogicalPartition].SectorCount} *
           layout::mbr::kSectorBytes;
  return 0;
}

// The entry checks.

uint32_t EntryChecks::DirectoryNode() {
  // Walks up to the deepest level that already has a node, then makes one for each level below it,
  // so later findings in the same directory reuse them.
  size_t i = levels_.size() - 1;
  while (levels_[i].Node == kNoEntry) --i;  // the root's is set
  for (++i; i < levels_.size(); ++i) {
    Level& l = levels_[i];
    l.Node = paths_.Add(levels_[i - 1].Node, std::string_view(names_).substr(l.NameAt, l.NameSize));
  }
  return levels_.back().Node;
}

// Adds a fresh node on every call, so each kept finding about an entry adds one to the table.
uint32_t EntryChecks::EntryNode(const DirEntry& e) {
  char name[kShortNameBufferBytes];
  const size_t size = e.PutName(name);
  return paths_.Add(DirectoryNode(), std::string_view(name, size));
}

void EntryChecks::Visit(const DirEntry& e, VisitKind kind) {
  Level& level = levels_.back();
  // Seen counts every entry, deleted and dot entries too, so index is the entry's position in the
  // directory.
  const uint64_t index = level.Seen++;
  if (e.IsDot()) {
    if (!naming_) DotEntry(e, level, index);
    return;
  }
  // The naming walk only retraces chains. The first walk did not follow deleted entries either, so
  // both walks mark the same clusters.
  if (naming_ && e.IsDeleted()) return;
  const Where here = Where::Entry(*this, e);
  if (!naming_) {
    Slots(e);
    // A deleted entry's slots still count as orphans, but its fields and its chain are not looked
    // at.
    if (e.IsDeleted()) return;
    Fields(e);
  }
  // A volume label holds no chain.
  if (e.IsVolumeLabel()) return;
  if (e.IsDirectory()) {
    // A directory entry's size field should be 0. An entry without a first cluster gets a finding,
    // and Follow then returns 0 for it.
    if (e.Size() != 0) checker_.Add(FindingCode::DirectorySize, e.FirstCluster(), {e.Size()}, here);
    if (e.FirstCluster() == 0) checker_.Add(FindingCode::DirectoryNoCluster, 0, {}, here);
    checker_.Follow(e.FirstCluster(), here);
    // An entered directory opens a level. Its name goes into names_, so a path node is made only
    // if a finding needs one.
    if (kind == VisitKind::Enter) {
      char name[kShortNameBufferBytes];
      const size_t size = e.PutName(name);
      const auto at = static_cast<uint32_t>(names_.size());
      names_.append(name, size);
      levels_.push_back({e.FirstCluster(), level.First, 0, kNoEntry, at, static_cast<uint8_t>(size),
                         false, false});
    }
    return;
  }
  const uint64_t clusters = checker_.Follow(e.FirstCluster(), here);
  if (naming_) return;
  const uint64_t bytes = checker_.BytesPerCluster();
  if (bytes == 0) return;
  // Clusters the size needs, rounded up: 10000 bytes with 4096-byte clusters need 3.
  const uint64_t needed = (uint64_t{e.Size()} + bytes - 1) / bytes;
  // A size of 0 with a chain is its own finding. A size of 0 without a chain needs 0 clusters and
  // passes.
  if (e.Size() == 0 && e.FirstCluster() != 0) {
    checker_.Add(FindingCode::FileSizeZero, e.FirstCluster(), {}, here);
  } else if (clusters < needed) {
    checker_.Add(FindingCode::FileChainShort, e.FirstCluster(), {e.Size(), clusters, needed}, here);
  } else if (clusters > needed && e.Size() != 0) {
    checker_.Add(FindingCode::FileChainLong, e.FirstCluster(), {e.Size(), clusters, needed}, here);
  }
}

// A missing "." or "..", or one pointing elsewhere, is reported on leaving, named through the
// directory's node before its level is popped. names_ is cut back to where the level's name began.
void EntryChecks::Leave() {
  const Level& level = levels_.back();
  if (!level.Dot) checker_.Add(FindingCode::DotEntry, level.First, {}, Where::Directory(*this));
  if (!level.DotDot)
    checker_.Add(FindingCode::DotDotEntry, level.First, {}, Where::Directory(*this));
  names_.resize(level.NameAt);
  levels_.pop_back();
}

void EntryChecks::DotEntry(const DirEntry& e, Level& level, uint64_t index) {
  static constexpr char kDotName[] = ".          ";
  static constexpr char kDotDotName[] = "..         ";
  const auto* name = reinterpret_cast<const char*>(e.Raw() + layout::dir::kName);
  // "." must be the first entry and point at the directory itself; ".." must be the second and
  // point at the parent, where a root parent may also be given as 0. A wrong cluster leaves the
  // flag false, so Leave reports it.
  if (index == 0 && std::memcmp(name, kDotName, layout::dir::kNameSize) == 0) {
    level.Dot = e.FirstCluster() == level.First;
  } else if (index == 1 && std::memcmp(name, kDotDotName, layout::dir::kNameSize) == 0) {
    // A ".." to the root holds 0; some systems store the root's cluster.
    const uint32_t to = e.FirstCluster();
    level.DotDot = level.Parent == root_ ? to == 0 || to == root_ : to == level.Parent;
  } else if (levels_.size() == 1 || index > 1) {
    checker_.Add(FindingCode::DotOutOfPlace, e.FirstCluster(), {}, Where::Entry(*this, e));
  }
}

void EntryChecks::Slots(const DirEntry& e) {
  const LongNameSlots& s = e.Slots();
  if (s.Seen == 0) return;
  // The slots after the last deleted one belong to this entry; live ones
  // before a deleted one, and any beyond what a set may hold, to none.
  size_t begin = 0;
  // Slots seen beyond the Count that were kept start out as orphans.
  uint64_t orphans = s.Seen - s.Count;
  // Each deleted slot orphans the live slots since the previous deleted one. With slots A, deleted
  // B, C and D, A is orphaned, and C and D belong to the entry.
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
    // A set must start at the slot marked last, with sequence count, and count down to 1, with no
    // other slot marked last; three slots need sequences 3, 2, 1. A set out of order is counted as
    // orphans instead.
    bool ordered = set[0].IsLast() && set[0].Sequence() == count;
    for (size_t i = 0; ordered && i < count; ++i)
      ordered = set[i].Sequence() == count - i && (i == 0 || !set[i].IsLast());
    if (!ordered) {
      orphans += count;
    } else {
      const uint8_t sum = e.Checksum();
      // Only the first slot with a wrong checksum is reported.
      for (size_t i = 0; i < count; ++i) {
        if (set[i].Checksum() != sum) {
          checker_.Add(FindingCode::LongNameChecksum, e.FirstCluster(), {set[i].Checksum(), sum},
                       Where::Entry(*this, e));
          break;
        }
      }
    }
  }
  if (orphans)
    checker_.Add(FindingCode::OrphanedSlots, e.FirstCluster(), {orphans}, Where::Entry(*this, e));
}

void EntryChecks::Fields(const DirEntry& e) {
  const uint8_t* raw = e.Raw() + layout::dir::kName;
  if (!e.IsVolumeLabel()) {
    // A name may not start with a space or hold a kBadName byte anywhere, except that kKanjiE5 is
    // allowed as the first byte.
    bool bad = raw[0] == ' ';
    for (size_t i = 0; i < layout::dir::kNameSize && !bad; ++i)
      bad = kBadName.Byte[raw[i]] && !(i == 0 && raw[0] == layout::dir::kKanjiE5);
    if (bad) checker_.Add(FindingCode::BadShortName, e.FirstCluster(), {}, Where::Entry(*this, e));
  }
  const DosStamp w = e.Write();
  // A date and time that are both 0 mean unset, and are not checked.
  if ((w.Date | w.Time) != 0 && !IsValidDosStamp(w.Date, w.Time))
    checker_.Add(FindingCode::BadWriteStamp, e.FirstCluster(), {w.Date, w.Time},
                 Where::Entry(*this, e));
  const DosStamp c = e.Creation();
  // A creation stamp is also bad when its tenths byte exceeds 199.
  if ((c.Date | c.Time) != 0 && (!IsValidDosStamp(c.Date, c.Time) || e.CreationTenths() > 199))
    checker_.Add(FindingCode::BadCreationStamp, e.FirstCluster(), {c.Date, c.Time},
                 Where::Entry(*this, e));
  // The access date is checked as a stamp with time 0.
  if (e.AccessDate() != 0 && !IsValidDosStamp(e.AccessDate(), 0))
    checker_.Add(FindingCode::BadAccessDate, e.FirstCluster(), {e.AccessDate()},
                 Where::Entry(*this, e));
}

// The checker.

bool Checker::InChain(uint32_t first, uint32_t cluster, uint64_t steps) const {
  // True when cluster is among the first steps clusters from first. Follow passes the count it has
  // reached, so a hit means the chain has come back to itself.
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
  // At most DataClusters steps, so a loop in the joined chain still ends. Counts clusters whose
  // entries are in use, stopping after an end or reserved value.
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

uint64_t Checker::Follow(uint32_t first, const Where& where) {
  // First cluster 0 means the entry has no chain.
  if (first == 0) return 0;
  if (first < fat::kFirstDataCluster || first >= dataEnd_) {
    Add(FindingCode::FirstClusterOutside, first, {}, where);
    return 0;
  }
  uint64_t n = 0;
  for (uint32_t c = first;;) {
    const uint32_t v = Value(c);
    // The entry of c itself is free or bad, so the chain ran into it, and c is not counted.
    if (v == fat::kFree) {
      Add(FindingCode::ChainIntoFree, c, {}, where);
      return n;
    }
    if (vi_.FAT.IsBadValue(v)) {
      Add(FindingCode::ChainIntoBad, c, {}, where);
      return n;
    }
    // A cluster already reached belongs either to this chain (a loop) or to an earlier one (a
    // cross-link). A cross-link's count adds the shared rest, so the size checks still see the
    // whole file.
    if (reached_.Has(c)) {
      if (naming_) return n;
      if (InChain(first, c, n)) {
        Add(FindingCode::ChainLoop, c, {}, where);
      } else {
        // The finding's index is kept only when the finding is, so the naming walk can fill in its
        // Other.
        if (Add(FindingCode::CrossLink, c, {}, where))
          crossLinks_.emplace(c, rec_.Findings.size() - 1);
        return n + CountRest(c);
      }
      return n;
    }
    reached_.Hold(c);
    ++n;
    // In the naming walk, the first chain to reach a cross-linked cluster names it. The second
    // walk retraces the first, so this is also the chain that reached the cluster first there.
    if (naming_) {
      const auto it = crossLinks_.find(c);
      if (it != crossLinks_.end() && rec_.Findings[it->second].Other == kNoEntry)
        rec_.Findings[it->second].Other = where.Node();
    }
    // The current cluster is counted before its link is judged, and an end value finishes a valid
    // chain.
    if (vi_.FAT.IsEndValue(v)) return n;
    if (vi_.FAT.IsReservedValue(v)) {
      // The value is shown with ValueDigits hex digits.
      Add(FindingCode::ChainToReserved, c, {v, ValueDigits()}, where);
      return n;
    }
    if (v < fat::kFirstDataCluster || v >= dataEnd_) {
      Add(FindingCode::ChainOutside, c, {v}, where);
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
  // Reserved sectors come first, then the FAT copies, then the root region: 32 reserved sectors,
  // two FATs of 1000 sectors and no root region put data at sector 2032.
  l.DataFirstSector = uint64_t{boot_.ReservedSectors} +
                      uint64_t{boot_.NumberOfFats} * boot_.SectorsPerFat + boot_.RootSectors;
  l.RootSectors = boot_.RootSectors;
  l.RootEntries = vi_.RootEntries;
  const uint64_t clusters = vi_.DataClusters;
  l.DataClusters = vi_.DataClusters;
  l.DataLastSector = l.DataFirstSector + clusters * boot_.SectorsPerCluster - 1;
  // One past the last data cluster: 1000 clusters give 1002, so clusters 2 to 1001 are valid.
  dataEnd_ = static_cast<uint32_t>(clusters + fat::kFirstDataCluster);
}

void Checker::RootRegion() {
  const uint64_t bytes = uint64_t{boot_.RootEntryCount} * layout::dir::kEntrySize;
  // A zero count leaves FAT12 or FAT16 with no root. A count whose bytes do not fill whole sectors
  // is partial: 500 entries are 16000 bytes, 128 past 31 sectors of 512.
  if (boot_.RootEntryCount == 0) {
    Add(FindingCode::RootEntryCountZero, 0);
  } else if (boot_.BytesPerSector && bytes % boot_.BytesPerSector != 0) {
    Add(FindingCode::RootEntryCountPartial, 0, {boot_.RootEntryCount, bytes, boot_.RootSectors});
  }
}

void Checker::VolumeSize() {
  const uint64_t bytes = rec_.Layout.TotalSectors * boot_.BytesPerSector;
  // partitionBytes_ 0 means no partition size is known.
  if (partitionBytes_ && bytes > partitionBytes_)
    Add(FindingCode::VolumePastPartition, 0, {rec_.Layout.TotalSectors, bytes, partitionBytes_});
  // A negative size means the source's size is unknown, and that test is skipped.
  const int64_t size = vi_.Stream->Size();
  if (size >= 0 && !SourceHolds(size, VolumeOffset(vi_), bytes))
    Add(FindingCode::VolumePastSource, 0,
        {rec_.Layout.TotalSectors, bytes, static_cast<uint64_t>(size)});
}

void Checker::LoadFats() {
  // Mirroring is on while the kMirroringOff bit is clear, and copy 0 is then used. Otherwise
  // kActiveFatMask picks the active copy; a copy that does not exist gives a finding (shown
  // 1-based) and a fallback to copy 0.
  mirrored_ = (boot_.ExtFlags & boot::kMirroringOff) == 0;
  activeCopy_ = mirrored_ ? 0 : static_cast<uint8_t>(boot_.ExtFlags & boot::kActiveFatMask);
  if (!mirrored_ && activeCopy_ >= boot_.NumberOfFats) {
    Add(FindingCode::FatActiveCopyMissing, 0, {activeCopy_ + 1u, boot_.NumberOfFats});
    activeCopy_ = 0;
  }
  if (activeCopy_ != 0) {
    // The first copy is loaded already; another active one replaces it.
    if (!vi_.Stream->Holds(FatPosition(vi_, activeCopy_), FatBytes(vi_))) throw EReadError();
    // Loads the whole copy. The Holds test has already thrown EReadError when the source is too
    // short for it.
    active_ = std::make_unique<SourceBytes>(
        vi_.Stream->Load(FatPosition(vi_, activeCopy_), FatBytes(vi_)));
    vi_.FAT = FatTable(active_->Data(), vi_.FAT.Entries(), vi_.Kind, activeCopy_);
  }
  if (!mirrored_) return;  // only the active copy counts
  // Each other copy is compared with the FAT loaded first, and only while mirroring is on.
  for (uint8_t copy = 1; copy < boot_.NumberOfFats; ++copy) CompareCopy(copy);
}

void Checker::CompareCopy(uint8_t copy) {
  const uint64_t bytes = FatBytes(vi_);
  // A copy the source does not wholly hold is reported and not compared.
  if (!vi_.Stream->Holds(FatPosition(vi_, copy), bytes)) {
    Add(FindingCode::FatCopyPastSource, 0, {copy + 1u});
    return;
  }
  const Block chunk = AllocBlock(std::min<uint64_t>(bytes, kCompareChunk));
  uint64_t differ = 0;
  std::vector<uint64_t> first;
  // Entry 1's state bits alone differ (none on FAT12, which keeps no state).
  const uint32_t stateBits = vi_.FAT.CleanShutdownBit() | vi_.FAT.NoHardErrorBit();
  // stateOnly starts true only when the kind has state bits. It stays true while every difference
  // lies in entry 1 and touches those bits alone.
  bool stateOnly = stateBits != 0;
  const auto differs = [&](uint64_t entry, uint32_t mine, uint32_t other) {
    // Keeps the indices of the first kFirstDifferences differing entries for the finding.
    if (first.size() < kFirstDifferences) first.push_back(entry);
    stateOnly = stateOnly && entry == 1 && ((mine ^ other) & ~stateBits) == 0;
    ++differ;
  };
  if (vi_.Kind != FatKind::Fat32) {
    // At most 128 KiB: the whole copy, entry by entry through the table.
    const Block whole = AllocBlock(bytes);
    vi_.Stream->Seek(FatPosition(vi_, copy));
    vi_.Stream->ReadBuffer(whole.get(), static_cast<size_t>(bytes));
    // FAT12 entries share bytes, so both copies are compared entry by entry through FatTable
    // rather than byte by byte.
    const FatTable other(whole.get(), vi_.FAT.Entries(), vi_.Kind, copy);
    for (uint64_t c = 0; c < vi_.FAT.Entries(); ++c) {
      const uint32_t a = vi_.FAT.Raw(static_cast<uint32_t>(c)),
                     b = other.Raw(static_cast<uint32_t>(c));
      if (a != b) differs(c, a, b);
    }
  }
  constexpr size_t kEntry = FatTable::kEntryBytes;
  // FAT32 copies are compared in 1 MiB pieces. A piece equal as a whole is skipped; any other is
  // searched one kEntryBytes entry at a time.
  for (uint64_t at = 0; vi_.Kind == FatKind::Fat32 && at < bytes; at += kCompareChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, bytes - at));
    vi_.Stream->Seek(FatPosition(vi_, copy) + at);
    vi_.Stream->ReadBuffer(chunk.get(), n);
    const uint8_t* mine = vi_.FAT.Bytes() + at;
    if (std::memcmp(mine, chunk.get(), n) == 0) continue;
    for (size_t i = 0; i + kEntry <= n; i += kEntry) {
      if (std::memcmp(mine + i, chunk.get() + i, kEntry) == 0) continue;
      differs((at + i) / kEntry, Load32(mine + i), Load32(chunk.get() + i));
    }
  }
  if (differ == 0) return;
  if (stateOnly) {
    Add(FindingCode::FatCopiesDifferInState, 1, {copy + 1u, differ});
    return;
  }
  // The finding names the first differing entry. Its values hold the copy (1-based) and the count,
  // then the first differing indices from Values[2] on.
  if (!Add(FindingCode::FatCopiesDiffer, static_cast<uint32_t>(first[0]), {copy + 1u, differ}))
    return;
  std::copy(first.begin(), first.end(), rec_.Findings.back().Values.begin() + 2);
}

void Checker::Marks() {
  // A FAT with fewer than 2 entries has no entries 0 and 1 to test.
  if (vi_.FAT.Entries() < fat::kFirstDataCluster) return;
  const uint32_t e0 = vi_.FAT.Raw(0), e1 = vi_.FAT.Raw(1);
  // Entry 0's low byte must repeat the boot sector's media byte.
  if ((e0 & 0xFF) != boot_.Media) Add(FindingCode::MediaByte, 0, {e0 & 0xFFu, boot_.Media});
  // FAT12 keeps neither bit.
  if (vi_.FAT.CleanShutdownBit() == 0) return;
  // A clear bit marks the condition: a clear clean-shutdown bit means dirty, and a clear
  // no-hard-error bit means a hard error.
  if ((e1 & vi_.FAT.CleanShutdownBit()) == 0) Add(FindingCode::DirtyVolume, 1, {e1});
  if ((e1 & vi_.FAT.NoHardErrorBit()) == 0) Add(FindingCode::HardError, 1, {e1});
}

void Checker::Census() {
  CheckLayout& l = rec_.Layout;
  // Branch-free counts in blocks (the loop vectorises); a block with
  // reserved top bits somewhere is read again for its findings.
  constexpr uint32_t kBlock = 1u << 16;
  // FAT32 masks each value with kClusterMask for the counts and ORs a block's raw values together,
  // so one test tells whether any entry in the block has a reserved top bit.
  const uint32_t topBits = vi_.FAT.ReservedTopBits();
  if (vi_.Kind != FatKind::Fat32) {
    // FAT12 and FAT16 have no top bits, so one plain pass over the data clusters suffices.
    for (uint32_t c = fat::kFirstDataCluster; c < dataEnd_; ++c) {
      const uint32_t v = vi_.FAT.Raw(c);
      l.Free += v == fat::kFree;
      l.Bad += vi_.FAT.IsBadValue(v);
    }
    return;
  }
  for (uint32_t start = fat::kFirstDataCluster; start < dataEnd_;) {
    // Written as a difference so that start + kBlock cannot overflow. A block ends after 65536
    // clusters or at dataEnd_.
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
        if ((raw & topBits) != 0) Add(FindingCode::ReservedTopBits, c, {raw});
      }
    }
    start = end;
  }
}

void Checker::Tree() {
  // FAT12 and FAT16 keep the root in its region, which no chain holds.
  const DirectoryExtent rootDir = RootDirectory(vi_);
  // The FAT32 root chain is followed first, under the root's name. A root cluster outside the data
  // region ends the tree there, after its finding.
  const uint32_t rootCluster = rootDir.Region ? 0 : vi_.RootCluster;
  if (!rootDir.Region) {
    Follow(vi_.RootCluster, Where::Root());
    if (vi_.RootCluster < fat::kFirstDataCluster || vi_.RootCluster >= dataEnd_) return;
  }
  {
    // Scoped so that this walk's consumer is gone before the naming walk starts.
    EntryChecks checks(*this, rec_.Paths, rootCluster, false);
    WalkDirectory(vi_, rootDir, checks);
  }
  if (crossLinks_.empty()) return;
  // Naming the chain that reached each cross-linked cluster first: the same
  // walk and the same marks again, without findings.
  naming_ = true;
  // naming_ suppresses every finding in Add. Clearing reached_ lets the same walk reach the same
  // clusters in the same order, ending with the same marks that Lost needs.
  reached_.Clear();
  if (!rootDir.Region) Follow(vi_.RootCluster, Where::Root());
  EntryChecks checks(*this, rec_.Paths, rootCluster, true);
  WalkDirectory(vi_, rootDir, checks);
  naming_ = false;
}

void Checker::Lost() {
  CheckLayout& l = rec_.Layout;
  // Used as the census left it; lost clusters are taken out at the end.
  l.Used = uint64_t{l.DataClusters} - l.Free - l.Bad;
  // A chain marks only clusters whose entry is neither free nor bad, so
  // the marks tell at once whether any used entry went unreached.
  if (reached_.Count() == l.Used) return;
  // Lost candidates are scanned upward from the lowest one; finding none means nothing is lost.
  uint32_t firstLost = fat::kFirstDataCluster;
  while (firstLost < dataEnd_ && !IsLostCandidate(firstLost)) ++firstLost;
  if (firstLost == dataEnd_) return;
  // Clusters that some lost cluster links to: the others start lost chains.
  // A second bit per cluster, on a volume with lost clusters only.
  HeldClusters linked(vi_);
  for (uint32_t c = firstLost; c < dataEnd_; ++c) {
    if (!IsLostCandidate(c)) continue;
    const uint32_t v = Value(c);
    // Only links into the data region mark a target.
    if (v >= fat::kFirstDataCluster && v < dataEnd_) linked.Hold(v);
  }
  const uint64_t clusterBytes = vi_.BytesPerCluster;
  // Heads first, then what is left: lost loops, each from its lowest cluster.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t head = firstLost; head < dataEnd_; ++head) {
      // Pass 0 starts at clusters that no lost cluster links to, and each walk holds its clusters
      // so they are not counted again. What pass 1 still finds are loops: with 10→11→12→end and
      // 20→21→20 lost, pass 0 gives a chain of 3 from 10, and pass 1 a chain of 2 from 20.
      if (!IsLostCandidate(head) || (pass == 0 && linked.Has(head))) continue;
      uint64_t n = 0;
      for (uint32_t c = head; c >= fat::kFirstDataCluster && c < dataEnd_ && IsLostCandidate(c);
           c = Value(c)) {
        reached_.Hold(c);
        ++n;
      }
      l.Lost += n;
      ++l.LostChains;
      // Values: the chain's cluster count and its bytes.
      Add(FindingCode::LostChain, head, {n, n * clusterBytes});
    }
  }
  l.Used -= l.Lost;
}

void Checker::FsInfo() {
  const uint16_t sector = boot_.FsInfoSector;
  // Sector 0, or the no-backup marker, means there is no FSInfo sector.
  if (sector == 0 || sector == boot::kNoBackupBootSector) return;
  const uint64_t at = VolumeOffset(vi_) + uint64_t{sector} * boot_.BytesPerSector;
  // FSInfo must lie within the reserved sectors and on the source.
  if (sector >= boot_.ReservedSectors || !vi_.Stream->Holds(at, kSectorSize)) {
    Add(FindingCode::FsInfoOutside, 0, {sector});
    return;
  }
  vi_.Stream->Seek(at);
  const Block s = ReadSector(*vi_.Stream);
  namespace fi = layout::fsinfo;
  bool signed_ = true;
  // In FsInfoSignatureName's order.
  const struct {
    size_t Offset;
    uint32_t Value;
  } signatures[] = {{fi::kLeadSignature, fi::kLeadSignatureValue},
                    {fi::kStructSignature, fi::kStructSignatureValue},
                    {fi::kTrailSignature, fi::kTrailSignatureValue}};
  for (size_t i = 0; i < std::size(signatures); ++i) {
    const uint32_t v = Load32(s.get() + signatures[i].Offset);
    if (v == signatures[i].Value) continue;
    signed_ = false;
    // Values: which signature (0 lead, 1 structure, 2 trail), the value found, and the value
    // expected.
    Add(FindingCode::FsInfoSignature, 0, {i, v, signatures[i].Value});
  }
  // The counts of a sector with a wrong signature are not tested.
  if (!signed_) return;
  const CheckLayout& l = rec_.Layout;
  const uint32_t free = Load32(s.get() + fi::kFreeCount);
  // fsck.fat counts the lost clusters as free once reclaimed: either count
  // passes.
  if (free != fi::kUnknown && free != l.Free && free != l.Free + l.Lost)
    Add(FindingCode::FsInfoFreeCount, 0, {free, l.Free});
  const uint32_t next = Load32(s.get() + fi::kNextFree);
  // The unknown marker passes. Any other value must be a data cluster, and the finding shows the
  // highest valid one, dataEnd_ - 1.
  if (next != fi::kUnknown && (next < fat::kFirstDataCluster || next >= dataEnd_))
    Add(FindingCode::FsInfoNextFree, 0, {next, dataEnd_ - 1u});
}

void Checker::BackupBootSector() {
  const uint16_t sector = boot_.BackupBootSector;
  // The backup sector must be named, lie within the reserved sectors and be on the source.
  if (sector == 0 || sector == boot::kNoBackupBootSector) {
    Add(FindingCode::BackupBootMissing, 0);
    return;
  }
  const uint64_t at = VolumeOffset(vi_) + uint64_t{sector} * boot_.BytesPerSector;
  if (sector >= boot_.ReservedSectors || !vi_.Stream->Holds(at, kSectorSize)) {
    Add(FindingCode::BackupBootOutside, 0, {sector});
    return;
  }
  Block primary, backup;
  // A read error on either sector becomes a finding instead of ending the check.
  try {
    vi_.Stream->Seek(VolumeOffset(vi_));
    primary = ReadSector(*vi_.Stream);
    vi_.Stream->Seek(at);
    backup = ReadSector(*vi_.Stream);
  } catch (const EReadError&) {
    Add(FindingCode::BackupBootUnreadable, 0, {sector});
    return;
  }
  uint64_t fields = 0;
  for (size_t i = 0; i < kBootFieldCount; ++i) {
    const BootField& f = kBootFields[i];
    // Bit i marks kBootFields[i] as differing, so a difference in the dirty byte alone, field 21,
    // gives 1 << 21.
    if (std::memcmp(primary.get() + f.Offset, backup.get() + f.Offset, f.Size) != 0)
      fields |= uint64_t{1} << i;
  }
  if (fields == 0) return;
  // A system marks the volume dirty there while it is mounted and does not
  // mark the backup: harmless on its own.
  const uint8_t dirty = primary.get()[boot::kReserved1] ^ backup.get()[boot::kReserved1];
  // A difference in the dirty byte alone, within its two flag bits, is a note. Any other
  // difference is a warning that carries the mask.
  if (fields == uint64_t{1} << kDirtyByteField && (dirty & ~kDirtyFlags) == 0)
    Add(FindingCode::BackupBootDirtyByte, 0,
        {sector, primary.get()[boot::kReserved1], backup.get()[boot::kReserved1]});
  else
    Add(FindingCode::BackupBootDiffers, 0, {sector, fields});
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
  // A fresh checker per call fills rec and is gone by the time the record is returned.
  Checker(vi, boot, partitionBytes, rec).Run();
  return rec;
}

}  // namespace fatscope
