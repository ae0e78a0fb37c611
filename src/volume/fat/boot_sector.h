// The boot sector of a FAT volume: its fields decoded, the layout of its
// regions with the FAT's width, and the step that reads and tests it.
#pragma once

#include <cstdint>
#include <string>

#include "volume/model/volume_info.h"

namespace fatscope {

class InspectionSink;

// Every field of the boot sector, as stored (texts trimmed of blanks and
// control bytes at both ends, not masked), and what follows from them.
struct BootSectorRecord {
  // Type of the partition table entry it was read from; 0 without one.
  uint8_t PartitionType = 0;
  uint16_t Signature = 0;  // bytes 510 and 511, 0x55AA when present
  std::string SystemId, OemId, VolumeLabel;
  uint32_t VolumeSerial = 0;
  uint16_t BytesPerSector = 0;
  uint8_t SectorsPerCluster = 0;
  uint16_t ReservedSectors = 0;
  uint8_t NumberOfFats = 0;
  uint16_t RootEntryCount = 0;
  uint16_t TotalSectors16 = 0;
  uint8_t Media = 0;
  uint16_t SectorsPerFat16 = 0;
  uint32_t HiddenSectors = 0;
  uint32_t TotalSectors32 = 0;
  uint32_t SectorsPerFat = 0;
  uint16_t ExtFlags = 0;
  uint16_t FsVersion = 0;
  uint32_t RootCluster = 0;
  uint16_t FsInfoSector = 0;
  uint16_t BackupBootSector = 0;

  // Derived.
  FatKind Kind = FatKind::Fat32;
  uint32_t BytesPerCluster = 0;  // ClusterBytes
  uint64_t ClusterCount = 0;     // FatEntries: entries of one FAT
  uint32_t FatSector = 0;        // first FAT, in sectors from the volume's first
  uint32_t RootSector = 0;       // FAT12/16: the root region, likewise
  uint32_t RootSectors = 0;      // FAT12/16: sectors the root region takes
  uint32_t DataSector = 0;       // cluster 2, likewise (modulo 2^32)
  uint64_t TotalSectors = 0;     // the 32-bit count, or the 16-bit one when it is 0
  uint32_t DataClusters = 0;     // DataClusterCount
  uint64_t VolumeOffset = 0;     // the volume's first byte on the source
};

// The bytes the volume claims from its first: its sectors of
// BytesPerSector each.
inline uint64_t VolumeBytes(const BootSectorRecord& r) { return r.TotalSectors * r.BytesPerSector; }

// The fields of a boot sector of kSectorSize bytes in the FAT32 layout;
// PartitionType and VolumeOffset are left 0.
BootSectorRecord DecodeBootSector(const uint8_t* sector);

// Whether the sector's 16-bit FAT size is set: the FAT12/16 layout.
bool HasOldFatLayout(const uint8_t* sector);
// The fields of a boot sector in the FAT12/16 layout (HasOldFatLayout):
// the label, serial and type text at their offsets there, the root region,
// and the kind from the data-cluster count (Kind stays Fat32 when the count
// is past FAT16's; Exceeds16 tells it).
BootSectorRecord DecodeOldBootSector(const uint8_t* sector);
// The record's layout holds more data clusters than FAT16 allows.
inline bool Exceeds16(const BootSectorRecord& r) {
  return r.Kind == FatKind::Fat32 && r.SectorsPerFat16 != 0;
}

// Reads the boot sector at the stream's position, hands its bytes to
// `sink`, tests it, hands its record to `sink` and fills the geometry of
// `vi`. A failed test raises the Exception that names it. Without
// `allWidths` (the report of a run without options) the sector is tested
// and read as a FAT32 one whatever its layout; with it, a 16-bit FAT size
// makes it FAT12 or FAT16.
BootSectorRecord ReadBootSector(TVolumeInfo& vi, InspectionSink& sink, bool allWidths = false);

}  // namespace fatscope
