/*
 * Builds one boot sector with a distinct value at every field offset, decodes it and checks each
 * raw field and each derived value. The values are chosen so the derivations overflow narrow
 * types: a cluster size of 512 KiB, a cluster count past 32 bits, and a data sector that wraps
 * modulo 2^32.
 */
#include "volume/fat/boot_sector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "volume/layout.h"

namespace fatscope {
namespace {

// Writes little-endian, the byte order the boot sector fields are stored in.
void Put16(uint8_t* s, size_t at, uint16_t v) {
  s[at] = static_cast<uint8_t>(v);
  s[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* s, size_t at, uint32_t v) {
  Put16(s, at, static_cast<uint16_t>(v));
  Put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

TEST(DecodeBootSector, EveryFieldAtItsOffsetAndTheDerivedPositions) {
  namespace boot = layout::boot;
  // The buffer holds one layout::kSectorSize sector, even though the field claims 4096-byte
  // sectors; the decoder reads only this buffer.
  uint8_t s[layout::kSectorSize] = {};
  std::memcpy(s + boot::kOemName, "MSWIN4.1", 8);
  Put16(s, boot::kBytesPerSector, 4096);
  s[boot::kSectorsPerCluster] = 128;  // 512 KiB clusters: the product is kept whole
  Put16(s, boot::kReservedSectors, 38);
  s[boot::kNumberOfFats] = 2;
  Put16(s, boot::kRootEntryCount, 0x1234);
  Put16(s, boot::kTotalSectors16, 0x2345);
  s[boot::kMedia] = 0xF8;
  Put16(s, boot::kSectorsPerFat16, 0x3456);
  Put32(s, boot::kHiddenSectors, 2048);
  Put32(s, boot::kTotalSectors32, 0x00ABCDEF);
  Put32(s, boot::kSectorsPerFat32, 0x80000000u);  // 2^31 sectors: the data sector wraps
  Put16(s, boot::kExtFlags, 0x0081);
  Put16(s, boot::kFsVersion, 0x0100);
  Put32(s, boot::kRootCluster, 5);
  Put16(s, boot::kFsInfoSector, 1);
  Put16(s, boot::kBackupBootSector, 6);
  Put32(s, boot::kVolumeSerial, 0x5AFE2026);
  std::memcpy(s + boot::kVolumeLabel, " LABEL\0XX   ", 11);
  std::memcpy(s + boot::kSystemId, "FAT32   ", 8);
  s[510] = 0x55;
  s[511] = 0xAA;

  const BootSectorRecord r = DecodeBootSector(s);
  // The expected 0x55AA puts byte 510 in the high half, so Signature is not a little-endian read
  // of those two bytes (which would give 0xAA55).
  EXPECT_EQ(r.Signature, 0x55AA);
  EXPECT_EQ(r.OemId, "MSWIN4.1");
  EXPECT_EQ(r.VolumeLabel, "LABEL");  // trimmed, cut at the NUL
  EXPECT_EQ(r.SystemId, "FAT32");
  EXPECT_EQ(r.VolumeSerial, 0x5AFE2026u);
  EXPECT_EQ(r.BytesPerSector, 4096);
  EXPECT_EQ(r.SectorsPerCluster, 128);
  EXPECT_EQ(r.BytesPerCluster, 512u * 1024);
  EXPECT_EQ(r.ReservedSectors, 38);
  EXPECT_EQ(r.NumberOfFats, 2);
  EXPECT_EQ(r.RootEntryCount, 0x1234);
  EXPECT_EQ(r.TotalSectors16, 0x2345);
  EXPECT_EQ(r.Media, 0xF8);
  EXPECT_EQ(r.SectorsPerFat16, 0x3456);
  EXPECT_EQ(r.HiddenSectors, 2048u);
  EXPECT_EQ(r.TotalSectors32, 0x00ABCDEFu);
  // SectorsPerFat16 is also non-zero, but the derived positions use the 32-bit count: the FAT area
  // is 2 * 2^31 sectors, which is what makes DataSector wrap.
  EXPECT_EQ(r.SectorsPerFat, 0x80000000u);
  EXPECT_EQ(r.ExtFlags, 0x0081);
  EXPECT_EQ(r.FsVersion, 0x0100);
  EXPECT_EQ(r.RootCluster, 5u);
  EXPECT_EQ(r.FsInfoSector, 1);
  EXPECT_EQ(r.BackupBootSector, 6);
  // 2^31 sectors of 4096 bytes, 4-byte entries: 2^41 entries, past 32 bits.
  EXPECT_EQ(r.ClusterCount, uint64_t{1} << 41);
  // The FAT begins right after the 38 reserved sectors. The 2048 hidden sectors are not added, so
  // positions count from the volume's own first sector.
  EXPECT_EQ(r.FatSector, 38u);
  EXPECT_EQ(r.DataSector, 38u);  // 2 * 2^31 + 38, modulo 2^32
}

}  // namespace
}  // namespace fatscope
