/*
 * Decodes and checks a FAT32 boot sector. DecodeBootSector reads the fields at their layout
 * offsets from a sector in memory, then derives the cluster size, the FAT entry count and the
 * first FAT and data sectors. ReadBootSector reads the sector at the stream's position and hands
 * its bytes, then its decoded record, to the sink. It rejects the sector by signature, partition
 * type or system ID, or when the volume is larger than its partition. Only after all of these
 * tests does it copy the geometry into the volume info.
 */
#include "volume/boot_sector.h"

#include <limits>
#include <string>
#include <string_view>

#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "volume/record_sink.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/sector_check.h"

namespace fatscope {

namespace {

namespace boot = layout::boot;

// The size bytes at offset, passed through TrimmedField and returned as a string.
std::string Field(const uint8_t* sector, size_t offset, size_t size) {
  return std::string(
      TrimmedField(std::string_view(reinterpret_cast<const char*>(sector) + offset, size)));
}

}  // namespace

// s must hold a whole sector. ClusterCount comes from the FAT's size (FatEntries of SectorsPerFat
// and BytesPerSector), not from the data region, and the first FAT starts right after the reserved
// sectors.
BootSectorRecord DecodeBootSector(const uint8_t* s) {
  BootSectorRecord r;
  r.Signature = SignatureValue(s);
  r.SystemId = Field(s, boot::kSystemId, boot::kSystemIdSize);
  r.OemId = Field(s, boot::kOemName, boot::kOemNameSize);
  r.VolumeLabel = Field(s, boot::kVolumeLabel, boot::kVolumeLabelSize);
  r.VolumeSerial = Load32(s + boot::kVolumeSerial);
  r.BytesPerSector = Load16(s + boot::kBytesPerSector);
  r.SectorsPerCluster = s[boot::kSectorsPerCluster];
  r.ReservedSectors = Load16(s + boot::kReservedSectors);
  r.NumberOfFats = s[boot::kNumberOfFats];
  r.RootEntryCount = Load16(s + boot::kRootEntryCount);
  r.TotalSectors16 = Load16(s + boot::kTotalSectors16);
  r.Media = s[boot::kMedia];
  r.SectorsPerFat16 = Load16(s + boot::kSectorsPerFat16);
  r.HiddenSectors = Load32(s + boot::kHiddenSectors);
  r.TotalSectors32 = Load32(s + boot::kTotalSectors32);
  r.SectorsPerFat = Load32(s + boot::kSectorsPerFat32);
  r.ExtFlags = Load16(s + boot::kExtFlags);
  r.FsVersion = Load16(s + boot::kFsVersion);
  r.RootCluster = Load32(s + boot::kRootCluster);
  r.FsInfoSector = Load16(s + boot::kFsInfoSector);
  r.BackupBootSector = Load16(s + boot::kBackupBootSector);

  r.BytesPerCluster = ClusterBytes(r.BytesPerSector, r.SectorsPerCluster);
  r.ClusterCount = FatEntries(r.SectorsPerFat, r.BytesPerSector);
  r.FatSector = r.ReservedSectors;
  r.DataSector = DataSector(r.ReservedSectors, r.NumberOfFats, r.SectorsPerFat);
  return r;
}

BootSectorRecord ReadBootSector(TVolumeInfo& vi, InspectionSink& sink) {
  // Taken before the read, as the volume's start within the stream.
  const uint64_t offset = vi.Stream->Position();
  const Block sector = ReadSector(*vi.Stream);
  const uint8_t* s = sector.get();
  // The bytes go to the sink before any test, so even a rejected sector is shown.
  sink.BootSectorBytes(s);
  if (!HasSignature(s)) throw Exception("Invalid Boot Sector signature = " + SignatureText(s));

  BootSectorRecord r = DecodeBootSector(s);
  r.PartitionType = vi.PartitionType;
  r.VolumeOffset = offset;
  // A FAT32 partition type is accepted as it stands. Any other nonzero type throws unless
  // AnyPartitionType is set; in that case, as with no type at all (0), the System ID must read
  // "FAT32" instead.
  if (vi.PartitionType != 0 &&
      !(vi.AnyPartitionType && !layout::mbr::IsFat32Type(vi.PartitionType))) {
    if (!layout::mbr::IsFat32Type(vi.PartitionType))
      throw Exception("Invalid Partition Type = 0x" + IntToHex(vi.PartitionType, 2));
  } else if (r.SystemId != "FAT32") {
    // The report masks the stored bytes where it shows them.
    throw Exception("Invalid System ID = " + r.SystemId);
  }
  // The summary reaches the sink before the size test, so a volume that fails that test is still
  // summarised.
  sink.BootSector(r);
  if (vi.PartitionSectors != 0) {
    // The 32-bit count wins; the 16-bit one is used only when the 32-bit count is 0.
    const uint64_t sectors = r.TotalSectors32 != 0 ? r.TotalSectors32 : r.TotalSectors16;
    const uint64_t unit =
        vi.PartitionSectorBytes ? vi.PartitionSectorBytes : layout::mbr::kSectorBytes;
    // Past its partition the volume would be read from its neighbour's sectors.
    const bool holds = vi.PartitionSectors > std::numeric_limits<uint64_t>::max() / unit ||
                       sectors * r.BytesPerSector <= vi.PartitionSectors * unit;
    // If the partition's byte count would overflow 64 bits, the volume is taken to fit. Otherwise,
    // e.g., 2048 sectors of 512 bytes fit a partition of 2048 sectors of 512 bytes but not one of
    // 2047.
    if (!holds)
      throw Exception("Volume larger than its partition = " + UIntToStr(sectors) + " sectors");
  }

  // Reached only after every test passed, so a rejected sector leaves vi's geometry unchanged.
  vi.BytesPerSector = r.BytesPerSector;
  vi.SectorsPerCluster = r.SectorsPerCluster;
  vi.BytesPerCluster = r.BytesPerCluster;
  vi.ReservedSectors = r.ReservedSectors;
  vi.NumberOfFATs = r.NumberOfFats;
  vi.SectorsPerFAT = r.SectorsPerFat;
  vi.ClusterCount = r.ClusterCount;
  vi.FirstDataSector = r.DataSector;
  vi.RootCluster = r.RootCluster;
  return r;
}

}  // namespace fatscope
