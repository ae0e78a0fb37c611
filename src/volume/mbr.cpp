/*
 * Reads sector 0 from the stream's current position, with no seek, checks its signature and
 * decodes its four-entry table, then settles which partition the run goes on with and stores its
 * type, first sector and sector size in the volume info. Without a number, entry 0 is taken as it
 * stands. With one, a protective entry sends the choice through the GPT; otherwise the chains of
 * any extended entries are followed, so numbers from 4 reach logical partitions. Each finding goes
 * to the sink before any exception raised for it.
 */
#include "volume/mbr.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "volume/gpt.h"
#include "volume/inspection_sink.h"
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

// Follows one chain of extended boot records. Each record's entry 0 is a
// logical partition counted from the record's own sector; its entry 1
// points to the next record, counted from the extended partition's start.
// Returns false when the chain stopped early.
bool FollowChain(SourceStream& stream, const PartitionEntry& extended, LogicalChain& out) {
  Block sector = AllocBlock(kSectorSize);
  std::vector<uint64_t> visited;
  uint64_t record = extended.FirstSector;
  // Captures `record` by reference, so FailedAt is whatever sector `record` holds when a check
  // fails.
  const auto fail = [&out, &record](std::string message) {
    out.Failure = std::move(message);
    out.FailedAt = record;
    return false;
  };
  for (;;) {
    if (std::find(visited.begin(), visited.end(), record) != visited.end())
      return fail("Extended partition chain loops at sector = " + IntToHex(record, 8));
    // After 128 records the 129th is refused, and the message counts it as 129.
    if (visited.size() == kMaxChainRecords)
      return fail("Too many extended boot records = " + UIntToStr(visited.size() + 1));
    visited.push_back(record);
    // Checked before seeking so that a link past the source's end fails with a message instead of
    // a short read.
    if (!stream.Holds(record * kSectorBytes, kSectorBytes))
      return fail("Extended boot record past the end of the source = " + IntToHex(record, 8));
    stream.Seek(record * kSectorBytes);
    stream.ReadBuffer(sector.get(), kSectorSize);
    if (!HasSignature(sector.get()))
      return fail("Invalid EBR signature = " + SignatureText(sector.get()));
    const PartitionTable entries = DecodeTable(sector.get());
    // An empty entry 0 adds no partition but the chain still goes on through entry 1.
    if (entries[0].Type != kTypeEmpty) {
      PartitionEntry logical = entries[0];
      // Example: record at sector 2048 storing 63 gives a logical start of 2111; the 64-bit sum of
      // two 32-bit values cannot wrap.
      logical.FirstSector += record;
      out.Entries.push_back(logical);
    }
    // A non-extended entry 1 is the chain's normal end.
    if (!IsExtendedType(entries[1].Type)) return true;
    // Example: extended partition at 1000 with 500 sectors and a link of 600 fails, reporting
    // record 1600, which is set first so FailedAt names it.
    if (entries[1].FirstSector >= extended.SectorCount) {
      record = extended.FirstSector + entries[1].FirstSector;
      return fail("Extended boot record outside its partition = " + IntToHex(record, 8));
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

bool HasExtendedEntry(const PartitionTable& table) {
  return std::any_of(table.begin(), table.end(),
                     [](const PartitionEntry& e) { return IsExtendedType(e.Type); });
}

ChosenPartition ChooseOnMbrDisk(SourceStream& stream, MbrRecord& mbr, uint32_t number,
                                InspectionSink& sink) {
  if (HasExtendedEntry(mbr.Table)) {
    mbr.Logical = FollowChains(stream, mbr.Table);
    sink.LogicalPartitions(*mbr.Logical);
    // The sink receives the chain, partial or whole, before the failure is raised.
    if (!mbr.Logical->Failure.empty()) throw Exception(mbr.Logical->Failure);
  }
  const PartitionEntry* e = nullptr;
  // Example: with two logical partitions, numbers 4 and 5 are valid and 6 is not; the subtraction
  // runs only when the number is at least 4, so it cannot wrap.
  if (number < kFirstLogicalPartition)
    e = &mbr.Table[number];
  else if (mbr.Logical && number - kFirstLogicalPartition < mbr.Logical->Entries.size())
    e = &mbr.Logical->Entries[number - kFirstLogicalPartition];
  else
    NoSuchPartition(number);
  if (e->Type == kTypeEmpty) EmptyPartition(number);
  return {number, e->Type, e->FirstSector, 0};
}

ChosenPartition ChooseOnGptDisk(SourceStream& stream, MbrRecord& mbr, uint32_t number,
                                InspectionSink& sink) {
  mbr.Gpt = ReadGPT(stream, sink);
  const GptTable& gpt = *mbr.Gpt;
  // A number within the header's entry count that has no used entry is reported as empty, not
  // invalid.
  if (number >= gpt.Header.EntryCount) NoSuchPartition(number);
  const auto e = std::find_if(gpt.Used.begin(), gpt.Used.end(),
                              [number](const GptEntry& g) { return g.Index == number; });
  if (e == gpt.Used.end()) EmptyPartition(number);
  // The volume's byte offset must be formed without loss.
  if (e->FirstLba > std::numeric_limits<uint64_t>::max() / gpt.LbaBytes)
    throw Exception("GPT partition past the end of the source = " + IntToHex(e->FirstLba, 8));
  // Type 0 leaves the judgement to the boot sector; the GPT's own LBA size replaces the default
  // sector size.
  return {number, 0, e->FirstLba, gpt.LbaBytes};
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

LogicalChain FollowChains(SourceStream& stream, const PartitionTable& table) {
  LogicalChain chain;
  for (const PartitionEntry& e : table) {
    // The first failing chain stops the loop; entries from earlier chains and the failing chain's
    // part stay.
    if (IsExtendedType(e.Type) && !FollowChain(stream, e, chain)) break;
  }
  return chain;
}

uint32_t PartitionNumber(const std::string& text) {
  // At most 999,999,999 fits a uint32_t, so the loop below cannot overflow; empty text, signs and
  // spaces are refused.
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
  vi.Stream->ReadBuffer(mbr.Sector.data(), mbr.Sector.size());
  const uint8_t* s = mbr.Sector.data();
  sink.MbrSector(s);
  if (!HasSignature(s)) throw Exception("Invalid MBR signature = " + SignatureText(s));

  mbr.Table = DecodeTable(s);
  sink.MbrTable(mbr);

  // The default takes entry 0 even when it is empty; no empty check is made without a given
  // number.
  mbr.Chosen = {choice.Number, mbr.Table[0].Type, mbr.Table[0].FirstSector, 0};
  if (choice.Given) {
    // A single protective entry routes the choice to the GPT, even when the table also has
    // extended entries.
    const bool gpt = std::any_of(mbr.Table.begin(), mbr.Table.end(), [](const PartitionEntry& e) {
      return e.Type == kTypeGptProtective;
    });
    mbr.Chosen = gpt ? ChooseOnGptDisk(*vi.Stream, mbr, choice.Number, sink)
                     : ChooseOnMbrDisk(*vi.Stream, mbr, choice.Number, sink);
  }
  sink.PartitionChosen(mbr.Chosen);

  vi.PartitionType = mbr.Chosen.Type;
  vi.PartitionStart = mbr.Chosen.FirstSector;
  vi.PartitionSectorBytes = mbr.Chosen.SectorBytes;
  return mbr;
}

}  // namespace fatscope
