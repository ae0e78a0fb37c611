// --info PATH: one entry's own record, as istat shows an inode.
#include <string_view>

#include "console/file_out.h"
#include "console/hex_dump.h"
#include "console/json_line.h"
#include "console/umain.h"
#include "console/where_report.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "volume/cluster_chain.h"
#include "volume/directory_walk.h"
#include "volume/dos_stamp.h"
#include "volume/exfat_volume.h"
#include "volume/file_clusters.h"
#include "volume/le.h"
#include "volume/long_name.h"
#include "volume/path_lookup.h"

namespace fatscope {

namespace {

using namespace layout::dir;

// Entries of one directory, its subdirectories not entered.
struct EntryCounter {
  static constexpr bool kWantsSlots = false;
  static constexpr bool kEntersDeleted = false;
  uint64_t Live = 0, Deleted = 0, Dots = 0;
  bool Shows(const DirEntry& e) {
    if (e.IsDot())
      ++Dots;
    else if (e.IsDeleted())
      ++Deleted;
    else
      ++Live;
    return false;  // so nothing is entered
  }
  void Visit(const DirEntry&, VisitKind) {}
  void Leave() {}
};

// "2024-01-02 03:04:06", or the fields as stored and a mark when they
// name no real time.
std::string StampText(uint16_t date, uint16_t time, int hundredths = -1) {
  const DosStampFields f = DecodeDosStamp(date, time);
  char out[40];
  char* p = out;
  const auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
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
  unsigned second = f.Second;
  if (hundredths >= 0) second += static_cast<unsigned>(hundredths) / 100;
  two(second);
  if (hundredths >= 0) {
    *p++ = '.';
    two(static_cast<unsigned>(hundredths) % 100);
  }
  std::string text(out, static_cast<size_t>(p - out));
  if (!IsValidDosStamp(date, time)) text += " (not a valid stamp)";
  return text;
}

// The name pieces a slot holds, as UTF-8 (code units up to the first NUL).
std::string SlotText(const LongNameSlot& s) {
  std::string out;
  const struct {
    size_t At, Units;
  } parts[] = {{layout::lfn::kName1, layout::lfn::kName1Units},
               {layout::lfn::kName2, layout::lfn::kName2Units},
               {layout::lfn::kName3, layout::lfn::kName3Units}};
  for (const auto& part : parts) {
    for (size_t i = 0; i < part.Units; ++i) {
      const uint16_t u = Load16(s.Raw + part.At + 2 * i);
      if (u == 0) return out;
      if (u < 0x80) {
        out += static_cast<char>(u);
      } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | u >> 6);
        out += static_cast<char>(0x80 | (u & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | u >> 12);
        out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
  }
  return out;
}

std::string Hex(uint64_t v, int digits) { return "0x" + IntToHex(v, digits); }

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

class InfoWriter {
 public:
  InfoWriter(const TVolumeInfo& vi, const FoundEntry& found, const std::string& path, bool json)
      : vi_(vi), f_(found), path_(path), json_(json), con_(Con()), line_("info") {}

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
      ExFatChain(root);
    } else {
      if (!root) {
        Names();
        Place();
        Bytes();
        Slots();
        Fields();
      } else {
        Field("kind", "Kind", "the root directory");
      }
      Chain(root);
    }
    if (json_) line_.Write();
    con_.Flush();
  }

 private:
  // A name in the reversible form every mode shows it in (a lone
  // surrogate as its escapes, not as bytes no UTF-8 holds).
  static std::string Shown(const char* name, size_t n) {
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
    text.resize(std::max<size_t>(text.size() + 1, 16), ' ');
    con_.WriteLine(text + con_.DiskText(value));
  }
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
    const uint8_t sum = sum_;
    std::string list = "[";
    for (size_t i = 0; i < f_.Slots.size(); ++i) {
      const LongNameSlot& s = f_.Slots[i];
      const bool right = s.Checksum() == sum;
      const std::string text = SlotText(s);
      if (json_) {
        if (i) list += ',';
        std::string hex;
        for (const uint8_t b : s.Raw) hex += IntToHex(b, 2);
        list += "{\"order\":" + UIntToStr(s.Order()) + ",\"sequence\":" + UIntToStr(s.Sequence()) +
                ",\"last\":" + (s.IsLast() ? "true" : "false") +
                ",\"checksum\":" + UIntToStr(s.Checksum()) +
                ",\"checksum_right\":" + (right ? "true" : "false") + ",\"text\":";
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
    if (json_) line_.Raw("slots", list + "]");
  }

  // The 11 name bytes as shown, the checksum the slots should carry and
  // the long name they give. A deleted entry's lost first byte is the one
  // its slots' checksum names, as the listings recover it ("_" for none).
  void Names() {
    const uint8_t* raw = f_.Raw.data();
    std::memcpy(name_, raw + kName, kNameSize);
    LongNameSlots slots{f_.Slots.data(), f_.Slots.size(), f_.SlotsSeen};
    if (raw[0] == kDeleted) {
      uint8_t first = 0;
      longSize_ = PutDeletedLongName(long_, slots, raw, first);
      name_[0] = first ? first : '_';
      sum_ = first ? ShortNameChecksum(name_) : ShortNameChecksum(raw);
    } else {
      sum_ = ShortNameChecksum(raw);  // over the bytes as stored, 0x05 kept
      if (raw[0] == kKanjiE5) name_[0] = kDeleted;
      if (!f_.Slots.empty()) longSize_ = PutLongName(long_, slots, sum_);
    }
  }

  void Fields() {
    const uint8_t* raw = f_.Raw.data();
    char shown[kShownNameRoom];
    const size_t n = PutShownShortName(shown, name_, 0, CodePage::k437);
    Field("short_name", "Short name", std::string(shown, n));
    if (longSize_) Field("long_name", "Long name", Shown(long_, longSize_));
    const uint8_t flags = raw[kCaseFlags];
    std::string caseText = Hex(flags, 2);
    if (flags & kLowerBase) caseText += ", base in lower case";
    if (flags & kLowerExtension) caseText += ", extension in lower case";
    if (json_)
      line_.Num("case_flags", flags);
    else
      Field("case_flags", "NT case flags", caseText);
    char letters[kAttributeLetterCount];
    PutAttributeLetters(letters, raw[kAttributes]);
    if (json_)
      line_.Num("attributes", raw[kAttributes]);
    else
      Field("attributes", "Attributes",
            Hex(raw[kAttributes], 2) + " " + std::string(letters, kAttributeLetterCount));
    const uint16_t wt = Load16(raw + kWriteTime), wd = Load16(raw + kWriteDate);
    const uint16_t ct = Load16(raw + kCreateTime), cd = Load16(raw + kCreateDate);
    const uint16_t ad = Load16(raw + kAccessDate);
    Field("written", "Written", StampText(wd, wt));
    Field("created", "Created",
          (cd | ct) == 0 ? std::string("none") : StampText(cd, ct, raw[kCreateTenths]));
    Field("accessed", "Accessed",
          ad == 0 ? std::string("none")
                  : StampText(ad, 0).substr(0, 10) +
                        (IsValidDosStamp(ad, 0) ? "" : " (not a valid date)"));
    Number("first_cluster", "First cluster", f_.File.First);
    Number("size", "Size", f_.File.Size, " bytes");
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
    PutAttributeLetters(letters, static_cast<uint8_t>(f_.Attributes));
    if (json_)
      line_.Num("attributes", f_.Attributes);
    else
      Field("attributes", "Attributes",
            Hex(f_.Attributes, 4) + " " + std::string(letters, kAttributeLetterCount));
    Field("written", "Written", StampText(f_.Write.Date, f_.Write.Time, f_.WriteTenths));
    Field("created", "Created", StampText(f_.Created.Date, f_.Created.Time, f_.CreatedTenths));
    Field("accessed", "Accessed", StampText(f_.Accessed.Date, f_.Accessed.Time));
    Number("first_cluster", "First cluster", f_.File.First);
    Number("size", "Size", f_.DataLength, " bytes");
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

  // An exFAT stream's clusters: the root's chain to its end mark, or as
  // many as the length needs, contiguous or by the FAT; a deleted stream's
  // only when it was contiguous (freeing one with a chain left none to
  // trust).
  void ExFatChain(bool root) {
    std::vector<ClusterRun> runs;
    const uint32_t first = root ? vi_.RootCluster : f_.File.First;
    const uint64_t length =
        f_.Directory ? std::min(f_.DataLength, layout::exfat::kLargestDirectory) : f_.DataLength;
    const uint64_t clusters =
        root ? ClustersFor(vi_, layout::exfat::kLargestDirectory) : ClustersFor(vi_, length);
    if (root || !f_.File.Deleted || f_.NoFatChain) {
      ExFatExtent extent(vi_, first, !root && f_.NoFatChain, clusters);
      for (ClusterRun r = extent.NextRun(UINT32_MAX); r.Count; r = extent.NextRun(UINT32_MAX))
        runs.push_back(r);
    }
    uint64_t count = 0;
    for (const ClusterRun& r : runs) count += r.Count;
    if (json_)
      RunsJson(runs, count);
    else
      RunsLines(runs);
    if (!f_.Directory) {
      const uint64_t allocated = count * vi_.BytesPerCluster;
      Number("slack", "Slack", allocated > f_.DataLength ? allocated - f_.DataLength : 0,
             " bytes past the size");
    }
  }

  // The runs of a chain or extent, `clusters` in all.
  void RunsJson(const std::vector<ClusterRun>& runs, uint64_t clusters) {
    std::string list = "[";
    for (const ClusterRun& r : runs) {
      if (list.size() > 1) list += ',';
      list += "[" + UIntToStr(r.First) + "," + UIntToStr(r.Count) + "]";
    }
    line_.Raw("runs", list + "]").Num("fragments", runs.size()).Num("clusters", clusters);
  }
  // The same as text, with the first 64 runs' source sectors.
  void RunsLines(const std::vector<ClusterRun>& runs) {
    Field("chain", "Chain", RunsText(runs));
    Number("fragments", "Fragments", runs.size());
    const uint32_t unit = vi_.BytesPerSector ? vi_.BytesPerSector : 512;
    std::string sectors;
    for (size_t i = 0; i < runs.size() && i < 64; ++i) {
      const uint64_t at = ClusterByte(vi_, runs[i].First) / unit;
      const uint64_t n = uint64_t{runs[i].Count} * vi_.SectorsPerCluster;
      if (i) sectors += ", ";
      sectors += UIntToStr(at) + "-" + UIntToStr(at + n - 1);
    }
    if (!runs.empty()) Field("sectors", "Sectors", sectors + " of the source");
  }

  void Chain(bool root) {
    std::vector<ClusterRun> runs;
    uint64_t clusters = 0;
    const uint32_t perRun = UINT32_MAX;
    std::string grade;
    if (f_.Directory && !f_.File.Deleted) {
      const uint32_t first = root ? vi_.RootCluster : f_.File.First;
      if (!(root && vi_.Kind != FatKind::Fat32)) {
        HeldClusters held(vi_);
        const ChainExtent chain = HoldChain(vi_, first, held, -1);
        ChainCursor cursor(chain);
        while (!cursor.AtEnd()) runs.push_back(cursor.NextRun(vi_, perRun));
      }
    } else {
      FileEntry file = f_.File;
      // A deleted directory is recovered from its first cluster alone.
      if (f_.Directory) file.Size = vi_.BytesPerCluster;
      FileClusters found(vi_, file);
      for (ClusterRun r = found.NextRun(perRun); r.Count; r = found.NextRun(perRun))
        runs.push_back(r);
      if (f_.File.Deleted) grade = GradeText(found);
    }
    for (const ClusterRun& r : runs) clusters += r.Count;
    const uint64_t cb = vi_.BytesPerCluster;
    if (json_)
      RunsJson(runs, clusters);
    else if (root && vi_.Kind != FatKind::Fat32)
      Field("chain", "Chain", "none: the root region after the FATs");
    else
      RunsLines(runs);
    if (!f_.Directory) {
      const uint64_t allocated = clusters * cb;
      Number("slack", "Slack", allocated > f_.File.Size ? allocated - f_.File.Size : 0,
             " bytes past the size");
    } else {
      EntryCounter count;
      const DirectoryExtent dir = root ? RootDirectory(vi_) : DirectoryExtent(f_.File.First);
      if (!f_.File.Deleted) WalkDirectory(vi_, dir, count);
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
  uint8_t name_[kNameSize] = {};
  uint8_t sum_ = 0;  // the checksum the entry's slots should carry
  char long_[kLongNameTextMax];
  size_t longSize_ = 0;
};

}  // namespace

int WriteEntryInfo(const TVolumeInfo& vi, const std::string& path, const ListingOptions& listing,
                   bool json) {
  const FoundEntry found =
      LookUpPath(vi, path, listing.Page.value_or(CodePage::k437), listing.Deleted);
  if (!found.Found) {
    ErrorNotice("'" + path + "': no such file on the volume" +
                (listing.Deleted ? "" : " (-D takes deleted files too)"));
    return kExitErrorReport;
  }
  // Named as every mode names it, not as typed.
  InfoWriter(vi, found, found.Path, json).Write();
  return kExitOk;
}

}  // namespace fatscope
