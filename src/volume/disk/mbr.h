// The master boot record, its partition table and the logical partitions
// of its extended partitions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "volume/disk/gpt.h"
#include "volume/layout.h"
#include "volume/model/volume_info.h"

namespace fatscope {

class InspectionSink;

// --partition numbers count from 1, as the system names the partitions
// (sdX1, Partition1): 1 to 4 are the table's entries, 5 and up the logical
// partitions in chain order, and on a disk with a GPT (unless the MBR's
// numbers are asked for) entry index + 1.
constexpr uint32_t kFirstPartition = 1;
constexpr uint32_t kFirstLogicalPartition = kFirstPartition + layout::mbr::kTableEntries;

// One entry of a partition table, decoded.
struct PartitionEntry {
  uint8_t BootFlag;
  uint8_t Type;
  // Absolute first sector: a logical partition's is its record's sector
  // plus the stored value, so it takes up to 33 bits.
  uint64_t FirstSector;
  uint32_t SectorCount;
  bool Active() const { return BootFlag == layout::mbr::kActive; }
  bool Empty() const { return Type == layout::mbr::kTypeEmpty; }
  bool Extended() const { return layout::mbr::IsExtendedType(Type); }
  bool GptProtective() const { return Type == layout::mbr::kTypeGptProtective; }
};

// Partition types that hold a FAT32, a FAT12 or FAT16, or an exFAT volume.
constexpr bool IsFat32PartitionType(uint8_t type) { return layout::mbr::IsFat32Type(type); }
constexpr bool IsFat1216PartitionType(uint8_t type) { return layout::mbr::IsFat1216Type(type); }
constexpr bool IsExFatPartitionType(uint8_t type) { return layout::mbr::IsExFatType(type); }
constexpr int kPartitionTableEntries = layout::mbr::kTableEntries;

using PartitionTable = std::array<PartitionEntry, layout::mbr::kTableEntries>;

// The four entries of the table in a master boot record or an extended
// boot record of 512 bytes.
PartitionTable DecodeTable(const uint8_t* sector);

// An entry of the GPT's protective type: the disk has a GPT.
bool HasGptEntry(const PartitionTable& table);

// The chain of extended boot records of one extended entry.
struct ExtendedChain {
  uint32_t TableEntry = 0;  // index of the extended entry, from 0
  // Its logical partitions: LogicalChain::Entries[First, First + Count).
  size_t First = 0, Count = 0;
  uint32_t SectorBytes = 0;  // the unit of its sector numbers
  // Why the chain stopped early (empty when it ended well), and the sector
  // of the extended boot record where it did.
  std::string Failure;
  uint64_t FailedAt = 0;
};

// The logical partitions of the extended partitions in a table, in chain
// order, as far as each chain could be followed.
struct LogicalChain {
  std::vector<PartitionEntry> Entries;
  std::vector<ExtendedChain> Chains;  // one per extended entry, in table order
  // The chain that holds Entries[i].
  const ExtendedChain& ChainOf(size_t i) const;
  // The first chain that stopped early, or null.
  const ExtendedChain* FirstFailure() const;
};

// Follows the chain of extended boot records of every extended entry of
// `table`, in table order; a damaged chain stops only itself. Reads the
// source but raises nothing for a damaged chain.
LogicalChain FollowChains(SourceStream& stream, const PartitionTable& table);

// The unit of the sector numbers of entry `index` of `table`: a device's
// logical sector size when the system tells it; in an image 512, or 4096
// when its `first` x 512 holds no FAT32 boot sector (no extended boot
// record for an extended entry), `first` x 4096 holds one that declares
// 4096-byte sectors, and 4096-byte sectors make sense of the whole table.
uint32_t PartitionSectorBytes(SourceStream& stream, const PartitionTable& table, size_t index);

// A boot sector with the signature and the System ID "FAT32".
bool IsFat32BootSector(const uint8_t* sector);

// The name of an MBR partition type ("Linux", "FAT32 LBA"), or "unknown".
std::string MbrTypeName(uint8_t type);

struct PartitionChoice {
  bool Given = false;
  uint32_t Number = 0;
  // The MBR's numbers even on a disk with a GPT (-MBR --partition N): the
  // way to the MBR partitions of a hybrid disk.
  bool MbrNumbers = false;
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
  uint64_t Unit() const { return SectorBytes ? SectorBytes : layout::mbr::kSectorBytes; }
  // Chosen by number: a type other than FAT32's is judged by the System ID.
  bool AnyType = false;
  // Its length in SectorBytes units when the volume is held to it (GPT).
  uint64_t SectorCount = 0;
};

// What the master boot record step found.
struct MbrRecord {
  std::array<uint8_t, layout::kSectorSize> Sector{};
  PartitionTable Table{};
  // The table's bytes in Sector, as stored.
  const uint8_t* TableBytes() const { return Sector.data() + layout::mbr::kPartitionTable; }
  static constexpr size_t kTableBytes = layout::mbr::kPartitionTableSize;
  // The number the partition list gives entry 0: 0 in the plain -MBR
  // report, kFirstPartition when a partition is asked for by number.
  uint32_t FirstNumber = 0;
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

// Where a partition table or chain stops early, and why: the message of
// the error that reading it raised.
struct PartitionStop {
  enum class Place : uint8_t {
    None,
    Table,  // the master boot record
    Chain,  // the chain of extended boot records of table entry Entry
    Gpt,
  };
  Place At = Place::None;
  uint32_t Entry = 0;   // Chain: the extended entry's number
  uint64_t Sector = 0;  // Chain: the extended boot record it stopped at
  std::string Reason;
};

// One row of the table of every partition (--partitions).
struct DiskPartition {
  enum class Source { Mbr, Logical, Gpt } From = Source::Mbr;
  uint32_t Number = 0;  // as --partition takes it (with -MBR for Mbr rows of a GPT disk)
  uint64_t FirstSector = 0;
  uint64_t SectorCount = 0;  // 0 for a GPT entry whose first LBA lies above its last
  uint64_t LastSector = 0;   // as stored for a GPT entry
  uint32_t SectorBytes = 0;
  uint8_t Type = 0;      // MBR and logical rows
  std::string TypeName;  // the type's name
  std::string GptName;   // GPT rows: the entry's name
  bool Active = false;
  std::optional<std::string> Label;  // a FAT or exFAT volume's label, as stored (trimmed)
  // The file system the volume probe finds there ("FAT16", "exFAT", "ext";
  // empty for none), whatever the type says: 0x07 serves NTFS and exFAT.
  std::string FileSystem;
  // A stop row: why the table or chain stops here; nothing else is set.
  PartitionStop Stop;
  bool IsStop() const { return Stop.At != PartitionStop::Place::None; }
};

struct DiskPartitions {
  std::vector<DiskPartition> Rows;
  bool HasGpt = false;  // an entry of type 0xEE: Mbr rows need -MBR
};

// Every partition of a whole disk: the table's entries in use, the logical
// partitions, the GPT's entries, each with the label of a FAT volume in
// it; a damaged table or chain as far as it reads, then a stop row. Raises
// only when sector 0 can't be read.
DiskPartitions ListPartitions(SourceStream& stream);

}  // namespace fatscope
