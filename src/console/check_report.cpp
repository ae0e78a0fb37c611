/*
 * Prints the result of the consistency check as text. FindingMessage turns one finding's code,
 * cluster and Values into a sentence, using the small helpers for ranges, counts, hex and boot
 * field names. WriteConsistency prints the layout and fragmentation lines from the record. It then
 * prints the findings grouped by kind, with each finding's entry path before its message. It ends
 * with a summary that counts notes apart from findings, so a record whose only items are notes
 * still reads as clean.
 */
#include "console/check_report.h"

#include <array>
#include <string>
#include <string_view>

#include "rtl/console.h"
#include "rtl/format.h"

namespace fatscope {

namespace {

// Callers pad each label to 21 characters, so every value starts in the same column. The value is
// added to the label and written as one line.
void Field(std::string_view label, const std::string& value) {
  std::string text(label);
  text += value;
  Con().WriteLine(text);
}

// "FIRST-LAST (COUNT)" in sectors; "none" for an empty range.
std::string Range(uint64_t first, uint64_t count) {
  // A count of 0 returns "none" before first + count - 1 is computed. For example, first 32 and
  // count 8 give "32-39 (8)".
  if (count == 0) return "none";
  return UIntToStr(first) + "-" + UIntToStr(first + count - 1) + " (" + UIntToStr(count) + ")";
}

std::string Dec(uint64_t v) { return UIntToStr(v); }

// "1 cluster", "2 clusters".
std::string Count(uint64_t n, const char* one, const char* many) {
  // Only n == 1 takes the singular: "1 cluster", but "0 clusters" and "2 clusters".
  return Dec(n) + " " + (n == 1 ? one : many);
}

std::string Hex(uint64_t v, int digits) { return IntToHex(v, digits); }

// Values[0] holds sectors and Values[1] holds bytes. The text ends in "extend " so that the caller
// can finish the sentence with where the volume ends.
std::string VolumeBytes(const Finding& f) {
  return "the volume's " + Dec(f.Values[0]) + " sectors (" + Dec(f.Values[1]) + " bytes) extend ";
}

// Bit i of the mask names kBootFields[i], and only the first kBootFieldCount bits are read. A mask
// of 0b101 gives the names of fields 0 and 2, joined by ", ".
std::string BootFieldNames(uint64_t mask) {
  std::string names;
  for (size_t i = 0; i < kBootFieldCount; ++i) {
    if ((mask >> i & 1) == 0) continue;
    if (!names.empty()) names += ", ";
    names += kBootFields[i].Name;
  }
  return names;
}

// Values[1] is the number of differing entries, and their indices start at Values[2]. No more than
// kFirstDifferences of them are listed, so a count below that limit lists every index.
std::string FirstDifferences(const Finding& f) {
  std::string text;
  const uint64_t shown = f.Values[1] < kFirstDifferences ? f.Values[1] : kFirstDifferences;
  for (size_t i = 0; i < shown; ++i) text += (i ? ", " : "") + Dec(f.Values[2 + i]);
  return text;
}

// "Summary: " counts by kind: "Chains 2, Lost clusters 1".
std::string ByKind(const std::array<uint64_t, kFindingKinds>& counts) {
  // Kinds come in index order and kinds with a count of zero are skipped. The result is empty when
  // every count is zero.
  std::string text;
  for (size_t k = 0; k < kFindingKinds; ++k) {
    if (counts[k] == 0) continue;
    if (!text.empty()) text += ", ";
    text += FindingKindName(static_cast<FindingKind>(k));
    text += ' ';
    text += UIntToStr(counts[k]);
  }
  return text;
}

}  // namespace

// The array is indexed by the enumerator's value, so the order of the names must follow the
// numbering of FindingKind.
const char* FindingKindName(FindingKind kind) {
  static constexpr const char* kNames[kFindingKinds] = {
      "Boot region", "Volume size", "Backup boot sector", "FSInfo",     "FAT copies",
      "Marks",       "Chains",      "Lost clusters",      "Allocation", "Entries"};
  return kNames[static_cast<size_t>(kind)];
}

// Each case reads Values by its own layout. The cluster text is built once, before the switch, for
// the cases that use it.
std::string FindingMessage(const Finding& f) {
  const auto& v = f.Values;
  const std::string cluster = Dec(f.Cluster);
  switch (f.Code) {
    case FindingCode::VolumePastPartition:
      return VolumeBytes(f) + "past its partition of " + Dec(v[2]) + " bytes";
    case FindingCode::VolumePastSource:
      return VolumeBytes(f) + "past the end of the source (" + Dec(v[2]) + " bytes)";
    case FindingCode::RootEntryCountZero:
      return "the root entry count is 0: no root directory";
    case FindingCode::RootEntryCountPartial:
      return "the root entry count " + Dec(v[0]) + " (" + Dec(v[1]) + " bytes) does not fill its " +
             Dec(v[2]) + " sectors";
    case FindingCode::BackupBootMissing:
      return "missing (the boot sector names none)";
    case FindingCode::BackupBootOutside:
      return "unreadable: sector " + Dec(v[0]) + " lies outside the reserved sectors or the source";
    case FindingCode::BackupBootUnreadable:
      return "unreadable: sector " + Dec(v[0]);
    case FindingCode::BackupBootDiffers:
      return "sector " + Dec(v[0]) + " differs from the boot sector in: " + BootFieldNames(v[1]);
    case FindingCode::BackupBootDirtyByte:
      // v[1] is the boot sector's dirty byte and v[2] is the backup's. Both are printed as two hex
      // digits next to the byte's offset.
      return "sector " + Dec(v[0]) +
             " differs from the boot sector only in the dirty byte (offset " +
             Dec(kDirtyByteOffset) + ": " + Hex(v[1], 2) + ", the backup " + Hex(v[2], 2) +
             "), which a system sets while the volume is mounted";
    case FindingCode::FsInfoOutside:
      return "the FSInfo sector " + Dec(v[0]) + " lies outside the reserved sectors or the source";
    case FindingCode::FsInfoSignature:
      // v[0] selects which FSInfo signature is named. v[1] is the value read and v[2] is the value
      // expected.
      return std::string(FsInfoSignatureName(v[0])) + " signature " + Hex(v[1], 8) + ", not " +
             Hex(v[2], 8);
    case FindingCode::FsInfoFreeCount:
      return "free count " + Dec(v[0]) + ", the FAT has " + Dec(v[1]) + " free clusters";
    case FindingCode::FsInfoNextFree:
      return "next-free hint " + Dec(v[0]) + " outside clusters 2 to " + Dec(v[1]);
    case FindingCode::FatActiveCopyMissing:
      return "the ext flags name FAT " + Dec(v[0]) + " active, of " + Dec(v[1]) + "; FAT 1 is read";
    case FindingCode::FatCopyPastSource:
      return "FAT " + Dec(v[0]) + " lies past the end of the source";
    case FindingCode::FatCopiesDiffer:
      // v[0] is the number of the FAT copy compared with FAT 1, and v[1] is how many entries
      // differ.
      return Count(v[1], "entry differs", "entries differ") + " between FAT 1 and FAT " +
             Dec(v[0]) + ", first at " + FirstDifferences(f);
    case FindingCode::FatCopiesDifferInState:
      return "FAT 1 and FAT " + Dec(v[0]) +
             " differ only in entry 1's clean-shutdown and hard-error bits, which a system sets "
             "while the volume is mounted";
    case FindingCode::MediaByte:
      return "FAT entry 0 holds media byte " + Hex(v[0], 2) + ", the boot sector " + Hex(v[1], 2);
    case FindingCode::DirtyVolume:
      return "dirty volume: FAT entry 1's clean-shutdown bit is clear";
    case FindingCode::HardError:
      return "FAT entry 1's hard-error bit is clear";
    case FindingCode::ReservedTopBits:
      return "FAT entry " + cluster + " has reserved top bits set (" + Hex(v[0], 8) + ")";
    case FindingCode::FirstClusterOutside:
      return "first cluster " + cluster + " outside the data region";
    case FindingCode::ChainIntoFree:
      return "chain runs into free cluster " + cluster;
    case FindingCode::ChainIntoBad:
      return "chain runs into bad cluster " + cluster;
    case FindingCode::ChainLoop:
      return "chain loops back to cluster " + cluster;
    case FindingCode::CrossLink:
      return "cross-linked at cluster " + cluster;
    case FindingCode::ChainToReserved:
      // v[1] gives the number of hex digits, so the reserved value prints at the width the finding
      // chose.
      return "chain links cluster " + cluster + " to reserved value " +
             Hex(v[0], static_cast<int>(v[1]));
    case FindingCode::ChainOutside:
      return "chain links cluster " + cluster + " to " + Dec(v[0]) + ", outside the data region";
    case FindingCode::DirectorySize:
      return "directory with size field " + Dec(v[0]) + " (not 0)";
    case FindingCode::DirectoryNoCluster:
      return "directory with no first cluster";
    case FindingCode::FileSizeZero:
      return "file of size 0 with first cluster " + cluster;
    case FindingCode::FileChainShort:
      return "file of " + Dec(v[0]) + " bytes with " + Count(v[1], "cluster", "clusters") + " (" +
             Dec(v[2]) + " needed)";
    case FindingCode::FileChainLong:
      // v[1] - v[2] is the surplus: a file that needs 2 clusters but has 5 prints "3 clusters more
      // than it needs".
      return "file of " + Dec(v[0]) + " bytes with " + Count(v[1] - v[2], "cluster", "clusters") +
             " more than it needs";
    case FindingCode::LostChain:
      return "lost chain from cluster " + cluster + ": " + Count(v[0], "cluster", "clusters") +
             " (" + Dec(v[1]) + " bytes)";
    case FindingCode::DotEntry:
      return "\".\" entry missing or wrong";
    case FindingCode::DotDotEntry:
      return "\"..\" entry missing or wrong";
    case FindingCode::DotOutOfPlace:
      return "dot entry out of place";
    case FindingCode::LongNameChecksum:
      return "long name with checksum " + Hex(v[0], 2) + ", the short name's is " + Hex(v[1], 2);
    case FindingCode::OrphanedSlots:
      return Count(v[0], "orphaned long-name slot", "orphaned long-name slots") +
             " before the entry";
    case FindingCode::BadShortName:
      return "short name with bytes FAT does not allow";
    case FindingCode::BadWriteStamp:
      return "last-write stamp that names no moment (" + Hex(v[0], 4) + " " + Hex(v[1], 4) + ")";
    case FindingCode::BadCreationStamp:
      return "creation stamp that names no moment (" + Hex(v[0], 4) + " " + Hex(v[1], 4) + ")";
    case FindingCode::BadAccessDate:
      return "access date that names no day (" + Hex(v[0], 4) + ")";
    case FindingCode::ExFatMustBeZero:
      return "bytes 11-63 of the boot sector are not all 0";
    case FindingCode::ExFatBootChecksum:
      // v[0] == 1 names the main boot region; any other value names the backup.
      return std::string(v[0] == 1 ? "main" : "backup") + " boot checksum " + Hex(v[1], 8) +
             ", its sectors give " + Hex(v[2], 8);
    case FindingCode::ExFatExtendedSignatures:
      return Dec(v[0]) + " of the 8 extended boot sectors carry their signature";
    case FindingCode::ExFatBackupMissing:
      return "the backup boot region lies past the end of the source";
    case FindingCode::ExFatBackupDiffers:
      return "the backup boot region differs from the main one";
    case FindingCode::ExFatVolumeDirty:
      return "dirty volume: the volume flags' dirty bit is set";
    case FindingCode::ExFatMediaFailure:
      return "the volume flags' media-failure bit is set";
    case FindingCode::ExFatBitmapMissing:
      return "the root directory has no allocation bitmap entry";
    case FindingCode::ExFatBitmapShort:
      return "the allocation bitmap holds " + Dec(v[0]) + " bytes, the heap needs " + Dec(v[1]);
    case FindingCode::ExFatUsedNotOwned:
      return Count(v[0], "cluster", "clusters") + " from " + cluster +
             " marked used in the bitmap that no file owns";
    case FindingCode::ExFatOwnedFree:
      return Count(v[0], "cluster", "clusters") + " from " + cluster +
             " owned by files that the bitmap calls free";
    case FindingCode::ExFatUpcaseMissing:
      return "the root directory has no up-case table entry";
    case FindingCode::ExFatUpcaseChecksum:
      return "up-case table checksum " + Hex(v[0], 8) + ", its bytes give " + Hex(v[1], 8);
    case FindingCode::ExFatUpcaseUnread:
      return "the up-case table of " + Dec(v[0]) + " bytes is not read: larger than " +
             "a whole table, or past the source";
    case FindingCode::ExFatLabelMissing:
      return "the root directory has no volume label entry";
    case FindingCode::ExFatSetChecksum:
      return "entry set checksum " + Hex(v[0], 4) + ", its entries give " + Hex(v[1], 4);
    case FindingCode::ExFatNameHash:
      return "name hash " + Hex(v[0], 4) + ", the up-cased name gives " + Hex(v[1], 4);
    case FindingCode::ExFatValidLength:
      return "valid data length " + Dec(v[0]) + " above the data length " + Dec(v[1]);
    case FindingCode::ExFatStreamPastHeap:
      return "contiguous clusters from " + cluster + " (" + Dec(v[0]) +
             ") run past the cluster heap";
    case FindingCode::ExFatSecondaryCount:
      return "entry set counts " + Count(v[0], "secondary entry", "secondary entries") + ", " +
             Dec(v[1]) + " follow";
    case FindingCode::ExFatUnknownCritical:
      return "critical primary entry of unknown type " + Hex(v[0], 2) + " at cluster " + cluster +
             ", offset " + Dec(v[1]);
  }
  // A code that no case handles yields an empty message.
  return {};
}

void WriteConsistency(const ConsistencyRecord& r) {
  Console& con = Con();
  const CheckLayout& l = r.Layout;
  con.WriteLine("=== Consistency ===");
  Field("Reserved sectors:    ", Range(0, l.ReservedSectors));
  for (uint32_t i = 0; i < l.NumberOfFats; ++i) {
    std::string label = "FAT " + UIntToStr(i + 1) + ":";
    // The label is padded to the 21 characters of the fixed labels, such as "Reserved sectors:
    // ", so the ranges line up.
    label.resize(21, ' ');
    // Copy i starts after the reserved sectors and i whole FATs. With 32 reserved sectors and 1000
    // sectors per FAT, FAT 2 prints "1032-2031 (1000)". The uint64_t{i} keeps the product from
    // being done in 32 bits.
    Field(label, Range(l.ReservedSectors + uint64_t{i} * l.SectorsPerFat, l.SectorsPerFat));
  }
  // The root region line appears only when RootSectors is nonzero. It is placed directly before
  // DataFirstSector.
  if (l.RootSectors)
    Field("Root region:         ", Range(l.DataFirstSector - l.RootSectors, l.RootSectors) + ", " +
                                       UIntToStr(l.RootEntries) + " entries");
  // DataLastSector is inclusive, hence the + 1 in the count.
  Field("Data region:         ",
        Range(l.DataFirstSector, l.DataLastSector + 1 - l.DataFirstSector));
  Field("Data clusters:       ", UIntToStr(l.DataClusters));
  Field("Free clusters:       ", UIntToStr(l.Free));
  Field("Used clusters:       ", UIntToStr(l.Used));
  Field("Bad clusters:        ", UIntToStr(l.Bad));
  Field("Lost clusters:       ", UIntToStr(l.Lost));
  const Fragmentation& frag = r.Fragments;
  // The share in tenths of a percent, rounded down.
  const uint64_t share = l.Used ? frag.FragmentedClusters * 1000 / l.Used : 0;
  Field("Fragmented files:    ", UIntToStr(frag.Fragmented) + " of " + UIntToStr(frag.Files) +
                                     ", " + UIntToStr(share / 10) + "." + UIntToStr(share % 10) +
                                     "% of the used clusters");
  // Each of the most fragmented files is printed with its path and its number of runs.
  for (const Fragmentation::File& f : frag.Most)
    Field("Most fragmented:     ",
          con.DiskText(r.Paths.PathOf(f.Node)) + " (" + UIntToStr(f.Runs) + " runs)");
  con.WriteLine();

  // Findings grouped by kind, each kind in the order found; a path is
  // built for the line that prints it only.
  for (size_t k = 0; k < kFindingKinds; ++k) {
    const uint64_t count = r.Counts[k];
    if (count == 0) continue;
    const auto kind = static_cast<FindingKind>(k);
    const std::string name = std::string(FindingKindName(kind)) + ": ";
    for (const Finding& f : r.Findings) {
      if (f.Kind() != kind) continue;
      std::string line = name;
      // The path is looked up only for a finding tied to an entry. It is kept so that it can be
      // compared with the other entry's path below.
      const std::string path = f.Entry != kNoEntry ? r.Paths.PathOf(f.Entry) : std::string();
      if (f.Entry != kNoEntry) line += con.DiskText(path) + ": ";
      line += FindingMessage(f);
      if (f.Other != kNoEntry) {
        // Two entries stored apart may still share a name (a long name
        // twice in one directory): the other is then not this one.
        const std::string other = r.Paths.PathOf(f.Other);
        line +=
            (other == path ? ", also in another entry named " : ", also in ") + con.DiskText(other);
      }
      con.WriteLine(line);
    }
    // When a kind's count passes kShownPerKind, the amount beyond it is printed as one "N more"
    // line under that kind's name.
    if (count > ConsistencyRecord::kShownPerKind)
      con.WriteLine(name + UIntToStr(count - ConsistencyRecord::kShownPerKind) + " more");
  }
  // With no findings and no notes, the summary is the single word "clean".
  if (r.Total() == 0) {
    con.WriteLine("Summary: clean");
    return;
  }
  con.WriteLine();

  // Notes apart: they need no action, so a volume with notes alone is clean.
  const std::array<uint64_t, kFindingKinds>& notes = r.NotesByKind;
  std::array<uint64_t, kFindingKinds> findings = r.Counts;
  // Notes are taken out kind by kind, so findings[k] counts only the items that need action.
  for (size_t k = 0; k < kFindingKinds; ++k) findings[k] -= notes[k];
  const uint64_t noteCount = r.Notes();
  const std::string noted =
      UIntToStr(noteCount) + (noteCount == 1 ? " note (" : " notes (") + ByKind(notes) + ")";
  // A record that Clean() accepts still lists its notes, for example "Summary: clean, 1 note (FAT
  // copies 1)".
  if (r.Clean()) {
    con.WriteLine("Summary: clean, " + noted);
    return;
  }
  // Notes are subtracted from the total: a total of 5 with 2 notes prints "3 findings (...)",
  // followed by ", and 2 notes (...)".
  const uint64_t total = r.Total() - noteCount;
  std::string summary = "Summary: " + UIntToStr(total) +
                        (total == 1 ? " finding (" : " findings (") + ByKind(findings) + ")";
  if (noteCount) summary += ", and " + noted;
  con.WriteLine(summary);
}

}  // namespace fatscope
