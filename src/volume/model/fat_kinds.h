// The four kinds of table, and what each one is as data: one row per kind,
// read through KindRow. Code that asks "which kind" for a width, a mark, a
// name or a region reads the row; only FatTable's loads and the choice of
// the exFAT or the FAT decoder look at the kind itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "volume/layout.h"

namespace fatscope {

// The three widths, and exFAT's table. The boot step decides the kind
// once, from the layout (a 16-bit FAT size of 0 is FAT32; otherwise the
// data-cluster count; exFAT by its name). ExFat stays after Fat32: both
// have 32-bit entries, which one compare tells.
enum class FatKind : uint8_t { Fat12, Fat16, Fat32, ExFat };
constexpr size_t kFatKinds = 4;

struct FatKindRow {
  const char* Name;   // "FAT12", "FAT16", "FAT32", "exFAT"
  uint8_t EntryBits;  // bits an entry takes in the table, reserved ones included
  uint8_t Digits;     // hexadecimal digits that print an entry's value
  // The bits of a value that number a cluster; FAT32 reserves the top four.
  uint32_t ClusterMask;
  // Values by what they mean, in the masked value: the bad mark, every
  // value above it an end mark (the first of them EndFirst), and the seven
  // below it reserved when no data cluster has their numbers.
  uint32_t BadMark;
  uint32_t EndFirst;
  uint32_t ReservedFirst;
  // Entry 1's bits that the system clears while mounted or after a disk
  // error; 0 where the kind keeps none.
  uint32_t CleanShutdownBit;
  uint32_t NoHardErrorBit;
  // The root directory is a fixed region after the FATs (else the chain of
  // the root cluster).
  bool RootRegion;
  // The reserved sectors name an FSInfo sector and a backup boot sector.
  bool FsInfo;
  // exFAT's boot region of 12 sectors and its backup region after it.
  bool BootRegion;
  // A directory entry keeps its first cluster's high word (kClusterHigh).
  bool HighClusterWord;
  // Directories hold entry sets and the bitmap tells allocation: the exFAT
  // decoder serves the volume (the walks, the check, the files out).
  bool EntrySets;
  // The FAT is read through pages as chains need it, not loaded whole: it
  // can reach 16 GiB, and the bitmap, not the FAT, gives the census.
  bool PagedFat;
};

namespace kind_rows {
namespace fat = layout::fat;
constexpr uint32_t kReservedValues = 7;
constexpr std::array<FatKindRow, kFatKinds> kRows = {{
    {"FAT12", 12, 3, 0x0FFF, fat::kBad12, fat::kBad12 + 1, fat::kBad12 - kReservedValues, 0, 0,
     true, false, false, false, false, false},
    {"FAT16", 16, 4, 0xFFFF, fat::kBad16, fat::kBad16 + 1, fat::kBad16 - kReservedValues,
     fat::kCleanShutdown16, fat::kNoHardError16, true, false, false, false, false, false},
    {"FAT32", 32, 8, fat::kClusterMask, fat::kBad, fat::kEndOfChainFirst, fat::kReservedFirst,
     fat::kCleanShutdown, fat::kNoHardError, false, true, false, true, false, false},
    {"exFAT", 32, 8, 0xFFFFFFFF, layout::exfat::kBad, layout::exfat::kBad + 1,
     layout::exfat::kBad - kReservedValues, 0, 0, false, false, true, false, true, true},
}};
static_assert(kRows[2].ReservedFirst == fat::kBad - kReservedValues, "FAT32's reserved values");
}  // namespace kind_rows

constexpr const FatKindRow& KindRow(FatKind kind) {
  return kind_rows::kRows[static_cast<size_t>(kind)];
}

constexpr const char* FatKindName(FatKind kind) { return KindRow(kind).Name; }

// FAT12 and FAT16 keep the root directory in a fixed region; FAT32's and
// exFAT's is a cluster chain.
constexpr bool HasRootRegion(FatKind kind) { return KindRow(kind).RootRegion; }

// Whole entries in `bytes` bytes of a table: a FAT12 entry takes one and a
// half bytes.
constexpr uint64_t EntriesIn(uint64_t bytes, FatKind kind) {
  return bytes * 8 / KindRow(kind).EntryBits;
}
// The entry that holds byte `byte` of a table, the first if two share it.
constexpr uint64_t EntryAtByte(uint64_t byte, FatKind kind) {
  return byte * 8 / KindRow(kind).EntryBits;
}
// The last entry that holds some of byte `byte`.
constexpr uint64_t LastEntryAtByte(uint64_t byte, FatKind kind) {
  return (byte * 8 + 7) / KindRow(kind).EntryBits;
}
// FAT12 packs two entries in three bytes: byte 1 holds entries 0 and 1,
// and a table of 3n + 2 bytes ends in a whole entry.
static_assert(EntryAtByte(1, FatKind::Fat12) == 0 && LastEntryAtByte(1, FatKind::Fat12) == 1 &&
                  EntryAtByte(2, FatKind::Fat12) == 1 && EntriesIn(5, FatKind::Fat12) == 3,
              "FAT12's entries from their bytes");

}  // namespace fatscope
