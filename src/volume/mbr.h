#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "volume/layout.h"
#include "volume/volume_info.h"

namespace fatscope {

// The partition of a whole disk that the run goes on with: entry 0 of the
// table unless a number was asked for. Numbers 0 to 3 name the entries of
// the table, 4 and up the logical partitions in chain order, and on a disk
// with a protective MBR the GPT entries from 0.
// --partition numbers of the logical partitions start after the table's
// entries.
constexpr uint32_t kFirstLogicalPartition = layout::mbr::kTableEntries;

// One entry of a partition table, decoded.
struct PartitionEntry {
  uint8_t BootFlag;
  uint8_t Type;
  // Absolute first sector: a logical partition's is its record's sector
  // plus the stored value, so it takes up to 33 bits.
  uint64_t FirstSector;
  uint32_t SectorCount;
  bool Active() const { return BootFlag == layout::mbr::kActive; }
};

using PartitionTable = std::array<PartitionEntry, layout::mbr::kTableEntries>;

// The four entries of the table in a master boot record or an extended
// boot record of 512 bytes.
PartitionTable DecodeTable(const uint8_t* sector);

struct PartitionChoice {
  bool Given = false;
  uint32_t Number = 0;
};

// The partition number given as text: decimal digits only; anything else
// raises "Invalid partition number = " with the text.
uint32_t PartitionNumber(const std::string& text);

// Dumps and checks sector 0, dumps and lists the partition table and, when
// a partition was asked for, the logical partitions or the GPT; stores the
// chosen partition's type and first sector in `vi`.
void ReadMBR(TVolumeInfo& vi, const PartitionChoice& choice = {});

}  // namespace fatscope
