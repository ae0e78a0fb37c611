/*
 * Reads the master boot record and what its table leads to. ReadMBR checks sector 0, decodes its
 * four entries and, when a partition number is given, resolves it through the GPT or through the
 * table and the logical partitions that FollowChains collects; it then copies the choice into
 * TVolumeInfo. PartitionSectorBytes decides what unit an entry's sector numbers count in, taking
 * the device's size or probing boot sectors at 512 and 4096. ListPartitions builds a row for every
 * MBR, logical and GPT partition, turning a damaged GPT or chain into a stop row instead of
 * raising, and probes each volume for its file system and label. The helpers share one stream and
 * seek it freely; only PartitionSectorBytes restores the position.
 */
#include "volume/disk/mbr.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "volume/disk/gpt.h"
#include "volume/disk/sector_check.h"
#include "volume/disk/volume_probe.h"
#include "volume/exfat/exfat_boot.h"
#include "volume/fat/boot_sector.h"
#include "volume/fat/long_name.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/record_sink.h"

namespace fatscope {

namespace {

using namespace layout::mbr;

// Extended boot records followed in one chain before it counts as damaged.
constexpr size_t kMaxChainRecords = 128;
// The longest partition number taken: more digits than any table holds
// entries, and few enough that the value can't overflow.
constexpr size_t kMaxNumberDigits = 9;

// Units a table's sector numbers may count in, and the device sizes believed.
constexpr uint32_t kSmallUnit = 512, kLargeUnit = 4096;
constexpr uint32_t kLargestDeviceUnit = 1u << 16;

// A unit counts only if it is a power of two from 512 to 65536. For example, 4096 passes, while
// 520 and 128 fail.
bool IsDeviceUnit(uint32_t bytes) {
  return bytes >= kSmallUnit && bytes <= kLargestDeviceUnit && (bytes & (bytes - 1)) == 0;
}

// The first kSectorSize bytes at `offset`, when the source holds them.
bool ReadSectorAt(SourceStream& stream, uint64_t offset, uint8_t* out) {
  // On a short source this returns false without seeking, so the position is left as it was.
  if (!stream.Holds(offset, kSectorSize)) return false;
  stream.Seek(offset);
  stream.ReadBuffer(out, kSectorSize);
  return true;
}

// Follows one chain of extended boot records. Each record's entry 0 is a
// logical partition counted from the record's own sector; its entry 1
// points to the next record, counted from the extended partition's start.
void FollowChain(SourceStream& stream, const PartitionTable& table, uint32_t tableEntry,
                 LogicalChain& out) {
  const PartitionEntry& extended = table[tableEntry];
  ExtendedChain chain;
  chain.TableEntry = tableEntry;
  // Every chain appends to the same Entries, so First records where this chain's partitions begin.
  chain.First = out.Entries.size();
  // A single unit applies to every record of this chain. It is decided once, from the extended
  // entry.
  chain.SectorBytes = PartitionSectorBytes(stream, table, tableEntry);
  const uint64_t unit = chain.SectorBytes;
  Block sector = AllocBlock(kSectorSize);
  std::vector<uint64_t> visited;
  uint64_t record = extended.FirstSector;
  // `record` is captured by reference, so FailedAt is the record being handled when the failure
  // happens.
  const auto fail = [&chain, &record](std::string message) {
    chain.Failure = std::move(message);
    chain.FailedAt = record;
  };
  for (;;) {
    // The linear search is cheap, because the cap below keeps visited at 128 or fewer.
    if (std::find(visited.begin(), visited.end(), record) != visited.end()) {
      fail("Extended partition chain loops at sector = " + IntToHex(record, 8));
      break;
    }
    // Checked before the record is added, so the 129th record is refused and the message counts
    // 129.
    if (visited.size() == kMaxChainRecords) {
      fail("Too many extended boot records = " + UIntToStr(visited.size() + 1));
      break;
    }
    visited.push_back(record);
    // The byte offset is record × unit. For example, record 2048 in 512-byte units starts at byte
    // 1,048,576.
    if (!stream.Holds(record * unit, kSectorBytes)) {
      fail("Extended boot record past the end of the source = " + IntToHex(record, 8));
      break;
    }
    stream.Seek(record * unit);
    stream.ReadBuffer(sector.get(), kSectorSize);
    if (!HasSignature(sector.get())) {
      fail("Invalid EBR signature = " + SignatureText(sector.get()));
      break;
    }
    const PartitionTable entries = DecodeTable(sector.get());
    // An empty entry 0 adds no logical partition, but the chain still goes on through entry 1.
    // Logical numbers therefore count only the entries in use.
    if (entries[0].Type != kTypeEmpty) {
      PartitionEntry logical = entries[0];
      // The stored start counts from this record's own sector. For example, record 2048 with
      // stored 63 gives an absolute 2111.
      logical.FirstSector += record;
      out.Entries.push_back(logical);
    }
    // Any type in entry 1 other than extended ends the chain normally, with Failure left empty.
    if (!IsExtendedType(entries[1].Type)) break;
    // The next record counts from the extended partition's start, not from this record. An
    // extended start of 2048 with stored 4096 gives 6144. `record` is updated before the bound
    // check, so a failure names the target out of bounds.
    record = extended.FirstSector + entries[1].FirstSector;
    if (entries[1].FirstSector >= extended.SectorCount) {
      fail("Extended boot record outside its partition = " + IntToHex(record, 8));
      break;
    }
  }
  // Entries read before a failure are kept and counted.
  chain.Count = out.Entries.size() - chain.First;
  out.Chains.push_back(std::move(chain));
}

[[noreturn]] void NoSuchPartition(uint32_t number) {
  throw Exception("Invalid partition number = " + UIntToStr(number));
}

[[noreturn]] void EmptyPartition(uint32_t number) {
  throw Exception("Empty partition = " + UIntToStr(number));
}

bool HasExtendedEntry(const PartitionTable& table) {
  return std::any_of(table.begin(), table.end(),
                     [](const PartitionEntry& e) { return IsExtendedType(e.Type); });
}

ChosenPartition ChooseOnMbrDisk(SourceStream& stream, MbrRecord& mbr, uint32_t number,
                                InspectionSink& sink) {
  // Chains are followed before the number is checked, so the sink sees the logical partitions even
  // when the number is invalid.
  if (HasExtendedEntry(mbr.Table)) {
    mbr.Logical = FollowChains(stream, mbr.Table);
    sink.LogicalPartitions(*mbr.Logical);
  }
  // Numbers below kFirstPartition, such as 0, are refused.
  if (number < kFirstPartition) NoSuchPartition(number);
  const PartitionEntry* e = nullptr;
  uint32_t unit = 0;
  // Numbers 1 to 4 are table entries. The unit is worked out only for an entry in use, because an
  // empty one raises below.
  if (number < kFirstLogicalPartition) {
    e = &mbr.Table[number - kFirstPartition];
    if (e->Type != kTypeEmpty)
      unit = PartitionSectorBytes(stream, mbr.Table, number - kFirstPartition);
  } else if (mbr.Logical && number - kFirstLogicalPartition < mbr.Logical->Entries.size()) {
    const size_t i = number - kFirstLogicalPartition;
    e = &mbr.Logical->Entries[i];
    unit = mbr.Logical->ChainOf(i).SectorBytes;
  } else if (const ExtendedChain* failed = mbr.Logical ? mbr.Logical->FirstFailure() : nullptr) {
    // The number may lie in the part of a chain that could not be read.
    throw Exception(failed->Failure);
  } else {
    NoSuchPartition(number);
  }
  if (e->Type == kTypeEmpty) EmptyPartition(number);
  // A SectorCount of 0 leaves an MBR volume unbounded by the entry's length, and AnyType marks it
  // as chosen by number.
  return {number, e->Type, e->FirstSector, unit, true, 0};
}

ChosenPartition ChooseOnGptDisk(SourceStream& stream, MbrRecord& mbr, uint32_t number,
                                InspectionSink& sink) {
  // ReadGPT raises on any failed check, so a damaged GPT stops the choice there.
  mbr.Gpt = ReadGPT(stream, sink);
  const GptTable& gpt = *mbr.Gpt;
  // A number beyond EntryCount is invalid, while one inside it whose entry is unused is empty.
  // With 128 entries, 129 is invalid and 3 is empty when no used entry has Index 2.
  if (number < kFirstPartition || number - kFirstPartition >= gpt.Header.EntryCount)
    NoSuchPartition(number);
  const uint32_t index = number - kFirstPartition;
  const auto e = std::find_if(gpt.Used.begin(), gpt.Used.end(),
                              [index](const GptEntry& g) { return g.Index == index; });
  if (e == gpt.Used.end()) EmptyPartition(number);
  if (e->FirstLba > e->LastLba)
    throw Exception("Invalid GPT partition bounds = " + IntToHex(e->FirstLba, 8) + "-" +
                    IntToHex(e->LastLba, 8));
  // The volume's byte offset must be formed without loss.
  if (e->FirstLba > std::numeric_limits<uint64_t>::max() / gpt.LbaBytes)
    throw Exception("GPT partition past the end of the source = " + IntToHex(e->FirstLba, 8));
  // Type 0 leaves the volume to be judged by its boot sector alone. The bounds are inclusive, so
  // LBAs 2048 to 4095 give a length of 2048.
  return {number, 0, e->FirstLba, gpt.LbaBytes, true, e->LastLba - e->FirstLba + 1};
}

struct TypeName {
  uint8_t Type;
  std::string_view Name;
};
constexpr TypeName kMbrTypeNames[] = {
    {0x01, "FAT12"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "NTFS/exFAT"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32 LBA"},
    {0x0E, "FAT16 LBA"},
    {0x0F, "Extended LBA"},
    {0x11, "Hidden FAT12"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden NTFS/exFAT"},
    {0x1B, "Hidden FAT32"},
    {0x1C, "Hidden FAT32 LBA"},
    {0x1E, "Hidden FAT16 LBA"},
    {0x27, "Hidden recovery"},
    {0x42, "Windows dynamic"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x85, "Linux extended"},
    {0x8E, "Linux LVM"},
    {0xA5, "FreeBSD"},
    {0xA6, "OpenBSD"},
    {0xAF, "Apple HFS+"},
    {0xEE, "GPT protective"},
    {0xEF, "EFI System"},
    {0xFD, "Linux RAID"},
};

// The label of a FAT volume whose first byte is `offset`, if it is one: a
// FAT32 one by its System ID, a FAT12 or FAT16 one by its layout.
std::optional<std::string> FatLabel(SourceStream& stream, uint64_t offset) {
  std::array<uint8_t, kSectorSize> s{};
  if (!ReadSectorAt(stream, offset, s.data())) return std::nullopt;
  // A FAT32 label is taken only when the sector lacks the old FAT layout. Otherwise ProbeSector
  // must find FAT12 or FAT16.
  if (IsFat32BootSector(s.data()) && !HasOldFatLayout(s.data()))
    return DecodeBootSector(s.data()).VolumeLabel;
  const SectorKind kind = ProbeSector(s.data());
  if (kind != SectorKind::Fat12 && kind != SectorKind::Fat16) return std::nullopt;
  return DecodeOldBootSector(s.data()).VolumeLabel;
}

// An exFAT volume's label, from the label entry in its root directory's
// first cluster (read up to kLabelScanBytes of it).
std::optional<std::string> ExFatLabel(SourceStream& stream, uint64_t offset, const uint8_t* s) {
  // Only the first 64 KiB of the root cluster is searched, so a label entry beyond that is not
  // found.
  constexpr uint64_t kLabelScanBytes = 64 << 10;
  namespace en = layout::exfat::entry;
  const ExFatBootRecord b = DecodeExFatBootSector(s);
  // Heap clusters are numbered from 2. A root cluster below 2 or past ClusterCount, or a zero
  // cluster size, gives no label, and the first test keeps RootCluster − 2 from wrapping.
  if (b.BytesPerCluster == 0 || b.RootCluster < 2 || b.RootCluster - 2 >= b.ClusterCount)
    return std::nullopt;
  // For example, a heap at sector 2048, root cluster 5, 8 sectors per cluster and 512-byte sectors
  // place the root at offset + (2048 + 3 × 8) × 512, which is offset + 1,060,864.
  const uint64_t at =
      offset + (uint64_t{b.ClusterHeapOffset} + uint64_t{b.RootCluster - 2} * b.SectorsPerCluster) *
                   b.BytesPerSector;
  const uint64_t bytes = std::min<uint64_t>(b.BytesPerCluster, kLabelScanBytes);
  if (!stream.Holds(at, bytes)) return std::nullopt;
  std::vector<uint8_t> root(static_cast<size_t>(bytes));
  stream.Seek(at);
  stream.ReadBuffer(root.data(), root.size());
  for (size_t i = 0; i + en::kSize <= root.size(); i += en::kSize) {
    // Entries after the end-of-directory mark are not examined.
    if (root[i] == en::kEndOfDirectory) break;
    if (root[i] != en::kLabel) continue;
    char text[en::kLabelUnits * kUtf8BytesPerUnit];
    // The stored length is capped at kLabelUnits, which is what the buffer of kLabelUnits ×
    // kUtf8BytesPerUnit bytes was sized for.
    const size_t n = PutUtf16Units(text, root.data() + i + en::kLabelText,
                                   std::min<size_t>(root[i + en::kLabelLength], en::kLabelUnits));
    return std::string(text, n);
  }
  return std::nullopt;
}

// The file system in the volume whose first byte is `offset`, and its
// label where it has one.
void ProbeVolume(SourceStream& stream, uint64_t offset, DiskPartition& row) {
  std::array<uint8_t, kSectorSize> s{};
  // The label is tried first. A later exFAT finding replaces it.
  row.Label = FatLabel(stream, offset);
  // If the sector can't be read, FileSystem stays empty.
  if (!ReadSectorAt(stream, offset, s.data())) return;
  const SectorKind kind = ProbeSector(s.data());
  if (IsFat(kind) || kind == SectorKind::ExFat || kind == SectorKind::Ntfs) {
    row.FileSystem = SectorKindName(kind);
  } else if (IsFat32BootSector(s.data())) {
    row.FileSystem = "FAT32";
  } else {
    // The ext superblock, at its fixed offset, is checked only when no boot sector matched.
    std::array<uint8_t, layout::ext::kReadBytes> sb{};
    const uint64_t at = offset + layout::ext::kOffset;
    if (stream.Holds(at, sb.size())) {
      stream.Seek(at);
      stream.ReadBuffer(sb.data(), sb.size());
      if (HoldsExtSuperblock(sb.data())) row.FileSystem = "ext";
    }
  }
  if (kind == SectorKind::ExFat) row.Label = ExFatLabel(stream, offset, s.data());
}

DiskPartition StopRow(PartitionStop::Place at, std::string reason, uint32_t entry = 0,
                      uint64_t sector = 0) {
  DiskPartition row;
  // Only Stop is set. The row's other fields keep their defaults.
  row.Stop = {at, entry, sector, std::move(reason)};
  return row;
}

}  // namespace

PartitionTable DecodeTable(const uint8_t* sector) {
  PartitionTable table;
  for (int i = 0; i < kTableEntries; ++i) {
    // Each entry is kEntrySize bytes on from the table's start. FirstSector holds the stored
    // 32-bit value here, and FollowChain adds the record's sector for logical partitions.
    const uint8_t* e = sector + kPartitionTable + i * kEntrySize;
    table[i] = {e[kBootFlag], e[kType], Load32(e + kFirstSector), Load32(e + kSectorCount)};
  }
  return table;
}

const ExtendedChain& LogicalChain::ChainOf(size_t i) const {
  for (const ExtendedChain& c : Chains) {
    // Chains must not be empty. An index outside every chain's range falls through to the last
    // chain.
    if (i >= c.First && i < c.First + c.Count) return c;
  }
  return Chains.back();
}

const ExtendedChain* LogicalChain::FirstFailure() const {
  for (const ExtendedChain& c : Chains) {
    if (!c.Failure.empty()) return &c;
  }
  return nullptr;
}

// All chains append to one LogicalChain, so logical numbers run across chains in table order. Two
// extended entries holding 2 and 3 partitions give numbers 5–6 and 7–9.
LogicalChain FollowChains(SourceStream& stream, const PartitionTable& table) {
  LogicalChain chain;
  for (uint32_t i = 0; i < table.size(); ++i) {
    if (IsExtendedType(table[i].Type)) FollowChain(stream, table, i, chain);
  }
  return chain;
}

bool IsFat32BootSector(const uint8_t* s) {
  return HasSignature(s) &&
         TrimmedField(std::string_view(reinterpret_cast<const char*>(s) + layout::boot::kSystemId,
                                       layout::boot::kSystemIdSize)) == "FAT32";
}

uint32_t PartitionSectorBytes(SourceStream& stream, const PartitionTable& table, size_t index) {
  const PartitionEntry& e = table[index];
  const uint32_t device = stream.LogicalSectorSize();
  // Any device size that passes IsDeviceUnit decides the unit for every entry, with no probing.
  if (IsDeviceUnit(device)) return device;
  const bool extended = IsExtendedType(e.Type);
  // An extended entry's start needs only the signature. Any other start needs a FAT32 boot sector,
  // and with `large` that sector must also declare 4096-byte sectors.
  const auto holdsStart = [&](const PartitionEntry& at, uint64_t unit, bool large) {
    std::array<uint8_t, kSectorSize> s{};
    if (!ReadSectorAt(stream, at.FirstSector * unit, s.data())) return false;
    if (IsExtendedType(at.Type)) return HasSignature(s.data());
    return IsFat32BootSector(s.data()) &&
           (!large || Load16(s.data() + layout::boot::kBytesPerSector) == kLargeUnit);
  };
  // A reading in 4096-byte sectors must make sense of the whole table:
  // every entry in use ends inside the source, and the start found is not
  // another entry's at 512 bytes, unless that entry finds its own at 4096
  // too (a wiped entry 1 must not take entry 2's volume at x8).
  const auto tableFits = [&] {
    const int64_t size = stream.Size();
    for (size_t i = 0; i < table.size(); ++i) {
      const PartitionEntry& other = table[i];
      if (other.Type == kTypeEmpty) continue;
      // At 4096, an entry starting at 2048 with 1,000,000 sectors must fit 4,096,000,000 bytes
      // from byte 8,388,608.
      if (!SourceHolds(size, other.FirstSector * kLargeUnit,
                       static_cast<uint64_t>(other.SectorCount) * kLargeUnit))
        return false;
      // For example, entry 1 at 256 × 4096 = 1,048,576 falls on entry 2's 2048 × 512. Then 4096
      // holds only if entry 2 also finds its own start at 2048 × 4096.
      if (i != index && other.FirstSector * kSmallUnit == e.FirstSector * kLargeUnit &&
          !holdsStart(other, kLargeUnit, !IsExtendedType(other.Type)))
        return false;
    }
    return true;
  };
  // The probes seek the stream, so the position is saved here and restored below.
  const uint64_t position = stream.Position();
  // The checks short-circuit. A start found at 512 keeps 512 without any read at 4096, and the
  // whole-table test runs last.
  const bool large =
      !holdsStart(e, kSmallUnit, false) && holdsStart(e, kLargeUnit, !extended) && tableFits();
  stream.Seek(position);
  return large ? kLargeUnit : kSmallUnit;
}

// Types not in kMbrTypeNames give "unknown".
std::string MbrTypeName(uint8_t type) {
  for (const TypeName& t : kMbrTypeNames) {
    if (t.Type == type) return std::string(t.Name);
  }
  return "unknown";
}

uint32_t PartitionNumber(const std::string& text) {
  // At most 9 digits keeps the value at or below 999,999,999, which fits in 32 bits. Leading zeros
  // pass ("007" gives 7). Signs, spaces and empty text are refused. "0" passes here and is refused
  // later as below kFirstPartition.
  const bool digits =
      !text.empty() && text.size() <= kMaxNumberDigits &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw Exception("Invalid partition number = " + text);
  uint32_t n = 0;
  for (char c : text) n = n * 10 + static_cast<uint32_t>(c - '0');
  return n;
}

MbrRecord ReadMBR(TVolumeInfo& vi, InspectionSink& sink, const PartitionChoice& choice) {
  MbrRecord mbr;
  // There is no seek first, so sector 0 is read from wherever the stream stands.
  vi.Stream->ReadBuffer(mbr.Sector.data(), mbr.Sector.size());
  const uint8_t* s = mbr.Sector.data();
  // The sink sees the sector before the signature check.
  sink.MbrSector(s);
  if (!HasSignature(s)) throw Exception("Invalid MBR signature = " + SignatureText(s));

  mbr.Table = DecodeTable(s);
  mbr.FirstNumber = choice.Given ? kFirstPartition : 0;
  sink.MbrTable(mbr);

  if (choice.Given) {
    // Only a protective entry with no request for MBR numbers takes the GPT path. A hybrid disk
    // asked with -MBR goes through the table.
    const bool gpt = !choice.MbrNumbers && HasGptEntry(mbr.Table);
    mbr.Chosen = gpt ? ChooseOnGptDisk(*vi.Stream, mbr, choice.Number, sink)
                     : ChooseOnMbrDisk(*vi.Stream, mbr, choice.Number, sink);
  } else {
    // Without a number, entry 0 is reported.
    const PartitionEntry& e = mbr.Table[0];
    // 512 stays 0, so that the plain report's geometry is as it was.
    const uint32_t unit = e.Type == kTypeEmpty ? 0 : PartitionSectorBytes(*vi.Stream, mbr.Table, 0);
    // An empty entry and a 512-byte unit both give 0, and Unit() reads 0 as kSectorBytes.
    mbr.Chosen = {0, e.Type, e.FirstSector, unit == kSmallUnit ? 0 : unit, false, 0};
  }
  sink.PartitionChosen(mbr.Chosen);

  vi.PartitionType = mbr.Chosen.Type;
  vi.PartitionStart = mbr.Chosen.FirstSector;
  vi.PartitionSectorBytes = mbr.Chosen.SectorBytes;
  vi.AnyPartitionType = mbr.Chosen.AnyType;
  vi.PartitionSectors = mbr.Chosen.SectorCount;
  return mbr;
}

}  // namespace fatscope

namespace fatscope {

DiskPartitions ListPartitions(SourceStream& stream) {
  DiskPartitions out;
  std::array<uint8_t, kSectorSize> s{};
  // Unlike ReadMBR, this seeks to 0 first.
  stream.Seek(0);
  stream.ReadBuffer(s.data(), s.size());
  // A bad signature yields a single stop row instead of an exception.
  if (!HasSignature(s.data())) {
    out.Rows.push_back(
        StopRow(PartitionStop::Place::Table, "Invalid MBR signature = " + SignatureText(s.data())));
    return out;
  }
  const PartitionTable table = DecodeTable(s.data());
  out.HasGpt = HasGptEntry(table);
  // Read first: where it reads, its LBA size is the disk's, for the MBR's
  // rows (the protective entry's size among them) too.
  std::optional<GptTable> gpt;
  std::string gptFailure;
  if (out.HasGpt) {
    // The GPT is read with a default sink so nothing is reported yet. A failure is kept and turned
    // into a stop row after the MBR and logical rows.
    InspectionSink quiet;
    try {
      gpt = ReadGPT(stream, quiet);
    } catch (const Exception& e) {
      gptFailure = e.Message();
    }
  }
  for (uint32_t i = 0; i < table.size(); ++i) {
    const PartitionEntry& e = table[i];
    if (e.Type == kTypeEmpty) continue;
    DiskPartition row;
    row.Number = kFirstPartition + i;
    row.FirstSector = e.FirstSector;
    row.SectorCount = e.SectorCount;
    row.LastSector = e.FirstSector + e.SectorCount - 1;
    // Once the GPT reads, its LBA size serves every MBR row, the protective entry's included.
    row.SectorBytes = gpt ? gpt->LbaBytes : PartitionSectorBytes(stream, table, i);
    row.Type = e.Type;
    row.TypeName = MbrTypeName(e.Type);
    row.Active = e.Active();
    // Extended and protective entries hold no volume of their own, so they are not probed.
    if (!IsExtendedType(e.Type) && e.Type != kTypeGptProtective)
      ProbeVolume(stream, e.FirstSector * row.SectorBytes, row);
    out.Rows.push_back(std::move(row));
  }
  // The chains are followed here regardless of ReadMBR, and their numbers start at 5 in table
  // order.
  const LogicalChain logical = FollowChains(stream, table);
  for (const ExtendedChain& c : logical.Chains) {
    for (size_t i = c.First; i < c.First + c.Count; ++i) {
      const PartitionEntry& e = logical.Entries[i];
      DiskPartition row;
      row.From = DiskPartition::Source::Logical;
      row.Number = kFirstLogicalPartition + static_cast<uint32_t>(i);
      row.FirstSector = e.FirstSector;
      row.SectorCount = e.SectorCount;
      row.LastSector = e.FirstSector + e.SectorCount - 1;
      row.SectorBytes = c.SectorBytes;
      row.Type = e.Type;
      row.TypeName = MbrTypeName(e.Type);
      row.Active = e.Active();
      if (!IsExtendedType(e.Type)) ProbeVolume(stream, e.FirstSector * c.SectorBytes, row);
      out.Rows.push_back(std::move(row));
    }
    // A chain's stop row follows its last readable row. Entry is the extended entry's 1-based
    // table number.
    if (!c.Failure.empty())
      out.Rows.push_back(StopRow(PartitionStop::Place::Chain, c.Failure,
                                 kFirstPartition + c.TableEntry, c.FailedAt));
  }
  if (!out.HasGpt) return out;
  try {
    // The kept failure is raised again, so the catch below adds it as a Gpt stop row.
    if (!gpt) throw Exception(gptFailure);
    for (const GptEntry& g : gpt->Used) {
      DiskPartition row;
      row.From = DiskPartition::Source::Gpt;
      row.Number = kFirstPartition + g.Index;
      row.FirstSector = g.FirstLba;
      row.LastSector = g.LastLba;
      // Inverted bounds give a count of 0, and the probe is then skipped.
      row.SectorCount = g.FirstLba <= g.LastLba ? g.LastLba - g.FirstLba + 1 : 0;
      row.SectorBytes = gpt->LbaBytes;
      row.TypeName = PartitionTypeName(g.TypeGuid.data());
      row.GptName = g.Name;
      // The division keeps FirstLba × LbaBytes from wrapping before the probe.
      if (row.SectorCount != 0 &&
          g.FirstLba <= std::numeric_limits<uint64_t>::max() / gpt->LbaBytes)
        ProbeVolume(stream, g.FirstLba * gpt->LbaBytes, row);
      out.Rows.push_back(std::move(row));
    }
  } catch (const Exception& e) {
    out.Rows.push_back(StopRow(PartitionStop::Place::Gpt, e.Message()));
  }
  return out;
}

bool HasGptEntry(const PartitionTable& table) {
  // A protective entry anywhere in the table counts, not only in entry 0.
  return std::any_of(table.begin(), table.end(), [](const PartitionEntry& e) {
    return e.Type == layout::mbr::kTypeGptProtective;
  });
}

}  // namespace fatscope
