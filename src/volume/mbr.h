// The master boot record, its partition table and the logical partitions
// of its extended partitions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "volume/gpt.h"
#include "volume/layout.h"
#include "volume/volume_info.h"

namespace fatscope {

class InspectionSink;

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

// The logical partitions of the extended partitions in a table, in chain
// order, as far as the chains could be followed.
struct LogicalChain {
  std::vector<PartitionEntry> Entries;
  // Why a chain stopped early (empty when every chain ended well), and the
  // sector of the extended boot record where it did.
  std::string Failure;
  uint64_t FailedAt = 0;
};

// Follows the chains of extended boot records of every extended entry of
// `table`, in table order, until the first that fails. Reads the source
// but raises nothing for a damaged chain.
LogicalChain FollowChains(SourceStream& stream, const PartitionTable& table);

struct PartitionChoice {
  bool Given = false;
  uint32_t Number = 0;
};

// The partition number given as text: decimal digits only; anything else
// raises "Invalid partition number = " with the text.
uint32_t PartitionNumber(const std::string& text);

// Where the chosen partition's volume starts and how the boot sector step
// judges it.
struct ChosenPartition {
  uint32_t Number = 0;
  // Its table entry's type; 0 for a GPT entry, whose volume is judged by
  // its boot sector alone.
  uint8_t Type = 0;
  uint64_t FirstSector = 0;
  uint32_t SectorBytes = 0;  // 0 for layout::mbr::kSectorBytes
};

// What the master boot record step found.
struct MbrRecord {
  std::array<uint8_t, layout::kSectorSize> Sector{};
  PartitionTable Table{};
  // Only when a partition was asked for: the logical partitions of a disk
  // with an extended entry, or the GPT of a disk with a protective entry.
  std::optional<LogicalChain> Logical;
  std::optional<GptTable> Gpt;
  ChosenPartition Chosen;
};

// Reads and checks sector 0 and its table and, when a partition was asked
// for, the logical partitions or the GPT; hands each to `sink` as it is
// found; stores the chosen partition's type and first sector in `vi`.
MbrRecord ReadMBR(TVolumeInfo& vi, InspectionSink& sink, const PartitionChoice& choice = {});

}  // namespace fatscope
