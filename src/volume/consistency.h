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
#include <vector>

#include "volume/boot_sector.h"
#include "volume/mbr.h"
#include "volume/volume_info.h"

namespace fatscope {

// The kinds of finding, in the order the report prints them.
enum class FindingKind : uint8_t {
  VolumeSize,
  BackupBootSector,
  FsInfo,
  FatCopies,
  Marks,
  Chains,
  LostClusters,
  Entries,
};
constexpr size_t kFindingKinds = 8;

// The kind's name as the report prints it ("FAT copies").
const char* FindingKindName(FindingKind kind);

// One inconsistency. Cluster and Path are 0 and empty where the kind has
// none; OtherPath names the second chain of a cross-link.
struct Finding {
  FindingKind Kind = FindingKind::VolumeSize;
  uint32_t Cluster = 0;
  std::string Path;
  std::string OtherPath;
  std::string Message;  // the whole line's text after the kind's name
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

// What the check found. Findings keeps the first kShownPerKind of each
// kind, in the order found; Counts holds how many there were in all.
struct ConsistencyRecord {
  static constexpr size_t kShownPerKind = 100;
  CheckLayout Layout;
  std::vector<Finding> Findings;
  std::array<uint64_t, kFindingKinds> Counts{};

  uint64_t Total() const;
  bool Clean() const { return Total() == 0; }
  void Add(Finding f);
};

// Bytes of the partition the run went on with, from the MBR step's
// record; 0 when the table does not tell.
uint64_t ChosenPartitionBytes(const MbrRecord& mbr);

// Checks the volume whose boot sector `boot` was read into `vi` (geometry
// set, vi.FAT holding the first copy's bytes, not yet loaded).
// `partitionBytes` is the partition's size (0: no partition, or not
// known). Reads the FAT copies, the FSInfo and backup boot sectors and the
// tree; raises what the listing raises for a directory past the source.
ConsistencyRecord CheckConsistency(TVolumeInfo& vi, const BootSectorRecord& boot,
                                   uint64_t partitionBytes);

}  // namespace fatscope
