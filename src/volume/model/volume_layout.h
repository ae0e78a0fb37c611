// Where a volume's regions lie on its source, from the disk's first byte
// to the end of its partition, and how they sit on the boundaries that
// flash cards erase in: records from the partition and boot sector steps,
// apart from drawing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "volume/disk/mbr.h"
#include "volume/model/volume_info.h"

namespace fatscope {

enum class RegionKind : uint8_t {
  Mbr,         // the disk's sector 0
  GptHeader,   // LBA 1
  GptEntries,  // the GPT's entry array
  Gap,         // from the tables to the volume: unused, or other partitions
  BootSector,
  BootRegion,  // exFAT: the rest of its boot region (sectors 1-11)
  FsInfo,
  BackupBoot,  // the backup boot sector (exFAT: the backup boot region)
  Reserved,    // the other reserved sectors
  Fat,         // copy Copy
  RootRegion,  // FAT12/16
  Data,
  Tail,        // the volume's sectors past its last whole cluster
  PastVolume,  // the partition's sectors past the volume
};

struct LayoutRegion {
  RegionKind Kind = RegionKind::Mbr;
  uint32_t Copy = 0;  // Fat: the copy, from 1
  uint64_t FirstByte = 0;
  uint64_t Bytes = 0;
  // Gap: other partitions lie in it.
  bool HoldsPartitions = false;
};

struct VolumeLayout {
  // The unit of sector numbers on the source: the partition table's, or
  // the volume's own sector size on a source without one.
  uint32_t SectorBytes = 0;
  bool HasTable = false;
  bool Gpt = false;
  uint32_t PartitionNumber = 0;  // as --partition takes it; 0 without a table
  uint64_t PartitionBytes = 0;   // 0: without a table, or not known
  uint64_t VolumeOffset = 0;     // the volume's first byte on the source
  uint64_t VolumeBytes = 0;
  int64_t SourceBytes = -1;  // -1 when the source can't tell
  FatKind Kind = FatKind::Fat32;
  uint32_t ClusterBytes = 0;
  uint32_t DataClusters = 0;
  uint64_t DataStart = 0;  // cluster 2's first byte on the source
  // Every region in order, none empty.
  std::vector<LayoutRegion> Regions;

  // Byte just past the last region.
  uint64_t EndByte() const;
  const LayoutRegion* Find(RegionKind kind) const;
};

// The layout of the volume whose geometry the boot step filled in `vi`
// (FAT or exFAT), with the partition step's record when there was one.
// `sourceBytes` is the source's size (-1: not known).
VolumeLayout LayoutOf(const TVolumeInfo& vi, const MbrRecord* mbr, int64_t sourceBytes);

// The allocation unit by which the SD card formatters align both the
// partition's start and the data region, for a card of `cardBytes`: the
// larger the card, the larger its erase blocks.
uint64_t SdAllocationUnit(uint64_t cardBytes);

// Boundaries of the flash rules, in bytes.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kEraseBlockSmall = kMiB;      // the usual partition alignment
constexpr uint64_t kEraseBlockLarge = 4 * kMiB;  // an SDHC card's allocation unit
constexpr uint64_t kFatPageBytes = 4096;         // a flash page, and a 4Kn sector

// The facts the alignment verdicts judge.
struct AlignmentFacts {
  bool HasTable = false;
  uint32_t SectorBytes = 0;     // VolumeLayout::SectorBytes
  uint64_t PartitionStart = 0;  // bytes from the source's start
  uint64_t DataStart = 0;       // the data region's first byte from the source's start
  uint32_t ClusterBytes = 0;
  std::vector<uint64_t> FatStarts;  // each copy's first byte from the source's start
  uint64_t CardBytes = 0;           // the source's size (the card's), or the volume's end
  uint64_t SdUnit = 0;              // SdAllocationUnit(CardBytes)
  // Where the SD rule wants the data region: the first multiple of SdUnit
  // at or after DataStart, with the partition start rounded up likewise.
  uint64_t SdPartitionStart = 0, SdDataStart = 0;

  static bool Multiple(uint64_t bytes, uint64_t unit) { return unit != 0 && bytes % unit == 0; }
  bool FatsOn(uint64_t unit) const;
};

AlignmentFacts AlignmentOf(const VolumeLayout& layout);

}  // namespace fatscope
