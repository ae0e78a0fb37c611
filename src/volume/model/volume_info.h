// The volume record that every inspection step reads and the first two
// steps fill.
#pragma once

#include <algorithm>
#include <cstdint>

#include "rtl/streams.h"
#include "volume/layout.h"
#include "volume/model/fat_table.h"

namespace fatscope {

struct TVolumeInfo {
  SourceStream* Stream = nullptr;  // not owned
  // Type of the chosen partition table entry (entry 0 unless another was
  // asked for); 0 without an MBR and for a GPT partition, whose volume is
  // then judged by its boot sector alone.
  uint8_t PartitionType = 0;
  // First sector of the chosen partition, in PartitionSectorBytes units.
  uint64_t PartitionStart = 0;
  // 0 stands for layout::mbr::kSectorBytes; a GPT disk's LBA size otherwise.
  uint32_t PartitionSectorBytes = 0;
  // The partition was chosen by number: a type other than FAT32's is
  // judged by the System ID, as a GPT partition is.
  bool AnyPartitionType = false;
  // The partition's length in PartitionSectorBytes units when the volume
  // must fit in it (a GPT entry); 0 when not checked.
  uint64_t PartitionSectors = 0;
  uint16_t BytesPerSector = 0;
  uint32_t SectorsPerCluster = 0;  // exFAT's clusters reach 65536 sectors
  uint32_t BytesPerCluster = 0;    // see ClusterBytes
  // Sectors before the first FAT: 16 bits on FAT, exFAT's FAT offset 32.
  uint32_t ReservedSectors = 0;
  uint8_t NumberOfFATs = 0;
  // The FAT copy that the load, the check, the map and the lookups read (0:
  // the first), decided once by the boot step: FAT32 with mirroring off
  // names it in its extended flags, exFAT with two FATs in its volume
  // flags. The first when nothing names another, when the named copy is
  // not there (ActiveFatMissing), and in the plain report, which reads the
  // first copy whatever the flags say.
  uint8_t ActiveFat = 0;
  bool ActiveFatMissing = false;
  // Every copy is meant to hold the active one's entries, so the check
  // and the map compare them; FAT32 with mirroring off has one live copy.
  // (exFAT's check compares a second FAT whatever this says.)
  bool FatsMirrored = true;
  uint32_t SectorsPerFAT = 0;
  // Entries in one FAT (see FatEntries); 64 bits wide, since a damaged
  // boot sector can claim a FAT of 16 GiB or more.
  uint64_t ClusterCount = 0;
  // Sector of cluster 2, from the volume's first sector (kept modulo 2^32,
  // like every sector number of the volume).
  uint32_t FirstDataSector = 0;
  uint32_t RootCluster = 0;
  // The FAT's width, decided once by the boot step.
  FatKind Kind = FatKind::Fat32;
  // Clusters of the data region that the volume's size holds (clusters 2
  // to DataClusters + 1), at most the FAT's entries but 2.
  uint32_t DataClusters = 0;
  // FAT12 and FAT16: the root directory's fixed region after the FATs, its
  // first sector from the volume's first and its entries (RootEntries x
  // 32 bytes). 0 entries on FAT32, whose root is the chain of RootCluster.
  uint32_t RootSector = 0;
  uint16_t RootEntries = 0;
  // The rest of the geometry, filled by both boot steps so that every
  // position on the volume comes from this record: the volume's sectors,
  // the sector of cluster 2 exactly (no wrap; exFAT's heap offset), the
  // FAT12/16 root region's sectors, and FAT32's FSInfo and backup boot
  // sector numbers as stored (0 on the other formats).
  uint64_t TotalSectors = 0;
  uint64_t DataRegionStart = 0;
  uint32_t RootSectors = 0;
  uint16_t FsInfoSector = 0;
  uint16_t BackupBootSector = 0;
  FatTable FAT;  // the first FAT as stored; its bytes are not owned
  // FAT's bytes are seen in place (a mapping of the source), or read
  // through pages (exFAT), not read into a block: a pass over every entry
  // reads them again (ScanFat).
  bool FatInPlace = false;
  // exFAT (Kind ExFat): the allocation bitmap as stored, one bit per
  // cluster of the heap from cluster 2 (BitmapBits of them; a short bitmap
  // holds fewer than DataClusters); not owned.
  const uint8_t* Bitmap = nullptr;
  uint64_t BitmapBits = 0;
};

// exFAT: the bitmap marks `cluster` allocated. Clusters past the bitmap
// count as free.
inline bool BitmapAllocated(const TVolumeInfo& vi, uint32_t cluster) {
  const uint64_t bit = uint64_t{cluster} - 2;
  return cluster >= 2 && bit < vi.BitmapBits && (vi.Bitmap[bit >> 3] >> (bit & 7) & 1);
}

// The geometry: sizes and positions on the source, from the fields above.

// Bytes of one cluster: the full product, so clusters of 64 KiB and more
// keep their size.
constexpr uint32_t ClusterBytes(uint16_t bytesPerSector, uint8_t sectorsPerCluster) {
  return static_cast<uint32_t>(bytesPerSector) * sectorsPerCluster;
}

// Bytes of one FAT of `sectorsPerFat` sectors.
constexpr uint64_t FatBytes(uint32_t sectorsPerFat, uint16_t bytesPerSector) {
  return static_cast<uint64_t>(sectorsPerFat) * bytesPerSector;
}

// Entries of one FAT: every whole entry's place, the reserved entries 0 and
// 1 and any past the volume's last cluster included.
constexpr uint64_t FatEntries(uint32_t sectorsPerFat, uint16_t bytesPerSector,
                              FatKind kind = FatKind::Fat32) {
  return FatTable::EntriesIn(FatBytes(sectorsPerFat, bytesPerSector), kind);
}

// Data clusters of a volume of `totalSectors` whose cluster 2 lies at
// `dataSector`, as many as the FAT's `entries` can name (and no number past
// FAT32's last cluster, 0x0FFFFFF6).
constexpr uint32_t DataClusterCount(uint64_t totalSectors, uint64_t dataSector,
                                    uint8_t sectorsPerCluster, uint64_t entries) {
  uint64_t clusters = 0;
  if (sectorsPerCluster && totalSectors > dataSector)
    clusters = (totalSectors - dataSector) / sectorsPerCluster;
  clusters = std::min<uint64_t>(clusters, entries > 2 ? entries - 2 : 0);
  return static_cast<uint32_t>(std::min<uint64_t>(clusters, layout::fat::kBad - 2));
}

// Sector of cluster 2 from the volume's first sector: the reserved sectors
// and the FATs before it, modulo 2^32 like every sector number of the
// volume.
constexpr uint32_t DataSector(uint16_t reservedSectors, uint8_t numberOfFats,
                              uint32_t sectorsPerFat) {
  return static_cast<uint32_t>(static_cast<uint64_t>(numberOfFats) * sectorsPerFat +
                               reservedSectors);
}

inline uint64_t FatBytes(const TVolumeInfo& vi) {
  return FatBytes(vi.SectorsPerFAT, vi.BytesPerSector);
}

// Byte offset of the volume's first sector on the source: where the boot
// sector was read. Partition tables count sectors of their own unit,
// whatever sector size the volume itself uses. The partition step keeps the product below 2^64
// (PartitionStart fits 33 bits for MBR tables and is checked against the
// LBA size for GPT entries).
inline uint64_t VolumeOffset(const TVolumeInfo& vi) {
  return vi.PartitionStart *
         (vi.PartitionSectorBytes ? vi.PartitionSectorBytes : layout::mbr::kSectorBytes);
}

// Byte offset of FAT copy `copy` (0: the first) on the source: the reserved
// sectors after the volume's first byte, then the copies before it.
inline uint64_t FatPosition(const TVolumeInfo& vi, uint8_t copy = 0) {
  return VolumeOffset(vi) + static_cast<uint64_t>(vi.ReservedSectors) * vi.BytesPerSector +
         copy * FatBytes(vi);
}

// Byte offset of cluster `cluster` on the source. Sector numbers inside the
// volume wrap modulo 2^32, so clusters 0 and 1 are the two blocks before
// cluster 2.
inline uint64_t ClusterPosition(const TVolumeInfo& vi, uint32_t cluster) {
  const uint32_t sector = (cluster - 2) * vi.SectorsPerCluster + vi.FirstDataSector;
  return VolumeOffset(vi) + static_cast<uint64_t>(sector) * vi.BytesPerSector;
}

// Byte offset of cluster `cluster`'s first byte on the source, exactly
// (no wrap): for the lookups from a source's sector to what it holds and
// back.
inline uint64_t ClusterByte(const TVolumeInfo& vi, uint32_t cluster) {
  return VolumeOffset(vi) +
         (vi.DataRegionStart + uint64_t{cluster - 2u} * vi.SectorsPerCluster) * vi.BytesPerSector;
}

// Byte offset of the FAT12/16 root region on the source.
inline uint64_t RootRegionPosition(const TVolumeInfo& vi) {
  return VolumeOffset(vi) + static_cast<uint64_t>(vi.RootSector) * vi.BytesPerSector;
}

// Bytes of the FAT12/16 root region: its entries, 32 bytes each.
inline uint32_t RootRegionBytes(const TVolumeInfo& vi) {
  return static_cast<uint32_t>(vi.RootEntries) * layout::dir::kEntrySize;
}

}  // namespace fatscope
