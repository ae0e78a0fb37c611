#include "console/json_report.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "console/check_report.h"
#include "console/clock_text.h"
#include "console/json_line.h"
#include "console/json_text.h"
#include "console/partition_table.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "volume/exfat/exfat_walk.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/directory_walk.h"
#include "volume/fat/dos_stamp.h"
#include "volume/fat/long_name.h"
#include "volume/model/analyst_entry.h"
#include "volume/questions/cluster_owners.h"

namespace fatscope {

namespace {

// A finding's numbers under names of their own; the cluster is written
// for every finding.
void FindingNumbers(JsonLine& line, const Finding& f) {
  const auto& v = f.Values;
  switch (f.Code) {
    case FindingCode::VolumePastPartition:
      line.Num("total_sectors", v[0]).Num("bytes", v[1]).Num("partition_bytes", v[2]);
      break;
    case FindingCode::VolumePastSource:
      line.Num("total_sectors", v[0]).Num("bytes", v[1]).Num("source_bytes", v[2]);
      break;
    case FindingCode::RootEntryCountPartial:
      line.Num("root_entry_count", v[0]).Num("bytes", v[1]).Num("root_sectors", v[2]);
      break;
    case FindingCode::BackupBootOutside:
    case FindingCode::BackupBootUnreadable:
    case FindingCode::FsInfoOutside:
      line.Num("sector", v[0]);
      break;
    case FindingCode::BackupBootDiffers: {
      std::string fields = "[";
      for (size_t i = 0; i < kBootFieldCount; ++i) {
        if ((v[1] >> i & 1) == 0) continue;
        if (fields.size() > 1) fields += ',';
        AppendJsonString(fields, kBootFields[i].Key);
      }
      line.Num("sector", v[0]).Raw("fields", fields + "]");
      break;
    }
    case FindingCode::BackupBootDirtyByte:
      line.Num("sector", v[0]).Num("boot_byte", v[1]).Num("backup_byte", v[2]);
      break;
    case FindingCode::FsInfoSignature:
      line.Str("signature", FsInfoSignatureName(v[0])).Num("value", v[1]).Num("expected", v[2]);
      break;
    case FindingCode::FsInfoFreeCount:
      line.Num("free_count", v[0]).Num("fat_free", v[1]);
      break;
    case FindingCode::FsInfoNextFree:
      line.Num("next_free", v[0]).Num("last_cluster", v[1]);
      break;
    case FindingCode::FatActiveCopyMissing:
      line.Num("active_copy", v[0]).Num("number_of_fats", v[1]);
      break;
    case FindingCode::FatCopyPastSource:
      line.Num("copy", v[0]);
      break;
    case FindingCode::FatCopiesDiffer: {
      std::string first = "[";
      for (size_t i = 0; i < kFirstDifferences && i < v[1]; ++i) {
        if (i) first += ',';
        first += UIntToStr(v[2 + i]);
      }
      line.Num("copy", v[0]).Num("entries", v[1]).Raw("first_entries", first + "]");
      break;
    }
    case FindingCode::FatCopiesDifferInState:
      line.Num("copy", v[0]).Num("entries", v[1]);
      break;
    case FindingCode::MediaByte:
      line.Num("fat_media", v[0]).Num("boot_media", v[1]);
      break;
    case FindingCode::DirtyVolume:
    case FindingCode::HardError:
    case FindingCode::ReservedTopBits:
      line.Num("value", v[0]);
      break;
    case FindingCode::ChainToReserved:
    case FindingCode::ChainOutside:
      line.Num("link", v[0]);
      break;
    case FindingCode::DirectorySize:
      line.Num("size", v[0]);
      break;
    case FindingCode::FileChainShort:
    case FindingCode::FileChainLong:
      line.Num("size", v[0]).Num("clusters", v[1]).Num("needed", v[2]);
      break;
    case FindingCode::LostChain:
      line.Num("clusters", v[0]).Num("bytes", v[1]);
      break;
    case FindingCode::LongNameChecksum:
      line.Num("checksum", v[0]).Num("short_name_checksum", v[1]);
      break;
    case FindingCode::OrphanedSlots:
      line.Num("slots", v[0]);
      break;
    case FindingCode::BadWriteStamp:
    case FindingCode::BadCreationStamp:
      line.Num("date", v[0]).Num("time", v[1]);
      break;
    case FindingCode::BadAccessDate:
      line.Num("date", v[0]);
      break;
    case FindingCode::RootEntryCountZero:
    case FindingCode::BackupBootMissing:
    case FindingCode::FirstClusterOutside:
    case FindingCode::ChainIntoFree:
    case FindingCode::ChainIntoBad:
    case FindingCode::ChainLoop:
    case FindingCode::CrossLink:
    case FindingCode::DirectoryNoCluster:
    case FindingCode::FileSizeZero:
    case FindingCode::DotEntry:
    case FindingCode::DotDotEntry:
    case FindingCode::DotOutOfPlace:
    case FindingCode::BadShortName:
    case FindingCode::ExFatMustBeZero:
    case FindingCode::ExFatBackupMissing:
    case FindingCode::ExFatBackupDiffers:
    case FindingCode::ExFatVolumeDirty:
    case FindingCode::ExFatMediaFailure:
    case FindingCode::ExFatBitmapMissing:
    case FindingCode::ExFatUpcaseMissing:
    case FindingCode::ExFatLabelMissing:
      break;
    case FindingCode::ExFatBootChecksum:
      line.Str("region", v[0] == 1 ? "main" : "backup").Num("stored", v[1]).Num("computed", v[2]);
      break;
    case FindingCode::ExFatExtendedSignatures:
      line.Num("signed", v[0]);
      break;
    case FindingCode::ExFatBitmapShort:
      line.Num("bytes", v[0]).Num("bytes_needed", v[1]);
      break;
    case FindingCode::ExFatUsedNotOwned:
    case FindingCode::ExFatOwnedFree:
    case FindingCode::ExFatStreamPastHeap:
      line.Num("clusters", v[0]);
      break;
    case FindingCode::ExFatUpcaseChecksum:
    case FindingCode::ExFatSetChecksum:
    case FindingCode::ExFatNameHash:
      line.Num("stored", v[0]).Num("computed", v[1]);
      break;
    case FindingCode::ExFatUpcaseUnread:
      line.Num("bytes", v[0]);
      break;
    case FindingCode::ExFatValidLength:
      line.Num("valid_data_length", v[0]).Num("data_length", v[1]);
      break;
    case FindingCode::ExFatSecondaryCount:
      line.Num("secondary_count", v[0]).Num("secondaries", v[1]);
      break;
    case FindingCode::ExFatUnknownCritical:
      line.Num("entry_type", v[0]).Num("offset", v[1]);
      break;
  }
}

void PartitionFields(JsonLine& line, const PartitionEntry& p) {
  line.Num("boot_flag", p.BootFlag)
      .Bool("active", p.Active())
      .Num("partition_type", p.Type)
      .Str("type_name", p.Empty() ? "Empty" : MbrTypeName(p.Type))
      .Num("first_sector", p.FirstSector)
      .Num("sector_count", p.SectorCount);
}

// ---- the entry lines, written straight into the console's buffer
//
// A line is written in one reservation. Texts that keep a slack behind
// them (names, the path) and the constant runs picked from tables are
// copied in whole blocks: such a copy writes up to kLineSlack bytes past
// its end, which the next part overwrites, or nothing committed holds.

inline char* Put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}
inline char* PutNumber(char* p, uint64_t v) {
  if (v < 10) {  // most sizes and run counts, without a call
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  return p + PutDecimal(p, v);
}
inline char* Put2(char* p, unsigned v) {
  PutTwoDigits(p, v % 100);
  return p + 2;
}

// Names keep the slack of CopyInSteps, which covers the plain test's.
static_assert(kJsonPlainSlack <= kCopyStep - 1);
// The JSON text of the `n` shown bytes at `s`, which keep the slack of
// CopyInSteps: copied in steps when no byte needs an escape.
inline char* PutShownJsonInSteps(char* p, const char* s, size_t n) {
  if (ShownTextIsJsonPlain(s, n)) [[likely]]
    return CopyInSteps(p, s, n);
  return p + PutJsonText(p, s, n);
}

// A constant run of a line that a table picks, copied as its whole block
// of kBlock bytes (so the copy's size is fixed) and counted as Size bytes.
template <size_t kBlock>
struct Piece {
  char Block[kBlock];
  uint8_t Size;
};
template <size_t kBlock>
inline char* PutPiece(char* p, const Piece<kBlock>& piece) {
  std::memcpy(p, piece.Block, kBlock);
  return p + piece.Size;
}
// The widest block a line copies whole.
constexpr size_t kLineSlack = 64;
// A stamp's text copied again as one block of this many bytes: it holds
// the quoted "YYYY-MM-DDTHH:MM:SS" (21 bytes).
constexpr size_t kStampCopy = 32;
static_assert(kStampCopy <= kLineSlack);

// Builds a Piece at compile time; a run longer than its block does not
// compile (the write past the array is not a constant expression).
template <size_t kBlock>
struct PieceText {
  Piece<kBlock> Text{};
  constexpr PieceText& Add(std::string_view text) {
    for (const char c : text) Text.Block[Text.Size++] = c;
    return *this;
  }
  constexpr PieceText& AddNumber(unsigned value) {
    if (value >= 10) AddNumber(value / 10);
    const char digit[] = {static_cast<char>('0' + value % 10), '\0'};
    return Add(digit);
  }
};

// From the name's closing quote to the size's value, for each EntryKind.
using KindPiece = Piece<32>;
inline constexpr KindPiece kKindPieces[] = {
    PieceText<32>().Add("\",\"kind\":\"file\",\"size\":").Text,
    PieceText<32>().Add("\",\"kind\":\"dir\",\"size\":").Text,
    PieceText<32>().Add("\",\"kind\":\"label\",\"size\":").Text,
    PieceText<32>().Add("\",\"kind\":\"loop\",\"size\":").Text,
};
static_assert(sizeof kKindPieces / sizeof kKindPieces[0] ==
              static_cast<size_t>(EntryKind::Loop) + 1);

// From the size's end to the first cluster's value, for each attribute
// byte: its number and its letters.
using AttributePiece = Piece<kLineSlack>;
struct AttributePieces {
  AttributePiece Of[256];
};
inline constexpr AttributePieces kAttributePieces = [] {
  AttributePieces t{};
  for (unsigned a = 0; a < 256; ++a) {
    PieceText<kLineSlack> text;
    text.Add(",\"attributes\":").AddNumber(a).Add(",\"attribute_letters\":\"");
    for (const AttributeLetter& l : kAttributeLetters) {
      const char letter[] = {a & l.Bit ? l.Letter : '-', '\0'};
      text.Add(letter);
    }
    t.Of[a] = text.Add("\",\"first_cluster\":").Text;
  }
  return t;
}();

// The line's end: the deleted flag, the brace and the line end.
using EndPiece = Piece<32>;
inline constexpr EndPiece kEndPieces[] = {
    PieceText<32>().Add(",\"deleted\":false}").Add(platform::kLineEnd).Text,
    PieceText<32>().Add(",\"deleted\":true}").Add(platform::kLineEnd).Text,
};

// Widest texts of the entry line's parts, from what their fields can hold.
template <size_t N>
constexpr size_t Len(const char (&)[N]) {
  return N - 1;
}
constexpr size_t kUInt32Digits = 10;
constexpr size_t kUInt64Digits = 20;
constexpr size_t kUInt8Digits = 3;
// A stamp's fields: the year 1980-2107, then month (4 bits), day and hour
// (5 bits), minute (6 bits) and seconds (5 bits, doubled): two digits
// each; hundredths a byte.
constexpr size_t kYearDigits = 4;
constexpr size_t kFieldDigits = 2;
constexpr size_t kStampObjectMax(bool withTime, bool withHundredths) {
  return Len("{\"year\":") + kYearDigits + Len(",\"month\":") + kFieldDigits + Len(",\"day\":") +
         kFieldDigits +
         (withTime
              ? Len(",\"hour\":") + Len(",\"minute\":") + Len(",\"second\":") + 3 * kFieldDigits
              : 0) +
         (withHundredths ? Len(",\"hundredths\":") + kUInt8Digits : 0) + Len("}");
}
// The converted form, "YYYY-MM-DDTHH:MM:SS.CC" quoted, is shorter.
static_assert(kStampObjectMax(false, false) > Len("\"2107-12-31\""));
static_assert(kStampObjectMax(true, false) > Len("\"2107-12-31T23:59:59\""));
static_assert(kStampObjectMax(true, true) > Len("\"2107-12-31T23:59:59.99\""));

// Recent date words converted, kept: the entries of a directory share a
// few days, and an entry's three stamps often share one.
class DateMemo {
 public:
  // A date word's memo: whether it is valid, and when it is, its text as
  // a stamp begins, '"YYYY-MM-DDT' (kTextBytes), in a block copied whole.
  static constexpr size_t kTextBytes = 12;
  static constexpr size_t kDateEnd = 11;  // where the date alone ends
  struct Day {
    uint32_t Key = 0;  // kKnown and the date word, once filled
    bool Valid = false;
    char Text[16];
  };
  static_assert(sizeof Day::Text - kTextBytes < kLineSlack);

  const Day& Of(uint16_t date) {
    Day& day = days_[date % kSlots];
    if (day.Key != (kKnown | date)) [[unlikely]]
      Fill(day, date);
    return day;
  }

 private:
  static constexpr uint32_t kKnown = 1u << 16;
  static void Fill(Day& day, uint16_t date) {
    day.Key = kKnown | date;
    day.Valid = IsValidDosDate(date);
    const DosStampFields f = DecodeDosStamp(date, 0);
    char* p = day.Text;
    *p++ = '"';
    p = Put2(Put2(p, f.Year / 100), f.Year);  // 1980-2107: four digits
    *p++ = '-';
    p = Put2(p, f.Month);
    *p++ = '-';
    p = Put2(p, f.Day);
    *p = 'T';
  }
  // Slots by the date word's low bits (its day and a bit of its month): the
  // days of a month or two each have their own.
  static constexpr size_t kSlots = 64;
  Day days_[kSlots];
};

// A stamp that does not convert, as an object of its stored fields (see
// PutStamp); apart, so the converted form stays small enough to inline.
[[gnu::noinline]] char* PutStampFields(char* p, uint16_t date, uint16_t time, bool withTime,
                                       unsigned hundredths) {
  const DosStampFields f = DecodeDosStamp(date, time);
  p = Put(p, "{\"year\":");
  p = PutNumber(p, f.Year);
  p = Put(p, ",\"month\":");
  p = PutNumber(p, f.Month);
  p = Put(p, ",\"day\":");
  p = PutNumber(p, f.Day);
  if (withTime) {
    p = Put(p, ",\"hour\":");
    p = PutNumber(p, f.Hour);
    p = Put(p, ",\"minute\":");
    p = PutNumber(p, f.Minute);
    p = Put(p, ",\"second\":");
    p = PutNumber(p, f.Second);
    if (hundredths != 0) {
      p = Put(p, ",\"hundredths\":");
      p = PutNumber(p, hundredths);
    }
  }
  *p++ = '}';
  return p;
}

// The hundredths (1-199) of a converted stamp of `time`, whose "SS" ends
// at `p`: past 99 they add a second to it, and what is left follows as
// ".CC".
[[gnu::noinline]] char* PutHundredths(char* p, uint16_t time, unsigned hundredths) {
  if (hundredths >= 100) PutTwoDigits(p - 2, DecodeDosStamp(0, time).Second + 1);  // 59 at most
  if (hundredths % 100 != 0) {
    *p++ = '.';
    p = Put2(p, hundredths % 100);
  }
  return p;
}

// A stamp that converts as "YYYY-MM-DDTHH:MM:SS" (with ".CC" hundredths
// when `hundredths` is not 0); one that does not, or whose hundredths are
// past 199, as an object of its stored fields. `withTime` false: the date
// alone ("YYYY-MM-DD"). `day`: the memo of `date`.
[[gnu::always_inline]] inline char* PutStamp(char* p, const DateMemo::Day& day, uint16_t date,
                                             uint16_t time, bool withTime,
                                             unsigned hundredths = 0) {
  if (!withTime) {
    if (!day.Valid) return PutStampFields(p, date, time, false, 0);
    std::memcpy(p, day.Text, sizeof day.Text);
    p[DateMemo::kDateEnd] = '"';
    return p + DateMemo::kDateEnd + 1;
  }
  std::memcpy(p, day.Text, sizeof day.Text);
  const bool real = PutClockText(p + DateMemo::kTextBytes, time);
  if (!day.Valid || !real || hundredths > 199) [[unlikely]]
    return PutStampFields(p, date, time, true, hundredths);
  p += DateMemo::kTextBytes + kClockTextBytes;
  if (hundredths != 0) p = PutHundredths(p, time, hundredths);
  *p++ = '"';
  return p;
}

template <bool kWithDeleted, bool kLongNames>
class JsonEntries {
 public:
  static constexpr bool kWantsSlots = kLongNames;
  static constexpr bool kEntersDeleted = kWithDeleted;

  JsonEntries(const TVolumeInfo& vi, const ListingOptions& options)
      : page_(options.Page.value_or(CodePage::k437)),
        con_(Con()),
        vi_(vi),
        free_(vi),
        runs_(options.Runs) {}

  template <class Entry>
  bool Shows(const Entry& e) const {
    if (e.IsDot()) return false;
    return kWithDeleted || !e.IsDeleted();
  }

  // A file's line is written in the walk's loop (most entries are
  // files); every other visit calls out.
  template <class Entry>
  [[gnu::always_inline]] void Visit(const Entry& e, VisitKind visit) {
    if (visit == VisitKind::File) return Line(e, VisitKind::File);
    VisitOther(e, visit);
  }

  void Leave() { path_.Leave(); }

 private:
  template <class Entry>
  [[gnu::noinline]] void VisitOther(const Entry& e, VisitKind visit) {
    Line(e, visit);
    if (visit == VisitKind::Enter) {
      // From the decoded name: the line's buffer may be flushed by now.
      const size_t shownSize = entry_.NameSize();
      std::string text(kJsonBytesPerByte * shownSize, '\0');
      text.resize(PutJsonText(text.data(), entry_.NameData(), shownSize));
      path_.Enter(text, '/', entry_.Deleted());
    }
  }

  template <class Entry>
  [[gnu::always_inline]] void Line(const Entry& e, VisitKind visit) {
    entry_.Decode(e, visit, path_.InDeleted(), kLongNames, page_, true);
    // The decoded names keep the slack of CopyInSteps.
    const char* shown = entry_.NameData();
    const size_t shownSize = entry_.NameSize();
    const char* shortName = entry_.ShortName().data();
    const size_t shortSize = entry_.ShortName().size();
    const char* longName = entry_.LongName().data();
    const size_t longSize = entry_.LongName().size();
    const bool deleted = entry_.Deleted();
    const uint32_t first = e.FirstCluster();  // read once: the FAT's kind decides its bits

    if (runs_) [[unlikely]]
      Runs(e, entry_.Kind(), deleted);
    else
      runCount_ = RunCount(e, entry_.Kind(), deleted, first);
    const size_t room = kFixedMax + kLineSlack + path_.Text().size() +
                        kJsonBytesPerByte * (2 * shownSize + shortSize + longSize) +
                        platform::kLineEnd.size() + (runs_ ? runsText_.size() : kRunCountMax);
    const bool inPlace = room <= Console::kCapacity;
    if (!inPlace) long_line_.resize(room);
    char* const out = inPlace ? con_.Reserve(room) : long_line_.data();
    char* p = Put(out, "{\"type\":\"entry\",\"path\":\"");
    p = path_.CopyTextTo(p);
    // The name's text thrice: at the path's end, as the name, and most
    // often as the short name.
    const bool plainName = ShownTextIsJsonPlain(shown, shownSize);
    char* const nameAt = p;
    size_t nameJson = shownSize;
    if (plainName) [[likely]] {
      p = entry_.CopyNameTo(p);
      p = Put(p, "\",\"name\":\"");
      p = entry_.CopyNameTo(p);
    } else {
      p += PutJsonText(p, shown, shownSize);
      nameJson = static_cast<size_t>(p - nameAt);
      p = Put(p, "\",\"name\":\"");
      std::memmove(p, nameAt, nameJson);
      p += nameJson;
    }
    constexpr bool kExFat = std::is_same_v<Entry, ExFatEntry>;  // no short names there
    if constexpr (!kExFat) {
      p = Put(p, "\",\"short_name\":\"");
      if (shortName == shown && shortSize == shownSize) {  // the same text once more
        if (plainName) [[likely]] {
          p = entry_.CopyNameTo(p);
        } else {
          std::memmove(p, nameAt, nameJson);
          p += nameJson;
        }
      } else {
        p = PutShownJsonInSteps(p, shortName, shortSize);
      }
    }
    if (longSize) {
      p = Put(p, "\",\"long_name\":\"");
      p = PutShownJsonInSteps(p, longName, longSize);
    }
    p = PutPiece(p, kKindPieces[static_cast<size_t>(entry_.Kind())]);
    p = PutNumber(p, e.Size());
    p = PutPiece(p, kAttributePieces.Of[e.Attributes()]);
    p = PutNumber(p, first);
    p = Put(p, ",\"write\":");
    const DosStamp w = e.Write();
    const DosStamp c = e.Creation();
    if constexpr (kExFat) {
      // Hundredths on the write stamp too, a time of access, and the UTC
      // offsets, the valid data length and the chain flag of its own. The
      // label entry keeps no stamps: null, not a stamp of zeros.
      if (!HasStamps(e)) {
        p = Put(p, "null,\"creation\":null,\"access\":null");
      } else {
        p = PutStamp(p, dates_.Of(w.Date), w.Date, w.Time, true, e.WriteTenths());
        p = Put(p, ",\"creation\":");
        p = PutStamp(p, dates_.Of(c.Date), c.Date, c.Time, true, e.CreationTenths());
        p = Put(p, ",\"access\":");
        p = PutStamp(p, dates_.Of(e.Access().Date), e.Access().Date, e.Access().Time, true);
      }
      p = Put(p, ",\"valid_data_length\":");
      p = PutNumber(p, e.ValidLength());
      p = Put(p, e.NoFatChain() ? ",\"no_fat_chain\":true" : ",\"no_fat_chain\":false");
      const char* const keys[] = {
          ",\"write_utc_offset\":", ",\"creation_utc_offset\":", ",\"access_utc_offset\":"};
      const uint8_t offsets[] = {e.WriteUtc(), e.CreationUtc(), e.AccessUtc()};
      for (size_t i = 0; i < 3; ++i) {
        p = Put(p, keys[i]);
        bool valid = false;
        const int minutes = UtcOffsetMinutes(offsets[i], valid);
        if (!valid) {
          p = Put(p, "null");
        } else {
          if (minutes < 0) *p++ = '-';
          p = PutNumber(p, static_cast<uint64_t>(minutes < 0 ? -minutes : minutes));
        }
      }
    } else {
      // A stamp's date is most often the one before it: the memo of the
      // last look-up is taken again (still whole, as none came between).
      const uint16_t a = e.AccessDate();
      const DateMemo::Day* day = &dates_.Of(w.Date);
      uint16_t dayDate = w.Date;
      char* const writeAt = p;
      p = PutStamp(p, *day, w.Date, w.Time, true);
      const auto writeBytes = static_cast<size_t>(p - writeAt);
      p = Put(p, ",\"creation\":");
      const uint8_t tenths = e.CreationTenths();
      if (c.Date == w.Date && c.Time == w.Time && tenths == 0 && writeBytes <= kStampCopy)
          [[likely]] {
        // Most files are made and last written at once: the write
        // stamp's text again, copied as one block.
        std::memcpy(p, writeAt, kStampCopy);
        p += writeBytes;
      } else {
        if (c.Date != dayDate) day = &dates_.Of(dayDate = c.Date);
        p = PutStamp(p, *day, c.Date, c.Time, true, tenths);
      }
      p = Put(p, ",\"access\":");
      if (a != dayDate) day = &dates_.Of(a);
      p = PutStamp(p, *day, a, 0, false);
    }
    if (runs_) {
      p = Put(p, runsText_);
    } else {
      p = Put(p, ",\"run_count\":");
      p = PutNumber(p, runCount_);
    }
    p = PutPiece(p, kEndPieces[deleted]);
    const auto n = static_cast<size_t>(p - out);
    if (inPlace) {
      con_.Commit(n);
    } else {
      Console::CheckFits(n, room);
      con_.Write(std::string_view(out, n));
    }
  }

  // --runs: the entry's runs and their count, as the line's fields.
  // exFAT: a contiguous file's one run from its stream entry.
  template <class Entry>
  void Runs(const Entry& e, EntryKind kind, bool deleted) {
    runsText_ = ",\"runs\":[";
    uint64_t count = 0;
    if (kind == EntryKind::File || kind == EntryKind::Directory) {
      for (const ClusterRun& r : RunsOf(e, deleted)) {
        if (count++) runsText_ += ',';
        runsText_ += "[" + UIntToStr(r.First) + "," + UIntToStr(r.Count) + "]";
      }
    }
    runsText_ += "],\"run_count\":" + UIntToStr(count);
  }

  // The runs' count alone, without keeping them (a deleted file's, with
  // -D, as its recovery takes them).
  template <class Entry>
  uint64_t RunCount(const Entry& e, EntryKind kind, bool deleted, uint32_t first) const {
    if (kind != EntryKind::File && kind != EntryKind::Directory) return 0;
    if constexpr (std::is_same_v<Entry, ExFatEntry>) {
      if (e.NoFatChain()) return ContiguousRuns(vi_, first, e.Size()).size();
    } else {
      if (deleted) [[unlikely]]
        return RunsOf(e, deleted).size();
    }
    // No chain, as LiveRunCount finds too, without the call: empty files.
    if (!IsDataCluster(vi_, first)) return 0;
    return LiveRunCount(vi_, first);
  }

  template <class Entry>
  std::vector<ClusterRun> RunsOf(const Entry& e, bool deleted) const {
    if constexpr (std::is_same_v<Entry, ExFatEntry>) {
      if (e.NoFatChain()) return ContiguousRuns(vi_, e.FirstCluster(), e.Size());
      return EntryRuns(vi_, e.FirstCluster(), 0, e.IsDirectory(), false);
    } else {
      return EntryRuns(vi_, e.FirstCluster(), e.Size(), e.IsDirectory(), deleted,
                       deleted ? &free_ : nullptr);
    }
  }

  // exFAT's wider fields and its own: a 64-bit size, stamps with
  // hundredths and times, the valid data length, the flag, three offsets.
  static constexpr size_t kExFatMax =
      (kUInt64Digits - kUInt32Digits) + 2 * kStampObjectMax(true, true) +
      Len(",\"valid_data_length\":") + kUInt64Digits + Len(",\"no_fat_chain\":false") +
      Len(",\"write_utc_offset\":") + Len(",\"creation_utc_offset\":") +
      Len(",\"access_utc_offset\":") + 3 * Len("-960");
  // The run count every line carries without --runs.
  static constexpr size_t kRunCountMax = Len(",\"run_count\":") + kUInt64Digits;
  // The line but its path, its names' text and its line end, each field
  // at its widest: the layout Visit writes, part for part.
  static constexpr size_t kFixedMax =
      Len("{\"type\":\"entry\",\"path\":\"") + Len("\",\"name\":\"") + Len("\",\"short_name\":") +
      2 + Len(",\"long_name\":") + 2 + Len(",\"kind\":\"") + Len("label") + Len("\",\"size\":") +
      kUInt32Digits + Len(",\"attributes\":") + kUInt8Digits + Len(",\"attribute_letters\":") +
      Len("\"RHSVDA\"") + Len(",\"first_cluster\":") + kUInt32Digits + Len(",\"write\":") +
      kStampObjectMax(true, false) + Len(",\"creation\":") + kStampObjectMax(true, true) +
      Len(",\"access\":") + kStampObjectMax(false, false) + Len(",\"deleted\":false}") + kExFatMax;

  const CodePage page_;
  Console& con_;
  const TVolumeInfo& vi_;
  // The free clusters deleted files are recovered from.
  mutable FreeClustersOnce free_;
  bool runs_;
  std::string runsText_;
  uint64_t runCount_ = 0;
  EntryPath path_{"/"};  // JSON text of the open directory's path, ending in "/"
  std::string long_line_;
  AnalystEntry entry_;
  DateMemo dates_;
};

template <bool kWithDeleted, bool kLongNames>
void Walk(const TVolumeInfo& vi, DirectoryExtent root, const ListingOptions& options) {
  JsonEntries<kWithDeleted, kLongNames> lines(vi, options);
  WalkVolume(vi, root, lines);
}

}  // namespace

void JsonReport::MbrTable(const MbrRecord& mbr) {
  for (uint32_t i = 0; i < mbr.Table.size(); ++i) {
    JsonLine line("mbr_entry");
    line.Num("number", mbr.FirstNumber + i);
    PartitionFields(line, mbr.Table[i]);
    line.Write();
  }
}

void JsonReport::LogicalPartitions(const LogicalChain& chain) {
  for (const ExtendedChain& c : chain.Chains) {
    for (size_t i = c.First; i < c.First + c.Count; ++i) {
      JsonLine line("logical_partition");
      line.Num("number", kFirstLogicalPartition + i)
          .Num("extended_entry", kFirstPartition + c.TableEntry);
      PartitionFields(line, chain.Entries[i]);
      line.Write();
    }
    if (!c.Failure.empty())
      JsonLine("logical_chain_stop")
          .Num("extended_entry", kFirstPartition + c.TableEntry)
          .Num("sector", c.FailedAt)
          .Str("message", c.Failure)
          .Write();
  }
}

void JsonReport::GptPartitions(const GptTable& gpt) {
  const GptHeader& h = gpt.Header;
  JsonLine("gpt_header")
      .Num("lba_bytes", gpt.LbaBytes)
      .Num("header_size", h.HeaderSize)
      .Num("header_crc", h.HeaderCrc)
      .Num("entry_lba", h.EntryLba)
      .Num("entry_count", h.EntryCount)
      .Num("entry_size", h.EntrySize)
      .Num("entry_array_crc", h.EntryArrayCrc)
      .Write();
  for (const GptEntry& e : gpt.Used)
    JsonLine("gpt_entry")
        .Num("number", kFirstPartition + e.Index)
        .Str("type_guid", GuidText(e.TypeGuid.data()))
        .Str("type_name", PartitionTypeName(e.TypeGuid.data()))
        .Num("first_lba", e.FirstLba)
        .Num("last_lba", e.LastLba)
        .Str("name", e.Name)
        .Write();
}

void JsonReport::PartitionChosen(const ChosenPartition& chosen) {
  JsonLine("partition")
      .Num("number", chosen.Number)
      .Num("partition_type", chosen.Type)
      .Num("first_sector", chosen.FirstSector)
      .Num("sector_bytes", chosen.Unit())
      .Write();
}

void JsonReport::BootSector(const BootSectorRecord& b) {
  JsonLine line("boot_sector");
  if (b.PartitionType != 0) line.Num("partition_type", b.PartitionType);
  line.Str("fat_type", FatKindName(b.Kind))
      .Num("signature", b.Signature)
      .Str("system_id", b.SystemId)
      .Str("oem_id", b.OemId)
      .Str("volume_label", b.VolumeLabel)
      .Num("volume_serial", b.VolumeSerial)
      .Num("bytes_per_sector", b.BytesPerSector)
      .Num("sectors_per_cluster", b.SectorsPerCluster)
      .Num("reserved_sectors", b.ReservedSectors)
      .Num("number_of_fats", b.NumberOfFats)
      .Num("root_entry_count", b.RootEntryCount)
      .Num("total_sectors_16", b.TotalSectors16)
      .Num("media", b.Media)
      .Num("sectors_per_fat_16", b.SectorsPerFat16)
      .Num("hidden_sectors", b.HiddenSectors)
      .Num("total_sectors_32", b.TotalSectors32)
      .Num("sectors_per_fat", b.SectorsPerFat)
      .Num("ext_flags", b.ExtFlags)
      .Num("fs_version", b.FsVersion)
      .Num("root_cluster", b.RootCluster)
      .Num("fsinfo_sector", b.FsInfoSector)
      .Num("backup_boot_sector", b.BackupBootSector)
      .Num("bytes_per_cluster", b.BytesPerCluster)
      .Num("cluster_count", b.ClusterCount)
      .Num("fat_sector", b.FatSector);
  if (KindRow(b.Kind).RootRegion)
    line.Num("root_sector", b.RootSector).Num("root_sectors", b.RootSectors);
  line.Num("data_sector", b.DataSector)
      .Num("data_clusters", b.DataClusters)
      .Num("volume_offset", b.VolumeOffset)
      .Write();
}

// exFAT's boot sector line: its own fields under keys of their own, with
// the FAT volume's where they mean the same.
void JsonReport::ExFatBootRegion(const ExFatBootRecord& b) {
  JsonLine line("boot_sector");
  if (b.PartitionType != 0) line.Num("partition_type", b.PartitionType);
  line.Str("fat_type", "exFAT")
      .Num("signature", b.Signature)
      .Num("volume_serial", b.VolumeSerial)
      .Num("revision", b.Revision)
      .Num("partition_offset", b.PartitionOffset)
      .Num("volume_length", b.VolumeLength)
      .Num("bytes_per_sector", b.BytesPerSector)
      .Num("sectors_per_cluster", b.SectorsPerCluster)
      .Num("bytes_per_cluster", b.BytesPerCluster)
      .Num("fat_offset", b.FatOffset)
      .Num("fat_length", b.FatLength)
      .Num("number_of_fats", b.NumberOfFats)
      .Num("cluster_heap_offset", b.ClusterHeapOffset)
      .Num("cluster_count", b.ClusterCount)
      .Num("root_cluster", b.RootCluster)
      .Num("volume_flags", b.VolumeFlags)
      .Bool("dirty", b.Dirty())
      .Bool("media_failure", b.MediaFailure())
      .Num("active_fat", b.ActiveSecondFat() ? 2 : 1)
      .Num("percent_in_use", b.PercentInUse)
      .Num("extended_signatures", b.ExtendedSignatures)
      .Num("boot_checksum", b.StoredChecksum)
      .Num("boot_checksum_computed", b.Checksum)
      .Bool("backup_read", b.BackupRead)
      .Bool("backup_same", b.BackupSame)
      .Num("volume_offset", b.VolumeOffset)
      .Write();
}

void JsonReport::ExFatSystem(const ExFatSystemRecord& s) {
  JsonLine line("system_entries");
  if (s.Label) line.Str("volume_label", s.LabelText);
  if (s.Bitmap()) line.Num("bitmap_cluster", s.BitmapCluster).Num("bitmap_length", s.BitmapLength);
  if (s.Upcase)
    line.Num("upcase_cluster", s.UpcaseCluster)
        .Num("upcase_length", s.UpcaseLength)
        .Num("upcase_checksum", s.UpcaseChecksum);
  line.Write();
}

void JsonReport::Census(const FatCensus& c) {
  JsonLine("census").Num("free", c.Free).Num("used", c.Used).Num("bad", c.Bad).Write();
}

void ListDirectoryJson(TVolumeInfo vi, DirectoryExtent root, const ListingOptions& options) {
  WithListingFlags(options, [&](auto deleted, auto longNames) {
    Walk<decltype(deleted)::value, decltype(longNames)::value>(vi, root, options);
  });
}

void WriteConsistencyJson(const ConsistencyRecord& r) {
  const CheckLayout& l = r.Layout;
  JsonLine layout("layout");
  layout.Num("reserved_sectors", l.ReservedSectors)
      .Num("number_of_fats", l.NumberOfFats)
      .Num("sectors_per_fat", l.SectorsPerFat)
      .Num("total_sectors", l.TotalSectors);
  if (l.RootSectors) layout.Num("root_sectors", l.RootSectors).Num("root_entries", l.RootEntries);
  layout.Num("data_first_sector", l.DataFirstSector)
      .Num("data_last_sector", l.DataLastSector)
      .Num("data_clusters", l.DataClusters)
      .Num("free", l.Free)
      .Num("used", l.Used)
      .Num("bad", l.Bad)
      .Num("lost", l.Lost)
      .Num("lost_chains", l.LostChains);
  std::string most = "[";
  for (const Fragmentation::File& f : r.Fragments.Most) {
    if (most.size() > 1) most += ',';
    most += "{\"path\":";
    AppendJsonString(most, r.Paths.PathOf(f.Node));
    most += ",\"runs\":" + UIntToStr(f.Runs) + "}";
  }
  layout.Num("files", r.Fragments.Files)
      .Num("fragmented_files", r.Fragments.Fragmented)
      .Num("fragmented_clusters", r.Fragments.FragmentedClusters)
      .Raw("most_fragmented", most + "]")
      .Write();
  for (const Finding& f : r.Findings) {
    JsonLine line("finding");
    line.Str("code", FindingCodeName(f.Code))
        .Str("severity", SeverityName(SeverityOf(f.Code)))
        .Str("kind", FindingKindName(f.Kind()))
        .Num("cluster", f.Cluster);
    if (f.Entry != kNoEntry) line.Str("path", r.Paths.PathOf(f.Entry));
    if (f.Other != kNoEntry) line.Str("other_path", r.Paths.PathOf(f.Other));
    FindingNumbers(line, f);
    line.Str("message", FindingMessage(f)).Write();
  }
  std::string counts = "{";
  for (size_t k = 0; k < kFindingKinds; ++k) {
    if (k) counts += ',';
    AppendJsonString(counts, FindingKindName(static_cast<FindingKind>(k)));
    counts += ':';
    counts += UIntToStr(r.Counts[k]);
  }
  counts += '}';
  JsonLine("summary")
      .Bool("clean", r.Clean())
      .Num("findings", r.Total())
      .Num("errors", r.BySeverity[static_cast<size_t>(Severity::Error)])
      .Num("warnings", r.BySeverity[static_cast<size_t>(Severity::Warning)])
      .Num("notes", r.Notes())
      .Raw("counts", counts)
      .Write();
}

void WriteErrorJson(const std::string& message, const std::vector<std::string>& args) {
  JsonLine("error")
      .Str("message", message)
      .Num("system_error_code", platform::LastErrorCode())
      .Str("system_error", platform::SystemErrorText(platform::LastErrorCode()))
      .Str("argument", args.empty() ? std::string() : args[0])
      .Write();
}

void WriteHintJson(const std::string& hint) { JsonLine("hint").Str("text", hint).Write(); }

void WritePartitionTableJson(const DiskPartitions& disk) {
  for (const DiskPartition& row : disk.Rows) {
    if (row.IsStop()) {
      static constexpr const char* kPlaces[] = {"none", "table", "chain", "gpt"};
      JsonLine line("partition_table_stop");
      line.Str("place", kPlaces[static_cast<size_t>(row.Stop.At)]);
      if (row.Stop.At == PartitionStop::Place::Chain)
        line.Num("extended_entry", row.Stop.Entry).Num("sector", row.Stop.Sector);
      line.Str("reason", row.Stop.Reason).Str("message", StopText(row.Stop)).Write();
      continue;
    }
    const bool gpt = row.From == DiskPartition::Source::Gpt;
    JsonLine line("disk_partition");
    line.Num("number", row.Number)
        .Str("table", gpt                                          ? "gpt"
                      : row.From == DiskPartition::Source::Logical ? "logical"
                                                                   : "mbr")
        .Num("first_sector", row.FirstSector)
        .Num("last_sector", row.LastSector)
        .Num("sector_count", row.SectorCount)
        .Num("sector_bytes", row.SectorBytes);
    if (gpt) {
      line.Str("type_name", row.TypeName).Str("name", row.GptName);
    } else {
      line.Num("partition_type", row.Type)
          .Str("type_name", row.TypeName)
          .Bool("active", row.Active);
    }
    if (!row.FileSystem.empty()) line.Str("file_system", row.FileSystem);
    if (row.Label) line.Str("label", *row.Label);
    line.Write();
  }
}

}  // namespace fatscope
