#include "volume/boot_sector.h"

#include <string>
#include <string_view>

#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/sector_check.h"

namespace fatscope {

namespace {

namespace boot = layout::boot;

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
  f.SystemId = Field(s, boot::kSystemId, boot::kSystemIdSize);
  f.OemId = Field(s, boot::kOemName, boot::kOemNameSize);
  f.VolumeLabel = Field(s, boot::kVolumeLabel, boot::kVolumeLabelSize);
  f.VolumeSerial = Load32(s + boot::kVolumeSerial);
  f.BytesPerSector = Load16(s + boot::kBytesPerSector);
  f.SectorsPerCluster = s[boot::kSectorsPerCluster];
  f.ReservedSectors = Load16(s + boot::kReservedSectors);
  f.NumberOfFats = s[boot::kNumberOfFats];
  f.SectorsPerFat = Load32(s + boot::kSectorsPerFat32);
  f.RootCluster = Load32(s + boot::kRootCluster);
  return f;
}

void Line(std::string_view label, std::string_view value) {
  std::string text(label);
  text += value;
  Con().WriteLine(text);
}

}  // namespace

void ReadBootSector(TVolumeInfo& vi) {
  const Block sector = ReadAndDumpSector(*vi.Stream, "=== Boot Sector ===");
  const uint8_t* s = sector.get();
  Console& con = Con();

  const std::string signature = SignatureText(s);
  if (!HasSignature(s)) throw Exception("Invalid Boot Sector signature = " + signature);

  const BootFields f = Decode(s);
  if (vi.PartitionType != 0) {
    if (!layout::mbr::IsFat32Type(vi.PartitionType))
      throw Exception("Invalid Partition Type = 0x" + IntToHex(vi.PartitionType, 2));
    Line("Partiton type:       0x", IntToHex(vi.PartitionType, 2) + " (FAT32)");
  } else if (f.SystemId != "FAT32") {
    throw Exception("Invalid System ID = " + con.DiskText(f.SystemId));
  }

  const uint32_t bytesPerCluster = ClusterBytes(f.BytesPerSector, f.SectorsPerCluster);
  const uint64_t clusterCount = FatEntries(f.SectorsPerFat, f.BytesPerSector);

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
  vi.FirstDataSector = DataSector(f.ReservedSectors, f.NumberOfFats, f.SectorsPerFat);
  vi.RootCluster = f.RootCluster;
}

}  // namespace fatscope
