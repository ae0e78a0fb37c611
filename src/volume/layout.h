// The on-disk layout that fatscope reads, in one place: for every field
// its byte offset from the start of its structure, its width and a few
// words; then the marks the steps test. Multi-byte fields are
// little-endian and are read with the loads of le.h.
#pragma once

#include <cstddef>
#include <cstdint>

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
