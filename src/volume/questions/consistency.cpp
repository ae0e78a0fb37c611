/*
 * Checks a FAT volume for consistency and fills a ConsistencyRecord with findings and layout
 * totals. CheckConsistency builds a Checker, whose Run takes fixed steps: geometry, volume size,
 * the backup boot sector and root region where the kind has them, one scan of the FAT copies into
 * a census by piece, the media and state marks, the census totals, a chain pass driven by
 * CheckVisitor, and FSInfo last. Each finding goes through Checker::Add, which always counts it by
 * severity and kind but keeps only the first kShownPerKind of each kind. The order matters:
 * Geometry sets dataEnd_ before the FAT scan, Census sets Free and Bad before Chains derives Used,
 * and FsInfo compares against the Free and Lost that the two before it found.
 */
#include "volume/questions/consistency.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/memory.h"
#include "volume/disk/sector_check.h"
#include "volume/fat/cluster_chain.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/directory_walk.h"
#include "volume/fat/dos_stamp.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/fat_scan.h"
#include "volume/questions/chain_pass.h"
#include "volume/questions/fat_copies.h"

namespace fatscope {

namespace {

namespace boot = layout::boot;
namespace fat = layout::fat;
using layout::kSectorSize;

// A finding code's fixed traits. kCodes holds one per code and is indexed by the code's numeric
// value.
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
    {"exfat-secondary-count", FindingKind::Entries, kError},
    {"exfat-unknown-critical", FindingKind::Entries, kError},
};
// A row added to FindingCode without one here, or the reverse, stops the build. Rows out of order
// are not caught and would give codes the wrong names.
static_assert(std::size(kCodes) == kFindingCodes, "every code has its name, kind and severity");

// The code must be below kFindingCodes; the lookup is unchecked.
const CodeInfo& InfoOf(FindingCode code) { return kCodes[static_cast<size_t>(code)]; }

// Bytes a short name may not hold (besides those below 0x20).
constexpr std::string_view kBadNameBytes = "\"*+,./:;<=>?[\\]|\x7F";
// A 256-entry lookup by byte value, so each name byte costs one index.
struct ByteSet {
  bool Byte[256];
};
// Built at compile time: every byte below 0x20 plus the bytes of kBadNameBytes; all others stay
// false from the value-initialised set.
constexpr ByteSet kBadName = [] {
  ByteSet set{};
  for (int b = 0; b < 0x20; ++b) set.Byte[b] = true;
  for (const char c : kBadNameBytes) set.Byte[static_cast<uint8_t>(c)] = true;
  return set;
}();

// Declared ahead because CheckVisitor keeps a Checker& and its members, defined later, call into
// it.
class Checker;

// How a FAT copy differs from the active one: how many entries, the first
// kFirstDifferences of them, and whether they all are entry 1's state bits
// alone. Counted piece by piece and merged in the pieces' order.
struct CopyDifferences {
  // Counts every differing entry, including those past the ones First keeps.
  uint64_t Count = 0;
  std::array<uint64_t, kFirstDifferences> First{};
  bool StateOnly = true;  // while none differs, vacuously

  // How many of First are filled: Count, capped at the array's size.
  size_t Kept() const { return static_cast<size_t>(std::min<uint64_t>(Count, First.size())); }
  // Records the entry while there is room and always raises Count, so First holds the earliest
  // differences noted.
  void Note(uint64_t entry) {
    if (Count < First.size()) First[Count] = entry;
    ++Count;
  }
  // Compares one piece against the copy beside it and notes each differing entry.
  void Piece(const FatPiece& p) {
    // FAT12 keeps no state: any difference of entry 1 is a real one.
    const uint32_t stateBits = p.Mine.CleanShutdownBit() | p.Mine.NoHardErrorBit();
    CompareFatPiece(p, [&](uint64_t entry, uint32_t mine, uint32_t other) {
      Note(entry);
      // Stays true only while every difference is entry 1 and lies within the two state bits. On
      // FAT12 stateBits is 0, so the first difference makes it false.
      StateOnly = StateOnly && stateBits != 0 && entry == 1 && ((mine ^ other) & ~stateBits) == 0;
    });
  }
  // Re-noting later's kept entries puts them after this one's in First; adding the remainder then
  // raises Count by later.Count in all. For example, Count 3 plus later with Count 10 and 4 kept
  // gives 3 + 4 + 6 = 13.
  void Merge(const CopyDifferences& later) {
    for (size_t i = 0; i < later.Kept(); ++i) Note(later.First[i]);
    Count += later.Count - later.Kept();
    StateOnly = StateOnly && later.StateOnly;
  }
};

// The check as the chain pass's visitor: each entry's own findings, then
// its chain's.
class CheckVisitor {
 public:
  // The chain pass is told this visitor has no use for runs; Run ignores any it gets.
  static constexpr bool kWantsRuns = false;
  // The root level starts with both bits set, so no "." or ".." entries are required of it.
  CheckVisitor(Checker& checker, uint32_t root) : checker_(checker), root_(root) { OpenDots(true); }
  // Inlined into the pass's entry loop, which runs once per entry.
  [[gnu::always_inline]] void Entry(const DirEntry& e, VisitKind kind, const EntryPlace& place,
                                    const ChainOwner& owner);
  void Run(const ChainOwner&, ClusterRun) {}
  [[gnu::always_inline]] void ChainDone(const ChainOwner& owner, const ChainEnd& end);
  bool CrossLink(uint32_t cluster, const ChainOwner& owner);
  void FirstOwner(uint32_t cluster, const ChainOwner& owner);
  void Leave(const EntryPlace& place, const ChainOwner& owner);
  void LostChain(uint32_t head, uint64_t clusters);

 private:
  // Whether an open directory has its "." and ".." entries.
  struct Dots {
    // A copy of the innermost level's bits, taken before they are popped.
    bool Dot, DotDot;
  };
  void DotEntry(const DirEntry& e, const EntryPlace& place, const ChainOwner& owner);
  static void Fragmented(Fragmentation& frag, uint64_t runs, uint64_t clusters,
                         const ChainOwner& owner);
  void Slots(const DirEntry& e, const ChainOwner& owner);
  void Fields(const DirEntry& e, const ChainOwner& owner);

  Checker& checker_;
  // The root's cluster as the walk names it: 0 when the kind keeps its root in a region.
  uint32_t root_;
  // Two bits an open level ("." seen right, ".." seen right), since a
  // damaged tree can be hundreds of thousands of levels deep.
  std::vector<bool> dots_;
  // A level opened with false must find its dots to turn them true; Leave pops the two bits again.
  void OpenDots(bool seen) {
    dots_.push_back(seen);
    dots_.push_back(seen);
  }
  // The innermost open level's "." bit; at least one level must be open.
  std::vector<bool>::reference Dot() { return dots_[dots_.size() - 2]; }
  std::vector<bool>::reference DotDot() { return dots_.back(); }
  // Cross-links: the cluster and the finding's index in the record's
  // findings, for naming the chain that reached the cluster first; one
  // cluster that several chains run into has a finding for each.
  std::unordered_multimap<uint32_t, size_t> crossLinks_;
};

class Checker {
 public:
  // Keeps references only: vi, b and rec must outlive the Checker, and rec is filled in place.
  Checker(TVolumeInfo& vi, const BootSectorRecord& b, uint64_t partitionBytes,
          ConsistencyRecord& rec)
      : vi_(vi), boot_(b), partitionBytes_(partitionBytes), rec_(rec) {}

  void Run();
  // Counts a finding and keeps it while its kind has room; true when kept.
  // `where` names the entry (none: a finding about the volume).
  bool Add(FindingCode code, uint32_t cluster, std::initializer_list<uint64_t> values = {},
           const ChainOwner* where = nullptr) {
    // Count runs for every finding, so totals include the ones not kept.
    if (!rec_.Count(code)) return false;
    Finding f;
    f.Code = code;
    f.Cluster = cluster;
    // Values beyond what Finding holds are dropped; those not given stay as the Finding default.
    std::copy_n(values.begin(), std::min(values.size(), f.Values.size()), f.Values.begin());
    // The owner's node names the entry; kNoEntry marks a finding about the whole volume.
    f.Entry = where ? where->Node() : kNoEntry;
    rec_.Findings.push_back(f);
    return true;
  }
  ConsistencyRecord& Record() { return rec_; }
  uint32_t BytesPerCluster() const { return vi_.BytesPerCluster; }
  // Hexadecimal digits of a FAT value as wide as the kind's entries.
  uint32_t ValueDigits() const { return KindRow(vi_.Kind).Digits; }

 private:
  void Geometry();
  void VolumeSize();
  void RootRegion();
  // What the pass over the FAT found in one piece: the census of its data
  // clusters, its entries with reserved top bits (the first
  // kShownPerKind) and how it differs from the copy compared beside it.
  struct CensusPiece {
    // Free and bad data clusters in the piece, and every entry with reserved top bits, even past
    // the KeptTops limit.
    uint64_t Free = 0, Bad = 0, Tops = 0;
    std::vector<std::pair<uint32_t, uint32_t>> KeptTops;  // cluster, value as stored
    CopyDifferences Differ;
  };
  void LoadFats();
  void ScanFats();
  void CountPiece(const FatPiece& piece, CensusPiece& out) const;
  void CopyFindings(uint8_t copy, const CopyDifferences& d);
  void Marks();
  void Census();
  void Chains();
  void FsInfo();
  void BackupBootSector();

  TVolumeInfo& vi_;
  const BootSectorRecord& boot_;
  uint64_t partitionBytes_;
  ConsistencyRecord& rec_;
  // Until Geometry sets it, this allows no data cluster, so Geometry must run before ScanFats
  // counts anything.
  uint32_t dataEnd_ = fat::kFirstDataCluster;  // one past the last data cluster
  // One per FAT piece, indexed by FatPiece::Index. Census reads it and then frees it.
  std::vector<CensusPiece> census_;  // by piece, from ScanFats
};
}  // namespace

// Each boot-sector field's label, key, offset and size. A field's position here is its bit in
// BackupBootSector's mask, and kDirtyByteField indexes into this list.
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
// Lets other files walk kBootFields without seeing the array's size.
const size_t kBootFieldCount = std::size(kBootFields);
namespace {
// The byte whose flags a system sets while the volume is mounted: bit 0
// dirty, bit 1 "test the surface"; the backup keeps them clear.
constexpr size_t kDirtyByteField = 21;
// The two low bits just described; a difference in any other bit of that byte is a real one.
constexpr uint8_t kDirtyFlags = 0x03;
// Keeps the index 21 pointing at the dirty byte if the fields are reordered.
static_assert(kBootFields[kDirtyByteField].Offset == boot::kReserved1, "the dirty byte's field");
}  // namespace
// BackupBootSector sets bit i for field i in a uint64_t, so more than 64 fields would shift out.
static_assert(std::size(kBootFields) <= 64, "a mask of 64 bits holds the differing fields");

const char* FindingCodeName(FindingCode code) { return InfoOf(code).Name; }
FindingKind KindOf(FindingCode code) { return InfoOf(code).Kind; }
Severity SeverityOf(FindingCode code) { return InfoOf(code).Level; }

// Indexed by Severity's value, so the names must follow its order.
const char* SeverityName(Severity severity) {
  static constexpr const char* kNames[kSeverities] = {"error", "warning", "note"};
  return kNames[static_cast<size_t>(severity)];
}

// `which` is the signature index FsInfo passes; any other value gives an empty name.
const char* FsInfoSignatureName(uint64_t which) {
  static constexpr const char* kNames[] = {"lead", "structure", "trail"};
  return which < std::size(kNames) ? kNames[which] : "";
}

// The sum over kinds, counting every finding, kept or not.
uint64_t ConsistencyRecord::Total() const {
  uint64_t total = 0;
  for (const uint64_t n : Counts) total += n;
  return total;
}

// Every finding counts toward its severity, and notes also toward their kind's note count. The
// kind's count is compared before it is raised, so the first kShownPerKind of a kind return true
// and every later one returns false.
bool ConsistencyRecord::Count(FindingCode code) {
  const Severity severity = SeverityOf(code);
  ++BySeverity[static_cast<size_t>(severity)];
  if (severity == Severity::Note) ++NotesByKind[static_cast<size_t>(KindOf(code))];
  // With a limit of N, calls 1 to N see counts 0 to N-1 and keep their findings; call N+1 sees N
  // and does not.
  return Counts[static_cast<size_t>(KindOf(code))]++ < kShownPerKind;
}

// The chosen partition's size in bytes, or 0 when it cannot be found, which turns off the
// volume-past-partition check.
uint64_t ChosenPartitionBytes(const MbrRecord& mbr) {
  // The number as --partition took it (from kFirstPartition), or 0 for
  // entry 0 read without one.
  const uint32_t n = mbr.Chosen.Number;
  // Zero is read as the first entry, index 0.
  const uint32_t index = n == 0 ? 0 : n - kFirstPartition;
  // On GPT the match is by entry index; an entry whose last LBA lies before its first gives 0. For
  // example, LBAs 2048 to 4095 with 512-byte LBAs give 2048 × 512 = 1048576 bytes.
  if (mbr.Gpt) {
    for (const GptEntry& e : mbr.Gpt->Used)
      if (e.Index == index && e.LastLba >= e.FirstLba)
        return (e.LastLba - e.FirstLba + 1) * mbr.Gpt->LbaBytes;
    return 0;
  }
  // Primary MBR entries come from the table by index, sized in MBR sectors.
  if (n < kFirstLogicalPartition && index < mbr.Table.size())
    return uint64_t{mbr.Table[index].SectorCount} * layout::mbr::kSectorBytes;
  // Logical partitions count from kFirstLogicalPartition. Below that the unsigned difference wraps
  // to a large value and fails the size test, so such a number falls through to 0.
  if (mbr.Logical && n - kFirstLogicalPartition < mbr.Logical->Entries.size())
    return uint64_t{mbr.Logical->Entries[n - kFirstLogicalPartition].SectorCount} *
           layout::mbr::kSectorBytes;
  return 0;
}

// The entry checks.

inline void CheckVisitor::Entry(const DirEntry& e, VisitKind kind, const EntryPlace& place,
                                const ChainOwner& owner) {
  if (e.IsDot()) {
    DotEntry(e, place, owner);
    return;
  }
  Slots(e, owner);
  if (e.IsDeleted()) return;
  Fields(e, owner);
  if (e.IsVolumeLabel() || !e.IsDirectory()) return;
  if (e.Size() != 0) checker_.Add(FindingCode::DirectorySize, e.FirstCluster(), {e.Size()}, &owner);
  if (e.FirstCluster() == 0) checker_.Add(FindingCode::DirectoryNoCluster, 0, {}, &owner);
  if (kind == VisitKind::Enter) OpenDots(false);
}

// Turns the chain's stop into its finding; cross-links are reported by CrossLink as they are met,
// so they are skipped here. Only files with an entry go on to fragmentation and size checks.
inline void CheckVisitor::ChainDone(const ChainOwner& owner, const ChainEnd& end) {
  switch (end.Stop) {
    case ChainStop::FirstOutside:
      checker_.Add(FindingCode::FirstClusterOutside, end.Cluster, {}, &owner);
      break;
    case ChainStop::IntoFree:
      checker_.Add(FindingCode::ChainIntoFree, end.Cluster, {}, &owner);
      break;
    case ChainStop::IntoBad:
      checker_.Add(FindingCode::ChainIntoBad, end.Cluster, {}, &owner);
      break;
    case ChainStop::Loop:
      checker_.Add(FindingCode::ChainLoop, end.Cluster, {}, &owner);
      break;
    case ChainStop::ToReserved:
      checker_.Add(FindingCode::ChainToReserved, end.Cluster, {end.Value, checker_.ValueDigits()},
                   &owner);
      break;
    case ChainStop::Outside:
      checker_.Add(FindingCode::ChainOutside, end.Cluster, {end.Value}, &owner);
      break;
    case ChainStop::NoCluster:
    case ChainStop::End:
    case ChainStop::CrossLink:  // found as it was met
      break;
  }
  if (owner.Kind() != OwnerKind::File || !owner.Entry()) return;
  const DirEntry& e = *owner.Entry();
  // For a live file, the clusters the chain held before it stopped.
  const uint64_t clusters = end.Clusters();
  Fragmentation& frag = checker_.Record().Fragments;
  ++frag.Files;
  if (end.Runs > 1) [[unlikely]]
    Fragmented(frag, end.Runs, clusters, owner);
  const uint64_t bytes = checker_.BytesPerCluster();
  // A zero cluster size would make the division below divide by zero.
  if (bytes == 0) return;
  // Clusters the size field needs, rounded up. For example, 5000 bytes with 4096-byte clusters
  // needs 2: a chain of 1 is short and one of 3 is long.
  const uint64_t needed = (uint64_t{e.Size()} + bytes - 1) / bytes;
  // A zero size with a cluster is its own finding. A zero size without one needs 0 clusters and
  // passes.
  if (e.Size() == 0 && e.FirstCluster() != 0) {
    checker_.Add(FindingCode::FileSizeZero, e.FirstCluster(), {}, &owner);
  } else if (clusters < needed) {
    checker_.Add(FindingCode::FileChainShort, e.FirstCluster(), {e.Size(), clusters, needed},
                 &owner);
  } else if (clusters > needed && e.Size() != 0) {
    checker_.Add(FindingCode::FileChainLong, e.FirstCluster(), {e.Size(), clusters, needed},
                 &owner);
  }
}

void CheckVisitor::Fragmented(Fragmentation& frag, uint64_t runs, uint64_t clusters,
                              const ChainOwner& owner) {
  AddFragmented(frag, runs, clusters, owner.Node());
}

// Most stays sorted by runs, highest first, and holds at most kMostShown. A file that is not above
// the smallest kept count is dropped once the list is full. For equal counts the new file goes
// after the ones already there, so files met earlier keep their place.
void AddFragmented(Fragmentation& frag, uint64_t runs, uint64_t clusters, uint32_t node) {
  ++frag.Fragmented;
  frag.FragmentedClusters += clusters;
  std::vector<Fragmentation::File>& most = frag.Most;
  if (most.size() == Fragmentation::kMostShown && runs <= most.back().Runs) return;
  if (most.size() == Fragmentation::kMostShown) most.pop_back();
  auto at = most.begin();
  while (at != most.end() && at->Runs >= runs) ++at;
  most.insert(at, {runs, node});
}

// The finding's index is remembered only when Add kept it, and Add's push_back makes that the last
// index.
bool CheckVisitor::CrossLink(uint32_t cluster, const ChainOwner& owner) {
  if (!checker_.Add(FindingCode::CrossLink, cluster, {}, &owner)) return false;
  crossLinks_.emplace(cluster, checker_.Record().Findings.size() - 1);
  return true;
}

// Sets Other on every kept cross-link finding for this cluster, but only where it is still unset,
// so the first chain to be reported here is never overwritten.
void CheckVisitor::FirstOwner(uint32_t cluster, const ChainOwner& owner) {
  std::vector<Finding>& findings = checker_.Record().Findings;
  const auto [from, to] = crossLinks_.equal_range(cluster);
  if (from == to) return;
  const uint32_t node = owner.Node();
  for (auto it = from; it != to; ++it)
    if (findings[it->second].Other == kNoEntry) findings[it->second].Other = node;
}

// Reports the level's missing or wrong dots against its directory cluster, then drops the level's
// two bits.
void CheckVisitor::Leave(const EntryPlace& place, const ChainOwner& owner) {
  const Dots dots{Dot(), DotDot()};
  if (!dots.Dot) checker_.Add(FindingCode::DotEntry, place.Directory, {}, &owner);
  if (!dots.DotDot) checker_.Add(FindingCode::DotDotEntry, place.Directory, {}, &owner);
  dots_.resize(dots_.size() - 2);
}

// Adds the chain to the lost totals that Chains subtracts from Used. The values are clusters and
// bytes; for example, 3 clusters of 4096 bytes give 12288.
void CheckVisitor::LostChain(uint32_t head, uint64_t clusters) {
  CheckLayout& l = checker_.Record().Layout;
  l.Lost += clusters;
  ++l.LostChains;
  checker_.Add(FindingCode::LostChain, head, {clusters, clusters * checker_.BytesPerCluster()});
}

// A "." must be entry 0 and name the directory's own cluster, and a ".." must be entry 1 and name
// the parent. A wrong cluster leaves the bit false for Leave to report. A dot entry matched by
// neither branch is out of place at depth 1, or at any depth beyond index 1.
void CheckVisitor::DotEntry(const DirEntry& e, const EntryPlace& place, const ChainOwner& owner) {
  static constexpr char kDotName[] = ".          ";
  static constexpr char kDotDotName[] = "..         ";
  const auto* name = reinterpret_cast<const char*>(e.Raw() + layout::dir::kName);
  if (place.Index == 0 && std::memcmp(name, kDotName, layout::dir::kNameSize) == 0) {
    Dot() = e.FirstCluster() == place.Directory;
  } else if (place.Index == 1 && std::memcmp(name, kDotDotName, layout::dir::kNameSize) == 0) {
    // A ".." to the root holds 0; some systems store the root's cluster.
    const uint32_t to = e.FirstCluster();
    // For example, with the root at cluster 2, a ".." under the root passes when it holds 0 or 2.
    DotDot() = place.Parent == root_ ? to == 0 || to == root_ : to == place.Parent;
  } else if (place.Depth == 1 || place.Index > 1) {
    checker_.Add(FindingCode::DotOutOfPlace, e.FirstCluster(), {}, &owner);
  }
}

// Works out how many long-name slots belong to no entry, and checks the set that does belong to
// this entry.
void CheckVisitor::Slots(const DirEntry& e, const ChainOwner& owner) {
  const LongNameSlots& s = e.Slots();
  if (s.Seen == 0) return;
  // The slots after the last deleted one belong to this entry; live ones
  // before a deleted one, and any beyond what a set may hold, to none.
  size_t begin = 0;
  // For example, with Seen 5 and Count 4, one slot lies beyond what a set may hold and is an
  // orphan from the start.
  uint64_t orphans = s.Seen - s.Count;
  for (size_t i = 0; i < s.Count; ++i) {
    // For slots [live, deleted, live, live], the deleted one at i=1 adds its 1 live predecessor
    // and moves begin to 2, leaving a set of 2. The deleted slot itself is never counted.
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
    // A set of n must start with the last-flagged slot numbered n, then count down to 1 with no
    // further last flag. For example, n=2 needs sequences 2 and 1.
    bool ordered = set[0].IsLast() && set[0].Sequence() == count;
    for (size_t i = 0; ordered && i < count; ++i)
      ordered = set[i].Sequence() == count - i && (i == 0 || !set[i].IsLast());
    if (!ordered) {
      orphans += count;
    } else {
      const uint8_t sum = e.Checksum();
      // Only the first mismatching slot is reported, with its checksum and the entry's.
      for (size_t i = 0; i < count; ++i) {
        if (set[i].Checksum() != sum) {
          checker_.Add(FindingCode::LongNameChecksum, e.FirstCluster(), {set[i].Checksum(), sum},
                       &owner);
          break;
        }
      }
    }
  }
  if (orphans) checker_.Add(FindingCode::OrphanedSlots, e.FirstCluster(), {orphans}, &owner);
}

// A short name is bad if it starts with a space or holds any byte marked in kBadName, except
// kKanjiE5 in the first position. Stamps whose date and time are both zero count as unset and are
// not checked. The access date is checked as a date with time 0. A creation stamp also fails when
// its tenths exceed 199.
void CheckVisitor::Fields(const DirEntry& e, const ChainOwner& owner) {
  const uint8_t* raw = e.Raw() + layout::dir::kName;
  if (!e.IsVolumeLabel()) {
    bool bad = raw[0] == ' ';
    for (size_t i = 0; i < layout::dir::kNameSize && !bad; ++i)
      bad = kBadName.Byte[raw[i]] && !(i == 0 && raw[0] == layout::dir::kKanjiE5);
    if (bad) checker_.Add(FindingCode::BadShortName, e.FirstCluster(), {}, &owner);
  }
  const DosStamp w = e.Write();
  if ((w.Date | w.Time) != 0 && !IsValidDosStamp(w.Date, w.Time))
    checker_.Add(FindingCode::BadWriteStamp, e.FirstCluster(), {w.Date, w.Time}, &owner);
  const DosStamp c = e.Creation();
  if ((c.Date | c.Time) != 0 && (!IsValidDosStamp(c.Date, c.Time) || e.CreationTenths() > 199))
    checker_.Add(FindingCode::BadCreationStamp, e.FirstCluster(), {c.Date, c.Time}, &owner);
  if (e.AccessDate() != 0 && !IsValidDosStamp(e.AccessDate(), 0))
    checker_.Add(FindingCode::BadAccessDate, e.FirstCluster(), {e.AccessDate()}, &owner);
}

// Copies the boot geometry into the layout. Data starts after the reserved sectors, the FATs and
// the root sectors. For example, 32 reserved sectors, 2 FATs of 1000 sectors and no root sectors
// put it at sector 2032.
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
  // One past the last data cluster, since data clusters are numbered from 2: 1000 clusters give
  // 1002.
  dataEnd_ = static_cast<uint32_t>(clusters + fat::kFirstDataCluster);
}

// For example, 500 entries of 32 bytes make 16000 bytes; with 512-byte sectors that leaves 128, so
// the last root sector is partial. A zero sector size skips the test to avoid a modulo by zero.
void Checker::RootRegion() {
  const uint64_t bytes = uint64_t{boot_.RootEntryCount} * layout::dir::kEntrySize;
  if (boot_.RootEntryCount == 0) {
    Add(FindingCode::RootEntryCountZero, 0);
  } else if (boot_.BytesPerSector && bytes % boot_.BytesPerSector != 0) {
    Add(FindingCode::RootEntryCountPartial, 0, {boot_.RootEntryCount, bytes, boot_.RootSectors});
  }
}

// Relies on TotalSectors from Geometry. A partition size of 0 means unknown and skips the first
// test, and a negative stream size means unknown and skips the second.
void Checker::VolumeSize() {
  const uint64_t bytes = rec_.Layout.TotalSectors * boot_.BytesPerSector;
  if (partitionBytes_ && bytes > partitionBytes_)
    Add(FindingCode::VolumePastPartition, 0, {rec_.Layout.TotalSectors, bytes, partitionBytes_});
  const int64_t size = vi_.Stream->Size();
  if (size >= 0 && !SourceHolds(size, VolumeOffset(vi_), bytes))
    Add(FindingCode::VolumePastSource, 0,
        {rec_.Layout.TotalSectors, bytes, static_cast<uint64_t>(size)});
}

// The missing copy is reported 1-based, from the ext-flags mask plus one, beside the number of
// FATs.
void Checker::LoadFats() {
  // The boot step chose the active copy, which the run loaded.
  if (vi_.ActiveFatMissing)
    Add(FindingCode::FatActiveCopyMissing, 0,
        {(boot_.ExtFlags & boot::kActiveFatMask) + 1u, boot_.NumberOfFats});
  ScanFats();
}

// Counts only data clusters, entries 2 up to dataEnd_. For example, a piece from entry 0 with 4096
// entries and dataEnd_ 1002 counts entries 2 to 1001. A piece wholly past dataEnd_ gets to == from
// and counts nothing.
void Checker::CountPiece(const FatPiece& piece, CensusPiece& out) const {
  // The data clusters among the piece's entries.
  const uint64_t first = std::max<uint64_t>(piece.FirstEntry, fat::kFirstDataCluster);
  const uint64_t end = std::min<uint64_t>(piece.FirstEntry + piece.Mine.Entries(), dataEnd_);
  const FatTable& t = piece.Mine;
  const auto from = static_cast<uint32_t>(first - piece.FirstEntry);
  const auto to = static_cast<uint32_t>(std::max(first, end) - piece.FirstEntry);
  const FatKindRow& row = KindRow(vi_.Kind);
  // Entries narrower than 32 bits have no reserved top bits and are counted one by one.
  if (row.EntryBits != 32) {
    for (uint32_t i = from; i < to; ++i) {
      const uint32_t v = t.Raw(i);
      out.Free += v == fat::kFree;
      out.Bad += t.IsBadValue(v);
    }
    return;
  }
  // Branch-free counts; a piece with reserved top bits somewhere is read
  // again for its findings.
  uint32_t free = 0, bad = 0, top = 0;
  CountFreeAndBad<FatTable::kEntryBytes>(
      t.Bytes() + size_t{from} * FatTable::kEntryBytes, to - from, row.BadMark,
      [&top, mask = row.ClusterMask](const uint8_t* p) {
        const uint32_t raw = Load32(p);
        top |= raw;
        return raw & mask;
      },
      free, bad);
  // Assigned, not added: each piece is counted once into its own CensusPiece.
  out.Free = free;
  out.Bad = bad;
  const uint32_t topBits = t.ReservedTopBits();
  // Only when some entry had a reserved top bit is the piece read a second time to find which
  // ones.
  if ((top & topBits) == 0) return;
  for (uint32_t i = from; i < to; ++i) {
    const uint32_t raw = t.Raw(i);
    if ((raw & topBits) == 0) continue;
    // Every such entry counts in Tops; at most kShownPerKind per piece are kept with their cluster
    // and stored value.
    if (out.Tops++ < ConsistencyRecord::kShownPerKind)
      out.KeptTops.emplace_back(static_cast<uint32_t>(piece.FirstEntry + i), raw);
  }
}

// Fills census_ and reports how each further FAT copy differs from the active one.
void Checker::ScanFats() {
  // One pass counts the active copy and compares the second with it; any
  // further copy is compared on a pass of its own. Without mirroring only
  // the active copy counts.
  const uint8_t copies = vi_.FatsMirrored ? boot_.NumberOfFats : 1;
  // True when the source holds the whole of the given copy.
  const auto held = [this](uint8_t copy) {
    return vi_.Stream->Holds(FatPosition(vi_, copy), FatBytes(vi_));
  };
  // Sized and reset to one slot per piece, which the callback indexes by p.Index.
  census_.assign(FatPieces(vi_), CensusPiece{});
  // The second copy rides along on the active copy's pass only if the source holds it.
  const bool second = copies > 1 && held(1);
  ScanFat(vi_, second ? std::optional<uint8_t>(1) : std::nullopt, [&](const FatPiece& p) {
    CensusPiece& out = census_[p.Index];
    CountPiece(p, out);
    if (p.Other) out.Differ.Piece(p);
  });
  for (uint8_t copy = 1; copy < copies; ++copy) {
    if (!held(copy)) {
      // Copies are reported 1-based.
      Add(FindingCode::FatCopyPastSource, 0, {copy + 1u});
      continue;
    }
    CopyDifferences d;
    if (copy == 1) {
      // Copy 1 was already compared in the first pass; its pieces are merged in index order.
      for (const CensusPiece& p : census_) d.Merge(p.Differ);
    } else {
      std::vector<CopyDifferences> pieces(census_.size());
      ScanFat(vi_, copy, [&](const FatPiece& p) { pieces[p.Index].Piece(p); });
      for (const CopyDifferences& p : pieces) d.Merge(p);
    }
    CopyFindings(copy, d);
  }
}

// A copy that differs only in entry 1's state bits gets a note on cluster 1. Otherwise the finding
// takes the first differing entry as its cluster, the copy number and count as values, and the
// kept entries from value 2 on. The entries are written only if the finding was kept.
void Checker::CopyFindings(uint8_t copy, const CopyDifferences& d) {
  if (d.Count == 0) return;
  if (d.StateOnly) {
    Add(FindingCode::FatCopiesDifferInState, 1, {copy + 1u, d.Count});
    return;
  }
  if (!Add(FindingCode::FatCopiesDiffer, static_cast<uint32_t>(d.First[0]), {copy + 1u, d.Count}))
    return;
  std::copy_n(d.First.begin(), d.Kept(), rec_.Findings.back().Values.begin() + 2);
}

void Checker::Marks() {
  // Entries 0 and 1 must exist to be read.
  if (vi_.FAT.Entries() < fat::kFirstDataCluster) return;
  const uint32_t e0 = vi_.FAT.Raw(0), e1 = vi_.FAT.Raw(1);
  // For example, media 0xF8 matches a first entry whose low byte is 0xF8.
  if ((e0 & 0xFF) != boot_.Media) Add(FindingCode::MediaByte, 0, {e0 & 0xFFu, boot_.Media});
  // FAT12 keeps neither bit.
  if (vi_.FAT.CleanShutdownBit() == 0) return;
  // A clear bit reports the state: not shut down cleanly, or hard errors met.
  if ((e1 & vi_.FAT.CleanShutdownBit()) == 0) Add(FindingCode::DirtyVolume, 1, {e1});
  if ((e1 & vi_.FAT.NoHardErrorBit()) == 0) Add(FindingCode::HardError, 1, {e1});
}

// Adds up the pieces' counts and reports the reserved top bits. Kept ones go through Add, which
// may still drop them past the kind's limit, and the rest are only counted. Assigning {} frees the
// census once it is no longer needed.
void Checker::Census() {
  CheckLayout& l = rec_.Layout;
  for (const CensusPiece& p : census_) {
    l.Free += p.Free;
    l.Bad += p.Bad;
    for (const auto& [cluster, raw] : p.KeptTops) Add(FindingCode::ReservedTopBits, cluster, {raw});
    for (uint64_t n = p.KeptTops.size(); n < p.Tops; ++n) rec_.Count(FindingCode::ReservedTopBits);
  }
  census_ = {};
}

// Walks the tree with the checking visitor, then derives Used from the census. The lost-chain
// search is given that count, and its LostChain calls raise Lost. For example, 1000 data clusters
// less 600 free and 10 bad leave 390 used, and 20 lost bring that to 370.
void Checker::Chains() {
  // FAT12 and FAT16 keep the root in its region (cluster 0 to the walk).
  const uint32_t rootCluster = KindRow(vi_.Kind).RootRegion ? 0 : vi_.RootCluster;
  CheckVisitor visitor(*this, rootCluster);
  ChainPass<CheckVisitor> pass(vi_, visitor, rec_.Paths);
  pass.Tree();
  CheckLayout& l = rec_.Layout;
  l.Used = uint64_t{l.DataClusters} - l.Free - l.Bad;
  pass.Lost(l.Used);
  l.Used -= l.Lost;
}

void Checker::FsInfo() {
  const uint16_t sector = boot_.FsInfoSector;
  // Zero or the no-backup marker means there is no FSInfo sector to check.
  if (sector == 0 || sector == boot::kNoBackupBootSector) return;
  const uint64_t at = VolumeOffset(vi_) + uint64_t{sector} * boot_.BytesPerSector;
  // The sector must lie in the reserved region and within the source.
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
  // Every signature is checked, and each mismatch is reported with its index, the value read and
  // the value expected.
  for (size_t i = 0; i < std::size(signatures); ++i) {
    const uint32_t v = Load32(s.get() + signatures[i].Offset);
    if (v == signatures[i].Value) continue;
    signed_ = false;
    Add(FindingCode::FsInfoSignature, 0, {i, v, signatures[i].Value});
  }
  // The counts are compared only when all three signatures hold.
  if (!signed_) return;
  const CheckLayout& l = rec_.Layout;
  const uint32_t free = Load32(s.get() + fi::kFreeCount);
  // fsck.fat counts the lost clusters as free once reclaimed: either count
  // passes.
  if (free != fi::kUnknown && free != l.Free && free != l.Free + l.Lost)
    Add(FindingCode::FsInfoFreeCount, 0, {free, l.Free});
  const uint32_t next = Load32(s.get() + fi::kNextFree);
  // The next-free hint must name a data cluster, from 2 to dataEnd_ - 1, and the finding shows
  // that upper bound.
  if (next != fi::kUnknown && (next < fat::kFirstDataCluster || next >= dataEnd_))
    Add(FindingCode::FsInfoNextFree, 0, {next, dataEnd_ - 1u});
}

// Compares the primary and backup boot sectors field by field, setting bit i of `fields` for each
// differing kBootFields[i].
void Checker::BackupBootSector() {
  const uint16_t sector = boot_.BackupBootSector;
  if (sector == 0 || sector == boot::kNoBackupBootSector) {
    Add(FindingCode::BackupBootMissing, 0);
    return;
  }
  const uint64_t at = VolumeOffset(vi_) + uint64_t{sector} * boot_.BytesPerSector;
  // Same placement rule as FSInfo: inside the reserved sectors and within the source.
  if (sector >= boot_.ReservedSectors || !vi_.Stream->Holds(at, kSectorSize)) {
    Add(FindingCode::BackupBootOutside, 0, {sector});
    return;
  }
  Block primary, backup;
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
    if (std::memcmp(primary.get() + f.Offset, backup.get() + f.Offset, f.Size) != 0)
      fields |= uint64_t{1} << i;
  }
  if (fields == 0) return;
  // A system marks the volume dirty there while it is mounted and does not
  // mark the backup: harmless on its own.
  const uint8_t dirty = primary.get()[boot::kReserved1] ^ backup.get()[boot::kReserved1];
  // A note only when the dirty byte is the one differing field and only its two flag bits differ.
  // For example, 0x01 against 0x00 is a note, while 0x04 against 0x00 makes the sectors differ.
  if (fields == uint64_t{1} << kDirtyByteField && (dirty & ~kDirtyFlags) == 0)
    Add(FindingCode::BackupBootDirtyByte, 0,
        {sector, primary.get()[boot::kReserved1], backup.get()[boot::kReserved1]});
  else
    Add(FindingCode::BackupBootDiffers, 0, {sector, fields});
}

// The order is needed: Geometry before anything that uses the layout or dataEnd_, LoadFats before
// Marks and Census, Census before Chains, and Chains before FsInfo.
void Checker::Run() {
  // FAT12 and FAT16 have no backup boot sector and no FSInfo, but a root
  // region.
  const FatKindRow& row = KindRow(vi_.Kind);
  Geometry();
  VolumeSize();
  if (row.FsInfo) BackupBootSector();
  if (row.RootRegion) RootRegion();
  LoadFats();
  Marks();
  Census();
  Chains();
  if (row.FsInfo) FsInfo();
}

// Builds the record and runs every check into it; vi must stay open for reads during the call.
ConsistencyRecord CheckConsistency(TVolumeInfo& vi, const BootSectorRecord& boot,
                                   uint64_t partitionBytes) {
  ConsistencyRecord rec;
  Checker(vi, boot, partitionBytes, rec).Run();
  return rec;
}

}  // namespace fatscope
