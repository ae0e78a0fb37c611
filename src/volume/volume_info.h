// The volume record that every inspection step reads and the first two
// steps fill.
#pragma once

#include <cstdint>

#include "rtl/streams.h"

namespace fatscope {

struct TVolumeInfo {
  SourceStream* Stream = nullptr;  // not owned
  // Type of the chosen partition table entry (entry 0 unless another was
  // asked for); 0 without an MBR and for a GPT partition, whose volume is
  // then judged by its boot sector alone.
  uint8_t PartitionType = 0;
  // First sector of the chosen partition, in PartitionSectorBytes units.
  uint64_t PartitionStart = 0;
  // 0 stands for kPartitionSectorBytes; a GPT disk's LBA size otherwise.
  uint32_t PartitionSectorBytes = 0;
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
// sector was read. MBR entries count 512-byte sectors, so this holds
// whatever sector size the volume itself uses. The partition step keeps
// the product below 2^64 (PartitionStart fits 33 bits for MBR tables and
// is checked against the LBA size for GPT entries).
constexpr uint64_t kPartitionSectorBytes = 512;
inline uint64_t VolumeOffset(const TVolumeInfo& vi) {
  return vi.PartitionStart *
         (vi.PartitionSectorBytes ? vi.PartitionSectorBytes : kPartitionSectorBytes);
}

// Size in bytes of one FAT as the boot sector gives it.
inline uint64_t FatBytes(const TVolumeInfo& vi) {
  return static_cast<uint64_t>(vi.SectorsPerFAT) * vi.BytesPerSector;
}

}  // namespace fatscope
