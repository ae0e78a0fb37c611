/*
 * Turns a disk's partition rows into an aligned text table on the console. WritePartitionTable
 * takes the sector size of the first non-stop row as the heading's unit. It builds eight cells for
 * each non-stop row through RowCells, which draws on TableName, TypeText and BinarySize, and
 * widens each column to its longest cell. It then writes the heading and walks the rows again in
 * their order, writing each stop row's StopText on its own line where it falls. A closing note
 * explains partition numbers when the disk has a GPT and MBR rows as well.
 */
#include "console/partition_table.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "rtl/console.h"
#include "rtl/format.h"

namespace fatscope {

namespace {

// kColumns fixes the length of every Cells row and of the width and alignment arrays, all kept in
// heading order.
constexpr size_t kColumns = 8;
using Cells = std::array<std::string, kColumns>;
// Right-aligned: the number, the sectors and the size.
constexpr std::array<bool, kColumns> kRight = {true, false, true, true, true, false, false, false};

// Mbr breaks to the return after the switch, so any Source value outside the three cases is also
// named MBR.
std::string TableName(const DiskPartition& row) {
  switch (row.From) {
    case DiskPartition::Source::Logical:
      return "logical";
    case DiskPartition::Source::Gpt:
      return "GPT";
    case DiskPartition::Source::Mbr:
      break;
  }
  return "MBR";
}

// GPT rows add the quoted entry name and flag an inverted range. Other rows add the type byte as
// two hex digits and mark an active entry.
std::string TypeText(const DiskPartition& row) {
  if (row.From == DiskPartition::Source::Gpt) {
    std::string text = row.TypeName;
    if (!row.GptName.empty()) text += " \"" + row.GptName + "\"";
    if (row.FirstSector > row.LastSector) text += " (first LBA above last)";
    return text;
  }
  std::string text = row.TypeName + " (" + IntToHex(row.Type, 2) + ")";
  if (row.Active) text += " active";
  return text;
}

Cells RowCells(const DiskPartition& row, uint32_t diskUnit) {
  const Console& con = Con();
  // A zero sector count shows "-" for the size. It also shows "-" for the last sector, except in
  // GPT rows, whose last LBA is stored on its own.
  const bool sized = row.SectorCount != 0;
  // A row whose sectors differ from the heading's says so.
  const std::string unit = row.SectorBytes == diskUnit
                               ? std::string()
                               : " (" + UIntToStr(row.SectorBytes) + "-byte sectors)";
  // Size is SectorCount × SectorBytes: 2048 sectors of 512 bytes give BinarySize(1048576), "1
  // MiB". Type and label pass through DiskText because they carry text read from the disk.
  return {UIntToStr(row.Number),
          TableName(row),
          UIntToStr(row.FirstSector),
          sized || row.From == DiskPartition::Source::Gpt ? UIntToStr(row.LastSector) : "-",
          sized ? BinarySize(row.SectorCount * row.SectorBytes) + unit : "-",
          con.DiskText(TypeText(row)),
          row.FileSystem,
          row.Label ? con.DiskText(*row.Label) : ""};
}

// Pads the cell to width with spaces, on the left when right is set. The min keeps a cell wider
// than its column from underflowing the unsigned pad length, so it gets no padding.
void Put(std::string& line, const std::string& cell, size_t width, bool right) {
  const std::string pad(width - std::min(width, cell.size()), ' ');
  line += right ? pad + cell : cell + pad;
}

}  // namespace

// The line of a stop row: where the table or chain stops, and why.
std::string StopText(const PartitionStop& stop) {
  // Place::None breaks out of the switch, so the reason is written bare.
  switch (stop.At) {
    case PartitionStop::Place::Table:
      return "The table stops: " + stop.Reason;
    case PartitionStop::Place::Chain:
      return "The chain of entry " + UIntToStr(stop.Entry) + " stops at sector " +
             UIntToStr(stop.Sector) + ": " + stop.Reason;
    case PartitionStop::Place::Gpt:
      return "The GPT stops: " + stop.Reason;
    case PartitionStop::Place::None:
      break;
  }
  return stop.Reason;
}

// Divides by growing powers of 1024 while the quotient is at least 1024, stopping at EiB. rest
// keeps the remainder of the last division only. For example, 1536 gives unit KiB, whole 1, rest
// 512, so tenths = 10 + (5120 + 512) / 1024 = 15, which prints "1.5 KiB". 1048576 leaves rest 0
// and prints "1 MiB".
std::string BinarySize(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  uint64_t whole = bytes, rest = 0;  // rest: the remainder below one `whole` unit
  uint64_t divisor = 1;
  while (whole >= 1024 && unit + 1 < std::size(kUnits)) {
    ++unit;
    divisor <<= 10;
    whole = bytes / divisor;
    rest = bytes % divisor;
  }
  if (rest == 0) return UIntToStr(whole) + " " + kUnits[unit];
  // One decimal, rounded half up; 1023.96 rounds to "1024.0".
  const uint64_t tenths = whole * 10 + (rest * 10 + divisor / 2) / divisor;
  return UIntToStr(tenths / 10) + "." + UIntToStr(tenths % 10) + " " + kUnits[unit];
}

void WritePartitionTable(const DiskPartitions& disk) {
  const Cells heading = {"Number", "Table", "First",       "Last",
                         "Size",   "Type",  "File system", "Label"};
  // 512 stays when no row is a non-stop row.
  uint32_t diskUnit = 512;
  for (const DiskPartition& row : disk.Rows) {
    if (!row.IsStop()) {
      diskUnit = row.SectorBytes;
      break;
    }
  }
  // rows holds only non-stop rows. Widths start at the heading's lengths so the heading always
  // fits.
  std::vector<Cells> rows;
  std::array<size_t, kColumns> width{};
  for (size_t c = 0; c < kColumns; ++c) width[c] = heading[c].size();
  for (const DiskPartition& row : disk.Rows) {
    if (row.IsStop()) continue;
    rows.push_back(RowCells(row, diskUnit));
    for (size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], rows.back()[c].size());
  }
  Console& con = Con();
  const auto write = [&](const Cells& cells) {
    std::string line;
    for (size_t c = 0; c < kColumns; ++c) {
      if (c) line += "  ";
      // The last column takes no padding, so lines end without blanks.
      if (c + 1 == kColumns)
        line += cells[c];
      else
        Put(line, cells[c], width[c], kRight[c]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    con.WriteLine(line);
  };
  con.WriteLine("Sectors of " + UIntToStr(diskUnit) + " bytes");
  write(heading);
  // next walks rows in step with disk.Rows, because rows was filled from the same non-stop rows in
  // the same order.
  size_t next = 0;
  for (const DiskPartition& row : disk.Rows) {
    if (!row.IsStop())
      write(rows[next++]);
    else
      con.WriteLine(con.DiskText(StopText(row.Stop)));
  }
  const bool mbrRows = std::any_of(disk.Rows.begin(), disk.Rows.end(), [](const DiskPartition& r) {
    return !r.IsStop() && r.From == DiskPartition::Source::Mbr;
  });
  if (disk.HasGpt && mbrRows)
    con.WriteLine("On this disk --partition N is GPT entry N; -MBR --partition N is MBR entry N.");
}

}  // namespace fatscope
