// The volume record that every inspection step reads and the first two
// steps fill.
#pragma once

#include <cstdint>

#include "rtl/streams.h"

namespace fatscope {

struct TVolumeInfo {
  SourceStream* Stream = nullptr;  // not owned
  uint8_t PartitionType = 0;       // type of partition entry 0; 0 without an MBR
  uint32_t PartitionStart = 0;     // first sector of partition entry 0
  uint16_t BytesPerSector = 0;
  uint8_t SectorsPerCluster = 0;
  // Full product, so clusters of 64 KiB and more keep their size.
  uint32_t BytesPerCluster = 0;
  uint16_t ReservedSectors = 0;
  uint8_t NumberOfFATs = 0;
  uint32_t SectorsPerFAT = 0;
  // 32-bit FAT entries in one FAT; 64 bits wide, since a damaged boot
  // sector can claim a FAT of 16 GiB or more.
  uint64_t ClusterCount = 0;
  // Sector of cluster 2, from the volume's first sector (kept modulo 2^32,
  // like every sector number of the volume).
  uint32_t FirstDataSector = 0;
  uint32_t RootCluster = 0;
  uint8_t* FAT = nullptr;  // the first FAT as stored; not owned
};

// Byte offset of the volume's first sector on the source: where the boot
// sector was read. Partition table entries count 512-byte sectors, so this
// holds whatever sector size the volume itself uses.
constexpr uint64_t kPartitionSectorBytes = 512;
inline uint64_t VolumeOffset(const TVolumeInfo& vi) {
  return vi.PartitionStart * kPartitionSectorBytes;
}

// Size in bytes of one FAT as the boot sector gives it.
inline uint64_t FatBytes(const TVolumeInfo& vi) {
  return static_cast<uint64_t>(vi.SectorsPerFAT) * vi.BytesPerSector;
}

}  // namespace fatscope
