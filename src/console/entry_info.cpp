// --info PATH: one entry's own record, as istat shows an inode.
#include <string_view>

#include "console/file_out.h"
#include "console/hex_dump.h"
#include "console/json_line.h"
#include "console/umain.h"
#include "console/where_report.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "volume/fat/dos_stamp.h"
#include "volume/questions/cluster_facts.h"
#include "volume/questions/entry_record.h"
#include "volume/questions/path_lookup.h"

namespace fatscope {

namespace {

// "2024-01-02 03:04:06", or the fields as stored and a mark when they
// name no real time.
std::string StampText(uint16_t date, uint16_t time, int hundredths = -1) {
  // Decodes the packed date and time into fields and writes each one as stored, so a field out of
  // range still appears as its number. The 40-byte buffer holds the year's digits, the five
  // two-digit fields, the separators and an optional fraction.
  const DosStampFields f = DecodeDosStamp(date, time);
  char out[40];
  char* p = out;
  const auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  // The year goes in with as many digits as it has. The other fields get exactly two digits each,
  // taken modulo 100.
  p += PutDecimal(p, f.Year);
  *p++ = '-';
  two(f.Month);
  *p++ = '-';
  two(f.Day);
  *p++ = ' ';
  two(f.Hour);
  *p++ = ':';
  two(f.Minute);
  *p++ = ':';
  // A fraction of 100 or more carries into the seconds. For example, stored second 4 with
  // hundredths 150 prints "05.50".
  unsigned second = f.Second;
  if (hundredths >= 0) second += static_cast<unsigned>(hundredths) / 100;
  two(second);
  // The default of -1 means the stamp has no fraction, such as a write time on FAT or any access
  // time.
  if (hundredths >= 0) {
    *p++ = '.';
    two(static_cast<unsigned>(hundredths) % 100);
  }
  std::string text(out, static_cast<size_t>(p - out));
  // The mark follows the printed fields rather than replacing them, so the stored values stay
  // visible.
  if (!IsValidDosStamp(date, time)) text += " (not a valid stamp)";
  return text;
}

std::string Hex(uint64_t v, int digits) { return "0x" + IntToHex(v, digits); }

// Each run prints as its first cluster, then "-last" only when it spans more than one cluster,
// then its count in parentheses. Only 64 runs are listed: with 70 runs, the 65th place reads ",
// and 6 runs more".
std::string RunsText(const std::vector<ClusterRun>& runs) {
  if (runs.empty()) return "none";
  std::string text = "clusters ";
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i) text += ", ";
    if (i == 64) {
      text += "and " + UIntToStr(runs.size() - 64) + " runs more";
      break;
    }
    text += UIntToStr(runs[i].First);
    if (runs[i].Count > 1) text += "-" + UIntToStr(runs[i].Final());
    text += " (" + UIntToStr(runs[i].Count) + ")";
  }
  return text;
}

// Emits one entry's record in one of two forms. In JSON mode every field becomes a key of the
// single line_, written once at the end. In text mode every field is its own labelled console
// line. It keeps references to the volume, the found entry and the path, so those must outlive the
// writer.
class InfoWriter {
 public:
  InfoWriter(const TVolumeInfo& vi, const FoundEntry& found, const std::string& path, bool json)
      : vi_(vi), f_(found), path_(path), json_(json), con_(Con()), line_("info") {}

  // The root has no entry of its own, so it gets no place, bytes or fields, only its kind and its
  // chain.
  void Write() {
    const bool root = f_.Root;
    Field("path", "Path", path_);
    if (vi_.Kind == FatKind::ExFat) {
      if (root) {
        Field("kind", "Kind", "the root directory");
      } else {
        Place();
        ExFatFields();
      }
      ExFatChain();
    } else {
      if (!root) {
        // entry_ must be decoded before Slots and Fields, which read its checksum and fields.
        entry_ = DecodeShortEntry(f_);
        Place();
        Bytes();
        Slots();
        Fields();
      } else {
        Field("kind", "Kind", "the root directory");
      }
      Chain();
    }
    // In text mode every line was already written by Field. JSON mode sends the gathered line
    // here, before the flush.
    if (json_) line_.Write();
    con_.Flush();
  }

 private:
  // A name in the reversible form every mode shows it in (a lone
  // surrogate as its escapes, not as bytes no UTF-8 holds).
  static std::string Shown(const char* name, size_t n) {
    // The buffer allows the worst case of kShownBytesPerByte per input byte, then shrinks to the
    // length PutShownText reports.
    std::string shown(kShownBytesPerByte * n, '\0');
    shown.resize(PutShownText(shown.data(), name, n, false));
    return shown;
  }
  void Field(std::string_view key, std::string_view label, const std::string& value) {
    if (json_) {
      line_.Str(key, value);
      return;
    }
    std::string text(label);
    text += ":";
    // The label and colon are padded with blanks to 16 columns, with at least one blank. For
    // example, "Size:" gets 11 blanks and a 16-character label gets one.
    text.resize(std::max<size_t>(text.size() + 1, 16), ' ');
    // The value passes through the console's DiskText before printing.
    con_.WriteLine(text + con_.DiskText(value));
  }
  // JSON gets the bare number. Text gets the number followed by `extra`, such as " bytes".
  void Number(std::string_view key, std::string_view label, uint64_t value,
              const std::string& extra = {}) {
    if (json_) {
      line_.Num(key, value);
      return;
    }
    Field(key, label, UIntToStr(value) + extra);
  }

  void Place() {
    const EntryLocation& w = f_.Where;
    if (json_) {
      // JSON marks a root-region entry with a flag instead of a directory cluster. Both the offset
      // in the directory and the byte offset in the source follow either way.
      if (w.RootRegion)
        line_.Bool("root_region", true);
      else
        line_.Num("directory_cluster", w.Cluster);
      line_.Num("offset", w.Offset).Num("source_offset", w.SourceOffset);
      return;
    }
    Field(
        "where", "Where",
        (w.RootRegion ? std::string("root region") : "directory cluster " + UIntToStr(w.Cluster)) +
            ", offset " + UIntToStr(w.Offset) + ", byte " + UIntToStr(w.SourceOffset) +
            " of the source");
  }

  void Bytes() {
    if (json_) {
      std::string hex;
      for (const uint8_t b : f_.Raw) hex += IntToHex(b, 2);
      line_.Str("raw", hex);
      return;
    }
    HexDumpSection("Entry bytes:", f_.Raw.data(), static_cast<int32_t>(f_.Raw.size()));
  }

  void Slots() {
    // Each slot's checksum is compared with the one in the short entry that owns it, and the
    // result is shown as right or wrong.
    const uint8_t sum = entry_.Checksum;
    std::string list = "[";
    for (size_t i = 0; i < f_.Slots.size(); ++i) {
      const LongNameSlot& s = f_.Slots[i];
      const bool right = s.Checksum() == sum;
      const std::string text = SlotPieceText(s);
      if (json_) {
        // A comma goes before every element but the first, so the hand-built array stays valid
        // JSON.
        if (i) list += ',';
        std::string hex;
        for (const uint8_t b : s.Raw) hex += IntToHex(b, 2);
        list += "{\"order\":" + UIntToStr(s.Order()) + ",\"sequence\":" + UIntToStr(s.Sequence()) +
                ",\"last\":" + (s.IsLast() ? "true" : "false") +
                ",\"checksum\":" + UIntToStr(s.Checksum()) +
                ",\"checksum_right\":" + (right ? "true" : "false") + ",\"text\":";
        // The slot's text comes from disk, so it is escaped rather than pasted in.
        AppendJsonString(list, text);
        list += ",\"raw\":\"" + hex + "\"}";
        continue;
      }
      std::string head = "Long-name slot " + UIntToStr(i + 1) + " of " +
                         UIntToStr(f_.Slots.size()) + ": order " + Hex(s.Order(), 2) + " (" +
                         (s.IsDeleted() ? "deleted" : "sequence " + UIntToStr(s.Sequence())) +
                         (s.IsLast() ? ", last" : "") + "), checksum " + Hex(s.Checksum(), 2) +
                         (right ? " (right)" : " (wrong: the entry's is " + Hex(sum, 2) + ")") +
                         ", \"" + con_.DiskText(text) + "\"";
      HexDumpSection(head, s.Raw, static_cast<int32_t>(sizeof s.Raw));
    }
    // The "slots" key is written even when there are no slots, as an empty array.
    if (json_) line_.Raw("slots", list + "]");
  }

  void Fields() {
    const ShortEntryRecord& r = entry_;
    char shown[kShownNameRoom];
    const size_t n = PutShownShortName(shown, r.Name, 0, CodePage::k437);
    Field("short_name", "Short name", std::string(shown, n));
    // The long name appears only when the entry has one.
    if (r.LongSize) Field("long_name", "Long name", Shown(r.Long, r.LongSize));
    const uint8_t flags = r.CaseFlags;
    std::string caseText = Hex(flags, 2);
    if (r.LowerBase) caseText += ", base in lower case";
    if (r.LowerExtension) caseText += ", extension in lower case";
    // JSON gets the raw flag and attribute bytes as numbers. Text gets them in hex followed by
    // their decoded words or letters.
    if (json_)
      line_.Num("case_flags", flags);
    else
      Field("case_flags", "NT case flags", caseText);
    char letters[kAttributeLetterCount];
    PutAttributeLetters(letters, r.Attributes);
    if (json_)
      line_.Num("attributes", r.Attributes);
    else
      Field("attributes", "Attributes",
            Hex(r.Attributes, 2) + " " + std::string(letters, kAttributeLetterCount));
    // The access field stores a date only. A zero date reads as "none".
    const uint16_t ad = r.AccessDate;
    Field("written", "Written", StampText(r.Written.Date, r.Written.Time));
    Field("created", "Created",
          !r.HasCreated ? std::string("none")
                        : StampText(r.Created.Date, r.Created.Time, r.CreatedTenths));
    // StampText with time 0 gives "YYYY-MM-DD 00:00:00". The first 10 characters keep the date and
    // drop both the time and StampText's own mark, so the date is checked again on its own here.
    Field("accessed", "Accessed",
          ad == 0 ? std::string("none")
                  : StampText(ad, 0).substr(0, 10) +
                        (IsValidDosStamp(ad, 0) ? "" : " (not a valid date)"));
    Number("first_cluster", "First cluster", f_.File.First);
    Number("size", "Size", f_.File.Size, " bytes");
    // The text form separates a deleted entry from a live-looking entry inside a deleted
    // directory. JSON gives only the flag.
    if (f_.File.Deleted) {
      if (json_)
        line_.Bool("deleted", true);
      else
        Field("deleted", "Deleted", f_.InDeleted ? "in a deleted directory" : "yes");
    }
  }

  // An exFAT entry set: its bytes, the file entry's fields and the
  // stream's.
  void ExFatFields() {
    if (json_) {
      std::string hex;
      for (const uint8_t b : f_.SetBytes) hex += IntToHex(b, 2);
      line_.Str("raw", hex);
    } else {
      HexDumpSection("Entry set bytes:", f_.SetBytes.data(),
                     static_cast<int32_t>(f_.SetBytes.size()));
    }
    Field("name", "Name", Shown(f_.Name.data(), f_.Name.size()));
    char letters[kAttributeLetterCount];
    // The attributes are shown as four hex digits, but the letters come from their low byte alone.
    PutAttributeLetters(letters, static_cast<uint8_t>(f_.Attributes));
    if (json_)
      line_.Num("attributes", f_.Attributes);
    else
      Field("attributes", "Attributes",
            Hex(f_.Attributes, 4) + " " + std::string(letters, kAttributeLetterCount));
    // Write and create times carry a fraction, while access time has none.
    Field("written", "Written", StampText(f_.Write.Date, f_.Write.Time, f_.WriteTenths));
    Field("created", "Created", StampText(f_.Created.Date, f_.Created.Time, f_.CreatedTenths));
    Field("accessed", "Accessed", StampText(f_.Accessed.Date, f_.Accessed.Time));
    Number("first_cluster", "First cluster", f_.File.First);
    Number("size", "Size", f_.DataLength, " bytes");
    // The data length and the valid length are both shown because they can differ.
    Number("valid_length", "Valid length", f_.ValidLength, " bytes");
    if (json_)
      line_.Bool("contiguous", f_.NoFatChain);
    else
      Field("contiguous", "Contiguous",
            f_.NoFatChain ? "yes (no FAT chain)" : "no (its FAT chain is followed)");
    if (f_.File.Deleted) {
      if (json_)
        line_.Bool("deleted", true);
      else
        Field("deleted", "Deleted", f_.InDeleted ? "in a deleted directory" : "yes");
    }
  }

  // An exFAT stream's clusters (ExFatEntryRuns).
  void ExFatChain() {
    // Slack is computed only for files, from the counted clusters against the data length.
    const EntryRunList found = ExFatEntryRuns(vi_, f_);
    const std::vector<ClusterRun>& runs = found.Runs;
    if (json_)
      RunsJson(runs, found.Clusters);
    else
      RunsLines(runs);
    if (!f_.Directory)
      Number("slack", "Slack", SlackBytes(vi_, found.Clusters, f_.DataLength),
             " bytes past the size");
  }

  // The runs of a chain or extent, `clusters` in all.
  void RunsJson(const std::vector<ClusterRun>& runs, uint64_t clusters) {
    std::string list = "[";
    for (const ClusterRun& r : runs) {
      // A size above 1 means a pair already follows the "[", so a comma is needed.
      if (list.size() > 1) list += ',';
      list += "[" + UIntToStr(r.First) + "," + UIntToStr(r.Count) + "]";
    }
    line_.Raw("runs", list + "]").Num("fragments", runs.size()).Num("clusters", clusters);
  }
  // The same as text, with the first 64 runs' source sectors.
  void RunsLines(const std::vector<ClusterRun>& runs) {
    Field("chain", "Chain", RunsText(runs));
    Number("fragments", "Fragments", runs.size());
    std::string sectors;
    // Like RunsText, the sector list stops after 64 runs.
    for (size_t i = 0; i < runs.size() && i < 64; ++i) {
      const SourceSpan span = RunSectors(vi_, runs[i]);
      if (i) sectors += ", ";
      sectors += UIntToStr(span.FirstSector) + "-" + UIntToStr(span.LastSector);
    }
    // With no runs, the sectors line is left out entirely.
    if (!runs.empty()) Field("sectors", "Sectors", sectors + " of the source");
  }

  void Chain() {
    const EntryRunList found = FatEntryRuns(vi_, f_);
    const std::vector<ClusterRun>& runs = found.Runs;
    const uint64_t clusters = found.Clusters;
    // An empty grade means the lookup recovered nothing, and the recovery field is skipped.
    const std::string grade = found.Recovered ? GradeText(*found.Recovered) : std::string();
    if (json_)
      RunsJson(runs, clusters);
    else if (found.RootRegion)
      Field("chain", "Chain", "none: the root region after the FATs");
    else
      RunsLines(runs);
    // A file gets its slack. A directory gets its entry counts instead, which the text form leaves
    // out for a deleted directory.
    if (!f_.Directory) {
      Number("slack", "Slack", SlackBytes(vi_, clusters, f_.File.Size), " bytes past the size");
    } else {
      const DirectoryCounts count = CountDirectory(vi_, f_);
      if (json_) {
        line_.Num("entries", count.Live).Num("deleted_entries", count.Deleted);
      } else if (!f_.File.Deleted) {
        Field("entries", "Entries",
              UIntToStr(count.Live) + " (and " + UIntToStr(count.Deleted) +
                  " deleted), besides . and ..");
      }
    }
    if (!grade.empty()) Field("recovery", "Recovery", grade);
  }

  const TVolumeInfo& vi_;
  const FoundEntry& f_;
  const std::string& path_;
  bool json_;
  Console& con_;
  JsonLine line_;
  // This is left undecoded for the root and for exFAT entries, and only Slots and Fields read it.
  ShortEntryRecord entry_;  // a FAT entry's fields, not the root's
};

}  // namespace

int WriteEntryInfo(const TVolumeInfo& vi, const std::string& path, const ListingOptions& listing,
                   bool json) {
  // Without --codepage, names are matched as code page 437. Deleted entries are found only when -D
  // is given.
  const FoundEntry found =
      LookUpPath(vi, path, listing.Page.value_or(CodePage::k437), listing.Deleted);
  // The hint about -D is added only when it was not given, since only then could it change the
  // result.
  if (!found.Found) {
    ErrorNotice("'" + path + "': no such file on the volume" +
                (listing.Deleted ? "" : " (-D takes deleted files too)"));
    return kExitErrorReport;
  }
  // Named as every mode names it, not as typed.
  InfoWriter(vi, found, found.Path, json).Write();
  // Reaching this line means the record was written.
  return kExitOk;
}

}  // namespace fatscope
