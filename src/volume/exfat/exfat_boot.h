// The boot region of an exFAT volume: the main boot sector's fields, the
// extended boot sectors' signatures, the checksum sector and the backup
// region, decoded; and the step that reads and tests it.
#pragma once

#include <cstdint>

#include "volume/fat/boot_sector.h"
#include "volume/model/volume_info.h"

namespace fatscope {

class InspectionSink;

struct ExFatBootRecord {
  uint8_t PartitionType = 0;     // of the table entry it was read from; 0 without one
  uint64_t VolumeOffset = 0;     // the volume's first byte on the source
  uint16_t Signature = 0;        // bytes 510 and 511, 0x55AA when present
  bool MustBeZeroClean = false;  // bytes 11-63 are all 0
  uint64_t PartitionOffset = 0;
  uint64_t VolumeLength = 0;  // sectors
  uint32_t FatOffset = 0;
  uint32_t FatLength = 0;
  uint32_t ClusterHeapOffset = 0;
  uint32_t ClusterCount = 0;
  uint32_t RootCluster = 0;
  uint32_t VolumeSerial = 0;
  uint16_t Revision = 0;
  uint16_t VolumeFlags = 0;
  uint8_t BytesPerSectorShift = 0;
  uint8_t SectorsPerClusterShift = 0;
  uint8_t NumberOfFats = 0;
  uint8_t DriveSelect = 0;
  uint8_t PercentInUse = 0;

  // Derived.
  uint32_t BytesPerSector = 0;
  uint32_t SectorsPerCluster = 0;
  uint32_t BytesPerCluster = 0;

  // The region beyond sector 0 (ReadExFatBootRegion).
  uint32_t ExtendedSignatures = 0;     // of the eight extended boot sectors, those signed
  uint32_t StoredChecksum = 0;         // the checksum sector's first value
  bool ChecksumSectorUniform = false;  // it repeats that value throughout
  uint32_t Checksum = 0;               // of sectors 0-10, as computed
  bool BackupRead = false;             // the source holds the backup region
  bool BackupSame = false;             // it equals the main region (flags and percent in use aside)
  uint32_t BackupChecksum = 0;         // of its sectors 0-10, as computed
  uint32_t BackupStoredChecksum = 0;

  bool PercentKnown() const { return PercentInUse != layout::exfat::kPercentUnknown; }
  static constexpr uint32_t kExtendedSectors = layout::exfat::kExtendedSectors;
  bool ActiveSecondFat() const;
  bool Dirty() const;
  bool MediaFailure() const;
};

// The main boot sector's fields (`sector` holds kSectorSize bytes).
ExFatBootRecord DecodeExFatBootSector(const uint8_t* sector);

// The boot checksum of `sectors` sectors of `bytesPerSector` at `region`:
// every byte but sector 0's volume flags and percent in use.
uint32_t ExFatBootChecksum(const uint8_t* region, uint32_t bytesPerSector, uint32_t sectors);
// The same rotating sum over plain bytes (the up-case table's), from `sum`.
uint32_t ExFatChecksum32(const uint8_t* bytes, uint64_t count, uint32_t sum = 0);

// A sector that names exFAT at byte 3.
bool HoldsExFatName(const uint8_t* sector);

// Reads the boot region at the stream's position: hands sector 0 to
// `sink` before it is tested, tests the geometry (a failed test raises the
// Exception that names it), reads the rest of the region and its backup,
// hands the record to `sink` and fills the geometry of `vi` (Kind ExFat).
// `boot` gets the fields that a FAT record shares with it.
ExFatBootRecord ReadExFatBootRegion(TVolumeInfo& vi, InspectionSink& sink, BootSectorRecord& boot);

}  // namespace fatscope
