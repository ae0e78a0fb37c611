// What a sector of the source holds: a partition structure, a reserved
// sector, a piece of a FAT copy or of the root region, or a cluster. The
// inverse of the positions in volume_info.h, computed in 64 bits so that
// no sector outside the data region gets a cluster number.
#pragma once

#include <cstdint>
#include <vector>

#include "volume/bad_map.h"
#include "volume/boot_sector.h"
#include "volume/cluster_owners.h"
#include "volume/mbr.h"
#include "volume/volume_info.h"

namespace fatscope {

enum class SectorRegion : uint8_t {
  Mbr,           // sector 0 of a partitioned source
  GptHeader,     // LBA 1
  GptEntries,    // the entry array
  BeforeVolume,  // the gap before the partition
  BootSector,
  FsInfo,
  BackupBoot,
  Reserved,    // another reserved sector
  Fat,         // copy Copy, entries FirstEntry to LastEntry
  RootRegion,  // FAT12/16: root entries FirstEntry to LastEntry
  Cluster,     // Cluster, from byte Offset
  DataTail,    // past the last cluster, inside the volume
  PastVolume,
};

struct SectorPlace {
  SectorRegion Region = SectorRegion::PastVolume;
  uint64_t Byte = 0;          // the sector's first byte on the source
  uint64_t VolumeSector = 0;  // of the volume's sectors, when inside it
  uint32_t Copy = 0;          // FAT copy, from 1
  uint64_t FirstEntry = 0, LastEntry = 0;
  uint32_t Cluster = 0;
  uint32_t Offset = 0;  // bytes into the cluster
};

// The source's sector size that sector numbers count: the partition
// table's unit when one was read, else the volume's own sector.
uint32_t SourceSectorBytes(const TVolumeInfo& vi, const MbrRecord* mbr);

// Where the source's bytes [byte, byte + bytes) begin.
SectorPlace PlaceByte(const TVolumeInfo& vi, const BootSectorRecord& boot, const MbrRecord* mbr,
                      uint64_t byte, uint32_t bytes);

// Where source sector `sector` lies; a sector past 2^64 bytes is past the volume.
SectorPlace PlaceSector(const TVolumeInfo& vi, const BootSectorRecord& boot, const MbrRecord* mbr,
                        uint64_t sector);

// A structure that damaged bytes hit: Region with, for a FAT copy or the
// root region, the entries First to Last; for the others, the volume's
// sectors First to Last (source bytes before the volume: the source's
// bytes).
struct StructureHit {
  SectorRegion Region = SectorRegion::BootSector;
  uint32_t Copy = 0;
  uint64_t First = 0, Last = 0;
  uint64_t Bytes = 0;  // damaged
};

// Damaged source bytes split by what they hit.
struct DamagePlaces {
  std::vector<StructureHit> Structures;  // in the source's order
  std::vector<ClusterRange> Clusters;    // data clusters hit, merged
  std::vector<ByteRange> DataBytes;      // the damaged bytes inside clusters
  uint64_t DataTailBytes = 0;
  uint64_t PastVolumeBytes = 0;
};

// One past the volume's last byte on the source.
uint64_t VolumeEndByte(const TVolumeInfo& vi, const BootSectorRecord& boot);

// `ranges`: sorted and disjoint (ReadBadMap's).
DamagePlaces PlaceDamage(const TVolumeInfo& vi, const BootSectorRecord& boot, const MbrRecord* mbr,
                         const std::vector<ByteRange>& ranges);

// Source byte of cluster `cluster`'s first byte, exactly (no wrap).
uint64_t ClusterByte(const TVolumeInfo& vi, const BootSectorRecord& boot, uint32_t cluster);

// The volume's first sector of its data region, exactly (no wrap).
inline uint64_t DataRegionSector(const BootSectorRecord& boot) {
  return uint64_t{boot.ReservedSectors} + uint64_t{boot.NumberOfFats} * boot.SectorsPerFat +
         boot.RootSectors;
}

}  // namespace fatscope
