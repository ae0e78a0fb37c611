/*
 * Writes the text form of the inspection sink: each override writes one section to the console as
 * an inspection step hands over its record. Raw sectors go out as hex dumps, and parsed records as
 * label-value lines through Field, whose labels are padded so the values line up. Partition lines
 * give sectors as eight-digit hex. Text read from the disk passes through the console's DiskText
 * before it is written. WriteErrorReport, outside the class, writes the lines of a failed run.
 */
#include "console/text_report.h"

#include <string>
#include <string_view>

#include "console/hex_dump.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "volume/disk/sector_check.h"

namespace fatscope {

namespace {

// Prints "[index] first/count" in eight-digit hex, adding " A" for an active entry.
std::string PartitionLine(uint32_t index, const PartitionEntry& p) {
  std::string line = "[" + UIntToStr(index) + "] ";
  line += IntToHex(p.FirstSector, 8);
  line += '/';
  line += IntToHex(p.SectorCount, 8);
  if (p.Active()) line += " A";
  return line;
}

// The number is kFirstPartition plus the entry's Index. An inverted range is flagged at the end of
// the line rather than rejected.
std::string GptLine(const GptEntry& e) {
  return "[" + UIntToStr(kFirstPartition + e.Index) + "] " + IntToHex(e.FirstLba, 8) + "-" +
         IntToHex(e.LastLba, 8) + " " + PartitionTypeName(e.TypeGuid.data()) + " \"" + e.Name +
         "\"" + (e.FirstLba > e.LastLba ? " first LBA above last" : "");
}

void Field(std::string_view label, std::string_view value) {
  std::string text(label);
  text += value;
  Con().WriteLine(text);
}

}  // namespace

void TextReport::MbrSector(const uint8_t* sector) {
  HexDumpSection("=== Master Boot Record ===", sector, kSectorSize);
}

void TextReport::MbrTable(const MbrRecord& mbr) {
  HexDumpSection("=== Table ===", mbr.TableBytes(), MbrRecord::kTableBytes);
  Console& con = Con();
  con.WriteLine("=== Partitions ===");
  // Numbering starts at mbr.FirstNumber instead of a fixed constant.
  for (uint32_t i = 0; i < mbr.Table.size(); ++i)
    con.WriteLine(PartitionLine(mbr.FirstNumber + i, mbr.Table[i]));
  con.WriteLine();
}

void TextReport::LogicalPartitions(const LogicalChain& chain) {
  Console& con = Con();
  con.WriteLine("=== Logical Partitions ===");
  for (const ExtendedChain& c : chain.Chains) {
    // Each chain owns the slice Entries[First, First + Count) of the shared array. The number is
    // kFirstLogicalPartition plus the index into Entries, so numbering continues from one chain
    // into the next.
    for (size_t i = c.First; i < c.First + c.Count; ++i)
      con.WriteLine(
          PartitionLine(kFirstLogicalPartition + static_cast<uint32_t>(i), chain.Entries[i]));
    // A non-empty Failure follows that chain's entries. The sector where it stopped is shown in
    // hex.
    if (!c.Failure.empty())
      con.WriteLine("Chain of entry " + UIntToStr(kFirstPartition + c.TableEntry) +
                    " stops at sector " + IntToHex(c.FailedAt, 8) + ": " + c.Failure);
  }
  con.WriteLine();
}

void TextReport::GptHeaderSector(const uint8_t* sector) {
  HexDumpSection("=== GUID Partition Table ===", sector, kSectorSize);
}

void TextReport::GptPartitions(const GptTable& gpt) {
  Console& con = Con();
  con.WriteLine("=== GPT Partitions ===");
  for (const GptEntry& e : gpt.Used) con.WriteLine(GptLine(e));
  con.WriteLine();
}

void TextReport::PartitionChosen(const ChosenPartition& chosen) {
  Console& con = Con();
  con.WriteLine("Go to partition " + UIntToStr(chosen.Number) + " ...");
  con.WriteLine();
}

void TextReport::BootSectorBytes(const uint8_t* sector) {
  HexDumpSection("=== Boot Sector ===", sector, kSectorSize);
}

void TextReport::BootSector(const BootSectorRecord& b) {
  Console& con = Con();
  // A partition type of 0 leaves out the line.
  if (b.PartitionType != 0) {
    // Read by number, a partition of another type holds a FAT32 volume too.
    const std::string kind =
        IsFat32PartitionType(b.PartitionType) ? std::string("FAT32") : MbrTypeName(b.PartitionType);
    Field("Partiton type:       0x", IntToHex(b.PartitionType, 2) + " (" + kind + ")");
  }
  Field("Signature:           ", SignatureText(b.Signature));
  Field("System ID:           ", con.DiskText(b.SystemId));
  Field("OEM ID:              ", con.DiskText(b.OemId));
  Field("Volume label:        ", con.DiskText(b.VolumeLabel));
  Field("Volume serial:       ", IntToHex(b.VolumeSerial, 8));
  Field("Bytes per sector:    ", UIntToStr(b.BytesPerSector));
  Field("Sectors per cluster: ", UIntToStr(b.SectorsPerCluster));
  Field("Bytes per cluster:   ", UIntToStr(b.BytesPerCluster));
  Field("Reserved sectors:    ", UIntToStr(b.ReservedSectors));
  Field("Number of FATs:      ", UIntToStr(b.NumberOfFats));
  Field("Sectors per FAT:     ", UIntToStr(b.SectorsPerFat));
  Field("Cluster count:       ", UIntToStr(b.ClusterCount));
  // The root cluster is shown only for kinds whose KindRow has no RootRegion.
  if (!KindRow(b.Kind).RootRegion) {
    Field("Root cluster:        ", UIntToStr(b.RootCluster));
  } else {
    // The root is a fixed region there, and the type is ours to name.
    Field("Root entries:        ", UIntToStr(b.RootEntryCount));
    Field("FAT type:            ", FatKindName(b.Kind));
  }
  con.WriteLine();
}

void TextReport::ExFatBootSectorBytes(const uint8_t* sector) {
  HexDumpSection("=== exFAT Boot Sector ===", sector, kSectorSize);
}

void TextReport::ExFatBootRegion(const ExFatBootRecord& b) {
  Console& con = Con();
  const auto yesNo = [](bool v) { return std::string(v ? "yes" : "no"); };
  if (b.PartitionType != 0)
    Field("Partiton type:       0x",
          IntToHex(b.PartitionType, 2) + " (" + MbrTypeName(b.PartitionType) + ")");
  Field("Signature:           ", SignatureText(b.Signature));
  Field("File system:         ", "exFAT");
  // The high byte is the major number and the low byte the minor, so 0x0100 prints "1.0".
  Field("Revision:            ", UIntToStr(b.Revision >> 8) + "." + UIntToStr(b.Revision & 0xFF));
  Field("Volume serial:       ", IntToHex(b.VolumeSerial, 8));
  Field("Partition offset:    ", UIntToStr(b.PartitionOffset));
  Field("Volume length:       ", UIntToStr(b.VolumeLength));
  Field("Bytes per sector:    ", UIntToStr(b.BytesPerSector));
  Field("Sectors per cluster: ", UIntToStr(b.SectorsPerCluster));
  Field("Bytes per cluster:   ", UIntToStr(b.BytesPerCluster));
  Field("FAT offset:          ", UIntToStr(b.FatOffset));
  Field("FAT length:          ", UIntToStr(b.FatLength));
  Field("Number of FATs:      ", UIntToStr(b.NumberOfFats));
  Field("Cluster heap offset: ", UIntToStr(b.ClusterHeapOffset));
  Field("Cluster count:       ", UIntToStr(b.ClusterCount));
  Field("Root cluster:        ", UIntToStr(b.RootCluster));
  Field("Active FAT:          ", UIntToStr(b.ActiveSecondFat() ? 2u : 1u));
  Field("Volume dirty:        ", yesNo(b.Dirty()));
  Field("Media failure:       ", yesNo(b.MediaFailure()));
  Field("Percent in use:      ",
        !b.PercentKnown() ? std::string("unknown") : UIntToStr(b.PercentInUse));
  Field("Extended signatures: ",
        UIntToStr(b.ExtendedSignatures) + " of " + UIntToStr(ExFatBootRecord::kExtendedSectors));
  // "(matches)" appears only when the stored and computed checksums agree and
  // ChecksumSectorUniform holds. Otherwise the computed value is shown beside the stored one.
  Field("Boot checksum:       ",
        IntToHex(b.StoredChecksum, 8) + (b.StoredChecksum == b.Checksum && b.ChecksumSectorUniform
                                             ? std::string(" (matches)")
                                             : " (computed " + IntToHex(b.Checksum, 8) + ")"));
  // Three outcomes: the backup could not be read from the source, it is identical to the main
  // region, or it differs.
  Field("Backup boot region:  ", !b.BackupRead  ? std::string("not on the source")
                                 : b.BackupSame ? std::string("same as the main one")
                                                : std::string("differs from the main one"));
  con.WriteLine();
}

void TextReport::ExFatSystem(const ExFatSystemRecord& s) {
  Console& con = Con();
  con.WriteLine("=== System Entries ===");
  Field("Volume label:        ", s.Label ? con.DiskText(s.LabelText) : std::string("(none)"));
  Field("Allocation bitmap:   ", s.Bitmap() ? "cluster " + UIntToStr(s.BitmapCluster) + ", " +
                                                  UIntToStr(s.BitmapLength) + " bytes"
                                            : std::string("(none)"));
  Field("Up-case table:       ", s.Upcase ? "cluster " + UIntToStr(s.UpcaseCluster) + ", " +
                                                UIntToStr(s.UpcaseLength) + " bytes, checksum " +
                                                IntToHex(s.UpcaseChecksum, 8)
                                          : std::string("(none)"));
  con.WriteLine();
}

void TextReport::Census(const FatCensus& c) {
  Console& con = Con();
  con.WriteLine("=== Clusters ===");
  con.WriteLine("Free: " + UIntToStr(c.Free));
  con.WriteLine("Used: " + UIntToStr(c.Used));
  con.WriteLine("Bad:  " + UIntToStr(c.Bad));
  con.WriteLine();
}

void WriteErrorReport(const std::string& message, const std::vector<std::string>& args) {
  Console& con = Con();
  // The message may quote bytes from the disk (a System ID) or echo the
  // command line (a path, a partition number): on a terminal both are
  // masked like every other text from outside.
  con.WriteLine(con.DiskText("Exception: " + message));
  // This reads the platform's current error code. Main sets that code from the exception before
  // writing the report.
  con.WriteLine("LastError: " + platform::SystemErrorText(platform::LastErrorCode()));
  // An empty argument list prints an empty parameter rather than indexing past the end.
  con.WriteLine(con.DiskText("ParamStr(1): " + (args.empty() ? std::string() : args[0])));
}

}  // namespace fatscope
