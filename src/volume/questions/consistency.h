// The consistency check: what it finds on a volume, as records (the
// layout of its regions and the findings by kind), apart from printing.
// Read-only: the FAT copies and every directory are read once, file
// chains are followed in the in-memory FAT and reached clusters marked in
// one bit per cluster.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "volume/disk/mbr.h"
#include "volume/fat/boot_sector.h"
#include "volume/model/path_table.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// The kinds of finding, in the order the report prints them.
enum class FindingKind : uint8_t {
  BootRegion,  // exFAT's
  VolumeSize,
  BackupBootSector,
  FsInfo,
  FatCopies,
  Marks,
  Chains,
  LostClusters,
  Allocation,  // exFAT's bitmap against the chains
  Entries,
};
constexpr size_t kFindingKinds = 10;

// How much a finding matters. A note is a difference that systems make in
// normal use and that does no harm; notes alone leave a volume clean.
enum class Severity : uint8_t { Error, Warning, Note };
constexpr size_t kSeverities = 3;

// What a finding is. Each has a stable code (FindingCodeName), a kind and
// a severity; Finding::Values holds its numbers, in the order the comment
// names them.
enum class FindingCode : uint8_t {
  VolumePastPartition,    // total sectors, bytes, the partition's bytes
  VolumePastSource,       // total sectors, bytes, the source's bytes
  RootEntryCountZero,     // FAT12/16: no root directory
  RootEntryCountPartial,  // FAT12/16: root entry count, its bytes, the root region's sectors
  BackupBootMissing,
  BackupBootOutside,       // sector
  BackupBootUnreadable,    // sector
  BackupBootDiffers,       // sector, mask of kBootFields' indexes
  BackupBootDirtyByte,     // sector, the boot sector's byte, the backup's
  FsInfoOutside,           // sector
  FsInfoSignature,         // which (FsInfoSignatureName), value, the value it must hold
  FsInfoFreeCount,         // free count, free clusters in the FAT
  FsInfoNextFree,          // hint, the last data cluster
  FatActiveCopyMissing,    // copy named active (from 1), number of FATs
  FatCopyPastSource,       // copy (from 1)
  FatCopiesDiffer,         // copy (from 1), entries that differ, then up to
                           // kFirstDifferences of them
  FatCopiesDifferInState,  // copy (from 1), entries that differ (entry 1 only)
  MediaByte,               // FAT entry 0's media byte, the boot sector's
  DirtyVolume,             // FAT entry 1
  HardError,               // FAT entry 1
  ReservedTopBits,         // entry (Cluster), its value
  FirstClusterOutside,     // first cluster (Cluster)
  ChainIntoFree,           // Cluster
  ChainIntoBad,            // Cluster
  ChainLoop,               // Cluster
  CrossLink,               // Cluster; Other names the chain that reached it first
  ChainToReserved,         // Cluster, the value it links to, its hexadecimal digits
  ChainOutside,            // Cluster, the value it links to
  DirectorySize,           // size field
  DirectoryNoCluster,
  FileSizeZero,      // first cluster (Cluster)
  FileChainShort,    // size, clusters, clusters needed
  FileChainLong,     // size, clusters, clusters needed
  LostChain,         // first cluster (Cluster), clusters, bytes
  DotEntry,          // the directory's first cluster (Cluster)
  DotDotEntry,       // the directory's first cluster (Cluster)
  DotOutOfPlace,     // the entry's first cluster (Cluster)
  LongNameChecksum,  // the slot's checksum, the short name's
  OrphanedSlots,     // slots
  BadShortName,
  BadWriteStamp,     // date, time
  BadCreationStamp,  // date, time
  BadAccessDate,     // date
  // exFAT.
  ExFatMustBeZero,          // the boot sector's bytes 11-63 are not all 0
  ExFatBootChecksum,        // region (1 main, 2 backup), stored, computed
  ExFatExtendedSignatures,  // extended boot sectors signed (of 8)
  ExFatBackupMissing,       // the backup region lies past the source
  ExFatBackupDiffers,       // it differs from the main region
  ExFatVolumeDirty,
  ExFatMediaFailure,
  ExFatBitmapMissing,
  ExFatBitmapShort,   // bytes, bytes needed for the heap
  ExFatUsedNotOwned,  // first cluster of a run (Cluster), clusters in it
  ExFatOwnedFree,     // first cluster of a run (Cluster), clusters in it
  ExFatUpcaseMissing,
  ExFatUpcaseChecksum,  // stored, computed
  ExFatUpcaseUnread,    // its length: larger than a table, or past the source
  ExFatLabelMissing,
  ExFatSetChecksum,      // stored, computed
  ExFatNameHash,         // stored, computed
  ExFatValidLength,      // valid data length, data length
  ExFatStreamPastHeap,   // first cluster (Cluster), clusters
  ExFatSecondaryCount,   // secondaries counted, secondaries that follow
  ExFatUnknownCritical,  // type, offset in the cluster (Cluster); Entry: its directory
};
constexpr size_t kFindingCodes = static_cast<size_t>(FindingCode::ExFatUnknownCritical) + 1;

// The code as scripts and the README name it ("cross-link").
const char* FindingCodeName(FindingCode code);
FindingKind KindOf(FindingCode code);
Severity SeverityOf(FindingCode code);
const char* SeverityName(Severity severity);  // "error", "warning", "note"

// Clusters named in a finding about differing FAT copies.
constexpr size_t kFirstDifferences = 5;

// Fields of the boot sector compared with its backup, in order: a label
// for the report and a key for scripts.
struct BootField {
  const char* Name;  // "OEM ID"
  const char* Key;   // "oem_id"
  size_t Offset;
  size_t Size;
};
extern const BootField kBootFields[];
// The boot sector's dirty byte, which BackupBootDirtyByte names.
constexpr size_t kDirtyByteOffset = layout::boot::kReserved1;
extern const size_t kBootFieldCount;

// "lead", "structure", "trail": the FSInfo signature of FsInfoSignature's
// first value.
const char* FsInfoSignatureName(uint64_t which);

// One inconsistency. Entry and Other are nodes of the record's path table
// (kNoEntry where the finding names none); Other names the chain that
// reached a cross-linked cluster first.
struct Finding {
  FindingCode Code = FindingCode::VolumePastPartition;
  uint32_t Cluster = 0;
  uint32_t Entry = kNoEntry;
  uint32_t Other = kNoEntry;
  std::array<uint64_t, 2 + kFirstDifferences> Values{};
  FindingKind Kind() const { return KindOf(Code); }
};

// The regions of the volume, in sectors from its first sector, and its
// data clusters counted as fsck.fat counts them (bad ones apart from used).
struct CheckLayout {
  uint32_t ReservedSectors = 0;
  uint8_t NumberOfFats = 0;
  uint32_t SectorsPerFat = 0;
  uint64_t TotalSectors = 0;
  // FAT12/16: the root region, just before the data region; 0 on FAT32.
  uint32_t RootSectors = 0;
  uint32_t RootEntries = 0;
  uint64_t DataFirstSector = 0;
  uint64_t DataLastSector = 0;  // DataFirstSector - 1 when there is no cluster
  uint32_t DataClusters = 0;    // clusters 2 to DataClusters + 1
  uint64_t Free = 0, Used = 0, Bad = 0, Lost = 0;
  uint64_t LostChains = 0;
};

// How fragmented the files are: files whose chain is in more than one
// run of consecutive clusters, the clusters they hold, and the most
// fragmented ones (by runs, the first found among equals).
struct Fragmentation {
  static constexpr size_t kMostShown = 10;
  uint64_t Files = 0;
  uint64_t Fragmented = 0;
  uint64_t FragmentedClusters = 0;
  struct File {
    uint64_t Runs;
    uint32_t Node;  // in the record's path table
  };
  std::vector<File> Most;  // most runs first
};

// Counts a file of `runs` runs (more than one) and `clusters` clusters,
// named by `node` of the record's path table, among the fragmented ones.
void AddFragmented(Fragmentation& frag, uint64_t runs, uint64_t clusters, uint32_t node);

// What the check found. Findings keeps the first kShownPerKind of each
// kind, in the order found; Counts holds how many there were in all, by
// kind and by severity.
struct ConsistencyRecord {
  static constexpr size_t kShownPerKind = 100;
  CheckLayout Layout;
  std::vector<Finding> Findings;
  std::array<uint64_t, kFindingKinds> Counts{};
  std::array<uint64_t, kSeverities> BySeverity{};
  std::array<uint64_t, kFindingKinds> NotesByKind{};
  PathTable Paths;
  Fragmentation Fragments;

  uint64_t Total() const;
  uint64_t Notes() const { return BySeverity[static_cast<size_t>(Severity::Note)]; }
  // No error and no warning: notes alone leave a volume clean.
  bool Clean() const { return Total() == Notes(); }
  // Counts a finding of `code`; true when it is to be kept (within
  // kShownPerKind of its kind), which the caller then does.
  bool Count(FindingCode code);
};

// Bytes of the partition the run went on with, from the MBR step's
// record; 0 when the table does not tell.
uint64_t ChosenPartitionBytes(const MbrRecord& mbr);

// Checks the volume whose boot sector `boot` was read into `vi` (geometry
// set, vi.FAT holding the active copy's bytes, vi.ActiveFat).
// `partitionBytes` is the partition's size (0: no partition, or not
// known). Reads the FAT copies, the FSInfo and backup boot sectors and the
// tree; raises what the listing raises for a directory past the source.
ConsistencyRecord CheckConsistency(TVolumeInfo& vi, const BootSectorRecord& boot,
                                   uint64_t partitionBytes);

}  // namespace fatscope
