// The on-disk layout that fatscope reads, in one place: for every field
// its byte offset from the start of its structure, its width and a few
// words, and the marks the steps test. Multi-byte fields are
// little-endian and are read with the loads of le.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fatscope::layout {

// A sector that carries the boot signature: the boot sector and the master
// boot record. Each step reads and dumps this many bytes of it.
constexpr size_t kSectorSize = 512;
constexpr size_t kSignature = 510;  // 2 bytes: 0x55, then 0xAA
constexpr uint8_t kSignatureFirst = 0x55;
constexpr uint8_t kSignatureSecond = 0xAA;

// FAT boot sector (the volume's sector 0).
namespace boot {
constexpr size_t kOemName = 3;  // 8 bytes, text
constexpr size_t kOemNameSize = 8;
constexpr size_t kBytesPerSector = 11;     // 2 bytes
constexpr size_t kSectorsPerCluster = 13;  // 1 byte
constexpr size_t kReservedSectors = 14;    // 2 bytes: sectors before the first FAT
constexpr size_t kNumberOfFats = 16;       // 1 byte
constexpr size_t kSectorsPerFat16 = 22;    // 2 bytes: FAT12 and FAT16 only; 0 on FAT32
constexpr size_t kSectorsPerFat32 = 36;    // 4 bytes
constexpr size_t kRootCluster = 44;        // 4 bytes: first cluster of the root directory
constexpr size_t kFat16SystemId = 54;      // 8 bytes, text: where FAT12 and FAT16 keep it
constexpr size_t kVolumeSerial = 67;       // 4 bytes
constexpr size_t kVolumeLabel = 71;        // 11 bytes, text
constexpr size_t kVolumeLabelSize = 11;
constexpr size_t kSystemId = 82;  // 8 bytes, text: "FAT32   "
constexpr size_t kSystemIdSize = 8;
}  // namespace boot

// Master boot record (the disk's sector 0) and extended boot record: the
// same layout. Entry i of the table begins at kPartitionTable + i *
// kEntrySize. In an extended boot record entry 0 is a logical partition,
// its first sector counted from the record's own sector, and entry 1
// points to the next record, counted from the extended partition's start.
namespace mbr {
constexpr uint64_t kSectorBytes = 512;   // the unit of every sector number in the table
constexpr size_t kPartitionTable = 446;  // 64 bytes: four entries
constexpr size_t kPartitionTableSize = 64;
constexpr size_t kEntrySize = 16;
constexpr int kTableEntries = 4;
// Offsets inside an entry.
constexpr size_t kBootFlag = 0;      // 1 byte: exactly kActive marks the active partition
constexpr size_t kType = 4;          // 1 byte
constexpr size_t kFirstSector = 8;   // 4 bytes
constexpr size_t kSectorCount = 12;  // 4 bytes

constexpr uint8_t kActive = 0x80;
// Partition types.
constexpr uint8_t kTypeEmpty = 0x00;
constexpr uint8_t kTypeFat32Chs = 0x0B;
constexpr uint8_t kTypeFat32Lba = 0x0C;
constexpr uint8_t kExtendedTypes[] = {0x05, 0x0F, 0x85};  // CHS, LBA, Linux
constexpr uint8_t kTypeGptProtective = 0xEE;              // the disk has a GPT

constexpr bool IsFat32Type(uint8_t type) { return type == kTypeFat32Chs || type == kTypeFat32Lba; }
constexpr bool IsExtendedType(uint8_t type) {
  for (const uint8_t extended : kExtendedTypes)
    if (type == extended) return true;
  return false;
}
}  // namespace mbr

// GUID partition table: its header in LBA 1 (LBAs of 512 or 4096 bytes),
// then an array of entries.
namespace gpt {
constexpr size_t kSignature = 0;  // 8 bytes: kSignatureText
constexpr std::string_view kSignatureText = "EFI PART";
constexpr size_t kHeaderSize = 12;     // 4 bytes: bytes the header CRC covers
constexpr size_t kHeaderCrc = 16;      // 4 bytes, computed with this field as zeros
constexpr size_t kEntryLba = 72;       // 8 bytes: first LBA of the entry array
constexpr size_t kEntryCount = 80;     // 4 bytes
constexpr size_t kEntrySize = 84;      // 4 bytes: a multiple of kEntryUnit
constexpr size_t kEntryArrayCrc = 88;  // 4 bytes
constexpr uint32_t kSmallestHeader = 92;
constexpr uint32_t kEntryUnit = 128;
// Offsets inside an entry.
constexpr size_t kTypeGuid = 0;   // 16 bytes; all zero: an unused entry
constexpr size_t kFirstLba = 32;  // 8 bytes
constexpr size_t kLastLba = 40;   // 8 bytes
constexpr size_t kName = 56;      // 72 bytes: kNameUnits UTF-16LE code units
constexpr size_t kNameUnits = 36;
constexpr size_t kGuidSize = 16;
}  // namespace gpt

// File allocation table: one 4-byte entry per cluster, entry N for cluster
// N. Of each entry's value, 0 marks a free cluster and 0x0FFFFFF7 a bad one.
namespace fat {
constexpr size_t kEntryBytes = 4;
constexpr uint32_t kFree = 0;
constexpr uint32_t kBad = 0x0FFFFFF7;
}  // namespace fat

// Directory entry.
namespace dir {
constexpr size_t kEntrySize = 32;
constexpr size_t kName = 0;  // 11 bytes: base name, then extension, blank-padded
constexpr size_t kBaseSize = 8;
constexpr size_t kNameSize = 11;
constexpr size_t kAttributes = 11;   // 1 byte
constexpr size_t kClusterHigh = 20;  // 2 bytes: high word of the first cluster
constexpr size_t kWriteTime = 22;    // 2 bytes: time of last write
constexpr size_t kWriteDate = 24;    // 2 bytes: date of last write
constexpr size_t kClusterLow = 26;   // 2 bytes: low word of the first cluster
constexpr size_t kFileSize = 28;     // 4 bytes

// Marks in the name's first byte.
constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kKanjiE5 = 0x05;  // a name that begins with byte 0xE5
constexpr uint8_t kDot = 0x2E;      // the "." and ".." entries
constexpr uint8_t kDeleted = 0xE5;

// Attribute bits.
constexpr uint8_t kDirectory = 0x10;
constexpr uint8_t kLongName = 0x0F;  // all four low bits: a long-name entry
}  // namespace dir

}  // namespace fatscope::layout
