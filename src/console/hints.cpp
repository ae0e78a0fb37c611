#include "console/hints.h"

#include <array>
#include <string>
#include <string_view>

#include "rtl/format.h"
#include "volume/disk/mbr.h"
#include "volume/disk/sector_check.h"
#include "volume/disk/volume_probe.h"

namespace fatscope {

namespace {

using Sector = std::array<uint8_t, kSectorSize>;

bool ReadFully(Source& source, uint64_t offset, uint8_t* out, size_t count) {
  return source.ReadAt(offset, out, count) == static_cast<int64_t>(count);
}

// Entry 0 of a table failed as a volume: another entry that --partition
// can reach, or nothing. With an 0xEE entry a bare --partition N names a
// GPT entry, so the MBR's entries need -MBR with it.
std::string OtherPartitionHint(const Sector& s) {
  const PartitionTable table = DecodeTable(s.data());
  const std::string option = HasGptEntry(table) ? "-MBR --partition " : "--partition ";
  for (int i = 1; i < kPartitionTableEntries; ++i) {
    if (IsFat32PartitionType(table[i].Type) && table[i].FirstSector != 0)
      return "partition entry 0 is not a FAT32 volume; entry " + std::to_string(i) +
             " is of a FAT32 type: add " + option + std::to_string(kFirstPartition + i);
  }
  for (int i = 0; i < kPartitionTableEntries; ++i) {
    if (table[i].Extended())
      return "partition entry 0 is not a FAT32 volume; entry " + std::to_string(i) +
             " is an extended partition, whose logical partitions are " + option +
             std::to_string(kFirstLogicalPartition) + " and up";
  }
  return std::string();
}

// The number asked for is 0, or names an extended entry: what to ask for.
std::string PartitionNumberHint(Source& source, const Sector& first, bool haveFirst,
                                const InspectionProgress& failed) {
  const uint32_t number = *failed.Partition;
  if (number < kFirstPartition)
    return "partition numbers count from 1: 1 to 4 are the table's entries, 5 and up the "
           "logical partitions, on a GPT disk entry N is --partition N";
  if (failed.Step != InspectionStep::BootSector || !haveFirst || !HasSignature(first.data()) ||
      number >= kFirstLogicalPartition)
    return std::string();
  const PartitionTable table = DecodeTable(first.data());
  const uint32_t entry = number - kFirstPartition;
  if (!table[entry].Extended() || (HasGptEntry(table) && !failed.MbrNumbers)) return std::string();
  SourceStream stream(source);
  const LogicalChain logical = FollowChains(stream, table);
  std::string text = "partition " + std::to_string(number) + " is an extended partition; ";
  for (const ExtendedChain& c : logical.Chains) {
    if (c.TableEntry != entry) continue;
    const std::string option = failed.MbrNumbers ? "-MBR --partition " : "--partition ";
    const size_t from = kFirstLogicalPartition + c.First, to = from + c.Count - 1;
    if (c.Count == 0) return text + "it holds no logical partition";
    if (c.Count == 1) return text + "its logical partition is " + option + std::to_string(from);
    return text + "its logical partitions are " + option + std::to_string(from) + " to " +
           std::to_string(to);
  }
  return std::string();
}

// The FAT kind of a volume that sector 0 holds with no partition table
// beside it; Unknown when it holds none.
SectorKind VolumeAlone(const Sector& first) {
  const SectorKind kind = ProbeSector(first.data());
  return IsFat(kind) && !HoldsPartitionTable(first.data()) ? kind : SectorKind::Unknown;
}

std::string VolumeAtSector0(SectorKind kind) {
  return std::string(kind == SectorKind::ExFat ? "sector 0 holds an " : "sector 0 holds a ") +
         SectorKindName(kind) + " boot sector, not a master boot record";
}

}  // namespace

std::string BareVolumeHint(Source& source) {
  Sector first{};
  if (!ReadFully(source, 0, first.data(), first.size())) return {};
  const SectorKind kind = VolumeAlone(first);
  if (kind == SectorKind::Unknown) return {};
  return VolumeAtSector0(kind) + ": a volume, with no partitions to list";
}

std::vector<std::string> MistakeHints(Source& source, bool hasMBR,
                                      const InspectionProgress& reached, bool partitionGiven,
                                      bool mbrSwitch, const std::string& plainReportOf) {
  std::vector<std::string> hints;
  Sector first{};
  const bool haveFirst = ReadFully(source, 0, first.data(), first.size());
  // Whatever came of it: a report of "partition 0" too, when the boot
  // code's bytes make up a usable entry 0.
  const SectorKind alone = haveFirst ? VolumeAlone(first) : SectorKind::Unknown;
  if (mbrSwitch && !partitionGiven && alone != SectorKind::Unknown) {
    hints.push_back(VolumeAtSector0(alone) + "; for a volume leave out -MBR");
    return hints;
  }
  // -p reads exFAT too, so a bare exFAT volume is named as well.
  const SectorKind aloneAny = alone == SectorKind::Unknown && haveFirst &&
                                      ProbeSector(first.data()) == SectorKind::ExFat &&
                                      !HoldsPartitionTable(first.data())
                                  ? SectorKind::ExFat
                                  : alone;
  if (partitionGiven && aloneAny != SectorKind::Unknown) {
    hints.push_back(VolumeAtSector0(aloneAny) + "; for a volume leave out " +
                    (mbrSwitch ? "-MBR and -p" : "-p"));
    return hints;
  }
  // Whatever came of it: a volume cut short by the end of its source (the
  // report may still be whole, from the sectors that are left).
  const int64_t size = source.Size();
  if (reached.VolumeBytes != 0 &&
      !SourceHolds(size, reached.BootSectorOffset, reached.VolumeBytes)) {
    const auto end = static_cast<uint64_t>(size);
    const uint64_t held = end > reached.BootSectorOffset ? end - reached.BootSectorOffset : 0;
    hints.push_back("the volume's " + std::to_string(reached.VolumeBytes) +
                    " bytes extend past the end of the source, which holds " +
                    std::to_string(held) +
                    " of them: a truncated image? --check tells what is missing");
  }
  // A run to the end, or a failure after a sound boot sector: nothing more
  // to tell.
  if (reached.Step != InspectionStep::MasterBootRecord &&
      reached.Step != InspectionStep::BootSector)
    return hints;
  if (size == 0) {
    hints.push_back(
        "the source is empty (0 bytes): a card reader without a card, or a truncated image");
    return hints;
  }
  if (haveFirst && HoldsExtendedBootRecordAlone(first.data(), size)) {
    hints.push_back(
        "this is an extended partition, whose sector 0 is an extended boot record; inspect the "
        "whole disk, with --partition " +
        std::to_string(kFirstLogicalPartition) + " and up for its logical partitions");
    return hints;
  }
  Sector boot{};
  const bool haveBoot = reached.Step == InspectionStep::BootSector &&
                        ReadFully(source, reached.BootSectorOffset, boot.data(), boot.size());
  if (reached.Partition) {
    std::string hint = PartitionNumberHint(source, first, haveFirst, reached);
    if (!hint.empty()) {
      hints.push_back(std::move(hint));
      return hints;
    }
  }

  // With a partition asked for, the GPT has been read: nothing to tell.
  if (!partitionGiven && ((haveBoot && HoldsGptHeader(boot.data())) ||
                          (haveFirst && HoldsGptProtectiveEntry(first.data())))) {
    hints.push_back(
        "this disk has a GUID partition table; --partition N lists its entries and inspects "
        "entry N");
    return hints;
  }
  // Entry 0 of a whole disk failed as a volume: say what else is there,
  // after what entry 0 holds.
  const bool entry0Failed = hasMBR && !partitionGiven &&
                            reached.Step == InspectionStep::BootSector && haveFirst &&
                            HasSignature(first.data());
  const std::string elsewhere = entry0Failed ? OtherPartitionHint(first) : std::string();
  if (haveBoot) {
    const SectorKind kind = ProbeSector(boot.data());
    static constexpr std::string_view kReads =
        "; fatscope reads FAT12, FAT16, FAT32 and exFAT only";
    if ((kind == SectorKind::Fat12 || kind == SectorKind::Fat16 || kind == SectorKind::ExFat) &&
        !plainReportOf.empty()) {
      // Every run with an option reads it. With -MBR, entry 0 by its number:
      // -MBR with an option still wants a FAT type in the entry (a
      // volume in a Linux entry, 0x83, fails again), -p 1 takes any type;
      // a volume at sector 0 wants neither.
      hints.push_back((kind == SectorKind::ExFat ? "this is an " : "this is a ") +
                      std::string(SectorKindName(kind)) +
                      " volume, which the report without options does not read; every option "
                      "reads it, as in: fatscope -l " +
                      (mbrSwitch && reached.BootSectorOffset != 0 ? "-p 1 " : "") + plainReportOf);
    } else if (kind == SectorKind::Ntfs) {
      hints.push_back("this is an NTFS volume" + std::string(kReads));
    } else if (HoldsExtSuperblockAt(source, reached.BootSectorOffset)) {
      hints.push_back("this is an ext2/ext3/ext4 volume" + std::string(kReads));
    } else if (HoldsBtrfsAt(source, reached.BootSectorOffset)) {
      hints.push_back("this is a btrfs volume" + std::string(kReads));
    }
  }
  if (!elsewhere.empty()) hints.push_back(elsewhere);
  // Entry 0 is of another type and holds no boot sector of ours, and
  // nothing above names what it holds.
  if (entry0Failed && hints.empty() && haveBoot &&
      ProbeSector(boot.data()) == SectorKind::Unknown) {
    const PartitionEntry entry0 = DecodeTable(first.data())[0];
    const uint8_t type = entry0.Type;
    if (!entry0.Empty() && !IsFat32PartitionType(type) && !IsFat1216PartitionType(type) &&
        !IsExFatPartitionType(type))
      hints.push_back("partition entry 0 is of type 0x" + IntToHex(type, 2) +
                      " and holds no FAT volume; --partitions lists the disk's partitions");
  }
  if (!hints.empty()) return hints;
  if (!hasMBR && haveFirst && HoldsPartitionTable(first.data()))
    hints.push_back("sector 0 holds a partition table; for a whole disk add -MBR");
  return hints;
}

}  // namespace fatscope
