#include "volume/boot_sector.h"

#include <string>
#include <string_view>

#include "console/hex_dump.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "volume/le.h"
#include "volume/sector_check.h"

namespace fatscope {

namespace {

// Boot sector field offsets (bytes).
constexpr size_t kOemName = 3;
constexpr size_t kOemNameSize = 8;
constexpr size_t kBytesPerSector = 11;
constexpr size_t kSectorsPerCluster = 13;
constexpr size_t kReservedSectors = 14;
constexpr size_t kNumberOfFats = 16;
constexpr size_t kSectorsPerFat32 = 36;
constexpr size_t kRootCluster = 44;
constexpr size_t kVolumeSerial = 67;
constexpr size_t kVolumeLabel = 71;
constexpr size_t kVolumeLabelSize = 11;
constexpr size_t kSystemId = 82;
constexpr size_t kSystemIdSize = 8;

std::string_view Field(const uint8_t* sector, size_t offset, size_t size) {
  return TrimmedField(std::string_view(reinterpret_cast<const char*>(sector) + offset, size));
}

// The decoded fields, kept apart from their printing.
struct BootFields {
  std::string_view SystemId, OemId, VolumeLabel;
  uint32_t VolumeSerial;
  uint16_t BytesPerSector;
  uint8_t SectorsPerCluster;
  uint16_t ReservedSectors;
  uint8_t NumberOfFats;
  uint32_t SectorsPerFat;
  uint32_t RootCluster;
};

BootFields Decode(const uint8_t* s) {
  BootFields f;
  f.SystemId = Field(s, kSystemId, kSystemIdSize);
  f.OemId = Field(s, kOemName, kOemNameSize);
  f.VolumeLabel = Field(s, kVolumeLabel, kVolumeLabelSize);
  f.VolumeSerial = Load32(s + kVolumeSerial);
  f.BytesPerSector = Load16(s + kBytesPerSector);
  f.SectorsPerCluster = s[kSectorsPerCluster];
  f.ReservedSectors = Load16(s + kReservedSectors);
  f.NumberOfFats = s[kNumberOfFats];
  f.SectorsPerFat = Load32(s + kSectorsPerFat32);
  f.RootCluster = Load32(s + kRootCluster);
  return f;
}

void Line(std::string_view label, std::string_view value) {
  std::string text(label);
  text += value;
  Con().WriteLine(text);
}

}  // namespace

void ReadBootSector(TVolumeInfo& vi) {
  Block sector = AllocBlock(kSectorSize);
  vi.Stream->ReadBuffer(sector.get(), kSectorSize);
  const uint8_t* s = sector.get();
  Console& con = Con();

  con.WriteLine("=== Boot Sector ===");
  HexDump(s, kSectorSize);
  con.WriteLine();

  const std::string signature = SignatureText(s);
  if (!HasSignature(s)) throw Exception("Invalid Boot Sector signature = " + signature);

  const BootFields f = Decode(s);
  if (vi.PartitionType != 0) {
    if (vi.PartitionType != 0x0B && vi.PartitionType != 0x0C)
      throw Exception("Invalid Partition Type = 0x" + IntToHex(vi.PartitionType, 2));
    Line("Partiton type:       0x", IntToHex(vi.PartitionType, 2) + " (FAT32)");
  } else if (f.SystemId != "FAT32") {
    throw Exception("Invalid System ID = " + con.DiskText(f.SystemId));
  }

  const uint32_t bytesPerCluster = static_cast<uint32_t>(f.BytesPerSector) * f.SectorsPerCluster;
  const uint64_t clusterCount = static_cast<uint64_t>(f.SectorsPerFat) * f.BytesPerSector / 4;

  Line("Signature:           ", signature);
  Line("System ID:           ", con.DiskText(f.SystemId));
  Line("OEM ID:              ", con.DiskText(f.OemId));
  Line("Volume label:        ", con.DiskText(f.VolumeLabel));
  Line("Volume serial:       ", IntToHex(f.VolumeSerial, 8));
  Line("Bytes per sector:    ", UIntToStr(f.BytesPerSector));
  Line("Sectors per cluster: ", UIntToStr(f.SectorsPerCluster));
  Line("Bytes per cluster:   ", UIntToStr(bytesPerCluster));
  Line("Reserved sectors:    ", UIntToStr(f.ReservedSectors));
  Line("Number of FATs:      ", UIntToStr(f.NumberOfFats));
  Line("Sectors per FAT:     ", UIntToStr(f.SectorsPerFat));
  Line("Cluster count:       ", UIntToStr(clusterCount));
  Line("Root cluster:        ", UIntToStr(f.RootCluster));
  con.WriteLine();

  vi.BytesPerSector = f.BytesPerSector;
  vi.SectorsPerCluster = f.SectorsPerCluster;
  vi.BytesPerCluster = bytesPerCluster;
  vi.ReservedSectors = f.ReservedSectors;
  vi.NumberOfFATs = f.NumberOfFats;
  vi.SectorsPerFAT = f.SectorsPerFat;
  vi.ClusterCount = clusterCount;
  vi.FirstDataSector = static_cast<uint32_t>(static_cast<uint64_t>(f.NumberOfFats) * f.SectorsPerFat +
                                             f.ReservedSectors);
  vi.RootCluster = f.RootCluster;
}

}  // namespace fatscope
