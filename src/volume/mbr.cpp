#include "volume/mbr.h"

#include <string>

#include "console/hex_dump.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "volume/le.h"
#include "volume/sector_check.h"

namespace fatscope {

namespace {

constexpr size_t kPartitionTable = 446;
constexpr size_t kPartitionTableSize = 64;
constexpr size_t kEntrySize = 16;
// Offsets inside a partition entry.
constexpr size_t kBootFlag = 0;
constexpr size_t kType = 4;
constexpr size_t kFirstSector = 8;
constexpr size_t kSectorCount = 12;
constexpr uint8_t kActive = 0x80;

struct PartitionEntry {
  bool Active;
  uint8_t Type;
  uint32_t FirstSector;
  uint32_t SectorCount;
};

PartitionEntry DecodeEntry(const uint8_t* e) {
  return {e[kBootFlag] == kActive, e[kType], Load32(e + kFirstSector), Load32(e + kSectorCount)};
}

std::string EntryLine(int index, const PartitionEntry& p) {
  std::string line = "[" + UIntToStr(static_cast<unsigned>(index)) + "] ";
  line += IntToHex(p.FirstSector, 8);
  line += '/';
  line += IntToHex(p.SectorCount, 8);
  if (p.Active) line += " A";
  return line;
}

}  // namespace

void ReadMBR(TVolumeInfo& vi) {
  Block sector = AllocBlock(kSectorSize);
  vi.Stream->ReadBuffer(sector.get(), kSectorSize);
  const uint8_t* s = sector.get();
  Console& con = Con();

  con.WriteLine("=== Master Boot Record ===");
  HexDump(s, kSectorSize);
  con.WriteLine();
  if (!HasSignature(s)) throw Exception("Invalid MBR signature = " + SignatureText(s));

  con.WriteLine("=== Table ===");
  HexDump(s + kPartitionTable, kPartitionTableSize);
  con.WriteLine();

  con.WriteLine("=== Partitions ===");
  for (int i = 0; i < 4; ++i) con.WriteLine(EntryLine(i, DecodeEntry(s + kPartitionTable + i * kEntrySize)));
  con.WriteLine();
  con.WriteLine("Go to partition 0 ...");
  con.WriteLine();

  const PartitionEntry first = DecodeEntry(s + kPartitionTable);
  vi.PartitionType = first.Type;
  vi.PartitionStart = first.FirstSector;
}

}  // namespace fatscope
