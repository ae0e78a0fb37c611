#include "console/detailed_listing.h"

#include <cstring>
#include <string>
#include <vector>

#include "console/directory_listing.h"
#include "console/entry_name.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "rtl/locale.h"
#include "volume/directory_entry.h"
#include "volume/directory_walk.h"
#include "volume/dos_stamp.h"
#include "volume/layout.h"
#include "volume/long_name.h"

namespace fatscope {

namespace {

using namespace layout::dir;

constexpr size_t kNameRoom = kEntryNameRoom;

// "YYYY-MM-DD HH:MM:SS" and a blank: the fields as stored, whatever their values (no
// zone, no check), so both builds print the same.
void AppendStoredStamp(std::string& out, DosStamp s) {
  const unsigned fields[] = {s.Date >> 5 & 0xFu, s.Date & 0x1Fu,
                             static_cast<unsigned>(s.Time >> 11), s.Time >> 5 & 0x3Fu,
                             (s.Time & 0x1Fu) * 2};
  static constexpr char kAfter[] = {'-', ' ', ':', ':', ' '};
  char text[20];
  PutDecimal(text, 1980u + (s.Date >> 9));
  text[4] = '-';
  for (size_t i = 0; i < 5; ++i) {
    text[5 + 3 * i] = static_cast<char>('0' + fields[i] / 10);
    text[6 + 3 * i] = static_cast<char>('0' + fields[i] % 10);
    text[7 + 3 * i] = kAfter[i];
  }
  out.append(text, sizeof text);
}

// The six attribute letters, or "-" for a bit not set.
void AppendAttributes(std::string& out, uint8_t a) {
  static constexpr struct {
    uint8_t Bit;
    char Letter;
  } kLetters[] = {{kReadOnly, 'R'},    {kHidden, 'H'},    {kSystem, 'S'},
                  {kVolumeLabel, 'V'}, {kDirectory, 'D'}, {kArchive, 'A'}};
  for (const auto& l : kLetters) out.push_back(a & l.Bit ? l.Letter : '-');
}

template <bool kWithDeleted>
class DetailedLines {
 public:
  static constexpr bool kWantsSlots = true;
  static constexpr bool kEntersDeleted = kWithDeleted;

  explicit DetailedLines(const ListingOptions& options)
      : options_(options),
        page_(options.Page.value_or(CodePage::k437)),
        separator_(options.Details ? platform::kPathSeparator : '\\'),
        separators_(LocaleSeparators()),
        con_(Con()),
        mask_(con_.MasksControlBytes()) {
    path_.push_back(separator_);
  }

  bool Shows(const DirEntry& e) const {
    if (e.IsDot()) return false;
    return kWithDeleted || !e.IsDeleted();
  }

  void Visit(const DirEntry& e, VisitKind visit) {
    const size_t nameSize = PutName(e);
    const bool deleted = e.IsDeleted() || deletedLevels_ > 0;
    const char* mark = e.IsVolumeLabel()          ? "<VOL>"
                       : visit == VisitKind::Loop ? "<LOOP>"
                       : e.IsDirectory()          ? "<DIR>"
                                                  : nullptr;
    line_.clear();
    if (options_.Details) {
      AppendStoredStamp(line_, e.Write());  // with its blank
      char number[24];
      if (mark) {
        line_ += mark;
      } else {
        line_.append(number, PutDecimal(number, e.Size()));
      }
      line_ += ' ';
      AppendAttributes(line_, e.Attributes());
      line_ += ' ';
      line_.append(number, PutDecimal(number, e.FirstCluster()));
      line_ += ' ';
    } else {
      char stamp[17];
      const DosStamp s = e.Write();
      line_.append(stamp, PutDateText(stamp, s.Date, s.Time, separators_.Date, separators_.Time));
      const std::string size = mark ? std::string(mark) : FormatSize(e.Size());
      line_.append(2 + (size.size() < 10 ? 10 - size.size() : 0), ' ');
      line_ += size;
      line_ += "  ";
    }
    if (deleted) line_ += '*';
    line_ += path_;
    line_.append(name_, nameSize);
    line_ += platform::kLineEnd;
    con_.Write(line_);
    if (visit == VisitKind::Enter) {
      parts_.push_back({static_cast<uint32_t>(nameSize + 1), deleted});
      path_.append(name_, nameSize);
      path_ += separator_;
      deletedLevels_ += deleted;
    }
  }

  void Leave() {
    path_.resize(path_.size() - parts_.back().Bytes);
    deletedLevels_ -= parts_.back().Deleted;
    parts_.pop_back();
  }

 private:
  // The entry's name as shown into name_; returns its length.
  size_t PutName(const DirEntry& e) {
    const size_t n = PutEntryName(name_, e, options_.LongNames, page_);
    return mask_ ? Console::MaskUtf8Controls(name_, n) : n;
  }

  struct Part {
    uint32_t Bytes;  // added to the path
    bool Deleted;    // a deleted directory, or one inside it
  };

  const ListingOptions options_;
  const CodePage page_;
  const char separator_;
  const platform::Separators& separators_;
  Console& con_;
  const bool mask_;
  std::string path_;
  std::string line_;
  std::vector<Part> parts_;
  size_t deletedLevels_ = 0;  // open levels that are deleted
  char name_[kNameRoom];
};

template <bool kWithDeleted>
void Walk(const TVolumeInfo& vi, uint32_t firstCluster, const ListingOptions& options) {
  DetailedLines<kWithDeleted> lines(options);
  WalkDirectory(vi, firstCluster, lines);
}

}  // namespace

void ListDirectoryDetailed(TVolumeInfo vi, uint32_t firstCluster, const ListingOptions& options) {
  platform::SetStdoutUtf8();
  if (options.Deleted) {
    Walk<true>(vi, firstCluster, options);
  } else {
    Walk<false>(vi, firstCluster, options);
  }
}

}  // namespace fatscope
