#include "volume/mbr.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "console/hex_dump.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "volume/gpt.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/sector_check.h"

namespace fatscope {

namespace {

using namespace layout::mbr;

// Extended boot records followed in one chain before it counts as damaged.
constexpr size_t kMaxChainRecords = 128;
// The longest partition number taken: more digits than any table holds
// entries, and few enough that the value can't overflow.
constexpr size_t kMaxNumberDigits = 9;

std::string EntryLine(uint32_t index, const PartitionEntry& p) {
  std::string line = "[" + UIntToStr(index) + "] ";
  line += IntToHex(p.FirstSector, 8);
  line += '/';
  line += IntToHex(p.SectorCount, 8);
  if (p.Active()) line += " A";
  return line;
}

// The logical partitions of the extended partitions in the table, and the
// message that ended a damaged chain (empty when every chain ended well).
struct LogicalPartitions {
  std::vector<PartitionEntry> Entries;
  std::string Failure;
};

// Follows one chain of extended boot records. Each record's entry 0 is a
// logical partition counted from the record's own sector; its entry 1
// points to the next record, counted from the extended partition's start.
void FollowChain(SourceStream& stream, const PartitionEntry& extended, LogicalPartitions& out) {
  Block sector = AllocBlock(kSectorSize);
  std::vector<uint64_t> visited;
  uint64_t record = extended.FirstSector;
  for (;;) {
    if (std::find(visited.begin(), visited.end(), record) != visited.end()) {
      out.Failure = "Extended partition chain loops at sector = " + IntToHex(record, 8);
      return;
    }
    if (visited.size() == kMaxChainRecords) {
      out.Failure = "Too many extended boot records = " + UIntToStr(visited.size() + 1);
      return;
    }
    visited.push_back(record);
    if (!stream.Holds(record * kSectorBytes, kSectorBytes)) {
      out.Failure = "Extended boot record past the end of the source = " + IntToHex(record, 8);
      return;
    }
    stream.Seek(record * kSectorBytes);
    stream.ReadBuffer(sector.get(), kSectorSize);
    if (!HasSignature(sector.get())) {
      out.Failure = "Invalid EBR signature = " + SignatureText(sector.get());
      return;
    }
    const PartitionTable entries = DecodeTable(sector.get());
    if (entries[0].Type != kTypeEmpty) {
      PartitionEntry logical = entries[0];
      logical.FirstSector += record;
      out.Entries.push_back(logical);
    }
    if (!IsExtendedType(entries[1].Type)) return;
    if (entries[1].FirstSector >= extended.SectorCount) {
      out.Failure = "Extended boot record outside its partition = " +
                    IntToHex(extended.FirstSector + entries[1].FirstSector, 8);
      return;
    }
    record = extended.FirstSector + entries[1].FirstSector;
  }
}

[[noreturn]] void NoSuchPartition(uint32_t number) {
  throw Exception("Invalid partition number = " + UIntToStr(number));
}

[[noreturn]] void EmptyPartition(uint32_t number) {
  throw Exception("Empty partition = " + UIntToStr(number));
}

// Where the chosen partition's volume starts and how the boot sector step
// judges it.
struct Chosen {
  uint8_t Type;
  uint64_t FirstSector;
  uint32_t SectorBytes;
};

Chosen ChooseOnMbrDisk(SourceStream& stream, const PartitionTable& table, uint32_t number) {
  Console& con = Con();
  LogicalPartitions logical;
  bool anyExtended = false;
  for (const PartitionEntry& e : table) {
    if (!IsExtendedType(e.Type)) continue;
    anyExtended = true;
    FollowChain(stream, e, logical);
    if (!logical.Failure.empty()) break;
  }
  if (anyExtended) {
    con.WriteLine("=== Logical Partitions ===");
    for (size_t i = 0; i < logical.Entries.size(); ++i)
      con.WriteLine(
          EntryLine(kFirstLogicalPartition + static_cast<uint32_t>(i), logical.Entries[i]));
    con.WriteLine();
    if (!logical.Failure.empty()) throw Exception(logical.Failure);
  }

  const PartitionEntry* e = nullptr;
  if (number < kFirstLogicalPartition)
    e = &table[number];
  else if (number - kFirstLogicalPartition < logical.Entries.size())
    e = &logical.Entries[number - kFirstLogicalPartition];
  else
    NoSuchPartition(number);
  if (e->Type == kTypeEmpty) EmptyPartition(number);
  return {e->Type, e->FirstSector, 0};
}

Chosen ChooseOnGptDisk(SourceStream& stream, uint32_t number) {
  const GptTable gpt = ReadGPT(stream);
  if (number >= gpt.EntryCount) NoSuchPartition(number);
  const auto e = std::find_if(gpt.Used.begin(), gpt.Used.end(),
                              [number](const GptEntry& g) { return g.Index == number; });
  if (e == gpt.Used.end()) EmptyPartition(number);
  // The volume's byte offset must be formed without loss.
  if (e->FirstLba > std::numeric_limits<uint64_t>::max() / gpt.LbaBytes)
    throw Exception("GPT partition past the end of the source = " + IntToHex(e->FirstLba, 8));
  return {0, e->FirstLba, gpt.LbaBytes};
}

}  // namespace

PartitionTable DecodeTable(const uint8_t* sector) {
  PartitionTable table;
  for (int i = 0; i < kTableEntries; ++i) {
    const uint8_t* e = sector + kPartitionTable + i * kEntrySize;
    table[i] = {e[kBootFlag], e[kType], Load32(e + kFirstSector), Load32(e + kSectorCount)};
  }
  return table;
}

uint32_t PartitionNumber(const std::string& text) {
  const bool digits =
      !text.empty() && text.size() <= kMaxNumberDigits &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw Exception("Invalid partition number = " + text);
  uint32_t n = 0;
  for (char c : text) n = n * 10 + static_cast<uint32_t>(c - '0');
  return n;
}

void ReadMBR(TVolumeInfo& vi, const PartitionChoice& choice) {
  const Block sector = ReadAndDumpSector(*vi.Stream, "=== Master Boot Record ===");
  const uint8_t* s = sector.get();
  Console& con = Con();
  if (!HasSignature(s)) throw Exception("Invalid MBR signature = " + SignatureText(s));

  HexDumpSection("=== Table ===", s + kPartitionTable, kPartitionTableSize);

  const PartitionTable table = DecodeTable(s);
  con.WriteLine("=== Partitions ===");
  for (int i = 0; i < kTableEntries; ++i) con.WriteLine(EntryLine(i, table[i]));
  con.WriteLine();

  Chosen chosen{table[0].Type, table[0].FirstSector, 0};
  if (choice.Given) {
    const bool gpt = std::any_of(table.begin(), table.end(), [](const PartitionEntry& e) {
      return e.Type == kTypeGptProtective;
    });
    chosen = gpt ? ChooseOnGptDisk(*vi.Stream, choice.Number)
                 : ChooseOnMbrDisk(*vi.Stream, table, choice.Number);
  }
  con.WriteLine("Go to partition " + UIntToStr(choice.Number) + " ...");
  con.WriteLine();

  vi.PartitionType = chosen.Type;
  vi.PartitionStart = chosen.FirstSector;
  vi.PartitionSectorBytes = chosen.SectorBytes;
}

}  // namespace fatscope
