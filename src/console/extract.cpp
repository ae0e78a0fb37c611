#include "console/extract.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "console/directory_listing.h"
#include "console/file_out.h"
#include "console/host_names.h"
#include "console/json_text.h"
#include "console/umain.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/sha256.h"
#include "volume/analyst_entry.h"
#include "volume/dos_stamp.h"
#include "volume/exfat_file.h"
#include "volume/exfat_walk.h"
#include "volume/file_clusters.h"
#include "volume/path_lookup.h"

namespace fatscope {

namespace {

using platform::HostDir;
using platform::Made;

// A write on the host failed: the run stops.
class EHostWriteError : public Exception {
 public:
  explicit EHostWriteError(const std::string& what)
      : Exception(what + ": " + platform::SystemErrorText(platform::LastErrorCode())) {}
};

// What the run did, for the summary.
struct Tally {
  uint64_t Files = 0;
  uint64_t Bytes = 0;
  uint64_t Grades[6] = {};  // by Recovery
  uint64_t NotWritten = 0;
  uint64_t Short = 0;
};

// The progress line on a terminal: files and bytes done of the total and
// the rate, redrawn at most ten times a second, erased at the end.
class Progress {
 public:
  // The first call draws at once, so a short run shows its line too.
  explicit Progress(const Tally* total)
      : total_(total), start_(Clock::now()), last_(start_ - kInterval) {}
  ~Progress() { Erase(); }
  void Show(const Tally& done, uint64_t extraBytes) {
    if (!total_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < kInterval) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const uint64_t bytes = done.Bytes + extraBytes;
    char rate[24];
    const double perSecond = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    const size_t n = PutSizeText(rate, static_cast<uint64_t>(perSecond), '.');
    std::string line = "\r" + UIntToStr(done.Files) + " of " + UIntToStr(total_->Files) +
                       " files, " + FormatSize(static_cast<int64_t>(bytes)) + " of " +
                       FormatSize(static_cast<int64_t>(total_->Bytes)) + ", " +
                       std::string(rate, n) + "/s";
    width_ = std::max(width_, line.size());
    line.resize(width_, ' ');
    platform::WriteStderr(line.data(), line.size());
    shown_ = true;
  }
  void Erase() {
    if (!shown_) return;
    std::string blank = "\r" + std::string(width_, ' ') + "\r";
    platform::WriteStderr(blank.data(), blank.size());
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{100};
  const Tally* total_;  // null: no line (standard error is not a terminal)
  Clock::time_point start_, last_;
  size_t width_ = 0;
  bool shown_ = false;
};

// One directory of the volume as the host holds it, in one of the two
// trees (live, deleted): made when something is first written in it.
struct HostPlace {
  HostDir Dir;
  std::string Path;  // as the manifest shows it
  NameSet Names;
  bool Tried = false;
  bool Created = false;
};

// One open directory of the volume.
struct Level {
  std::string Name;        // as the analyst's listing shows it
  std::string VolumePath;  // of its entries: ends in the separator
  bool Deleted = false;
  bool Selected = false;
  std::vector<bool> Alive;  // --only paths that may still lead below
  DosStamp Write;
  HostPlace Host[2];  // [deleted]
};

constexpr char kSep = platform::kPathSeparator;

template <bool kWithDeleted>
class Extractor {
 public:
  static constexpr bool kWantsSlots = true;
  static constexpr bool kEntersDeleted = kWithDeleted;

  // With no `progress`, only counts what it would write into `tally`.
  Extractor(const TVolumeInfo& vi, const ExtractOptions& options, HostDir root, Tally& tally,
            Progress* progress)
      : vi_(vi),
        options_(options),
        page_(options.Listing.Page.value_or(CodePage::k437)),
        tally_(tally),
        con_(Con()),
        progress_(progress) {
    for (const std::string& only : options.Only) only_.push_back(PathNames(only));
    Level& top = levels_.emplace_back();
    top.VolumePath = std::string(1, kSep);
    top.Selected = only_.empty();
    top.Alive.assign(only_.size(), true);
    // Without -D the tree goes straight into DIR; with it, live and
    // deleted files each get a tree of their own, so neither overwrites
    // the other.
    top.Host[0].Path = options.Dir;
    if (kWithDeleted) {
      root_ = std::move(root);
      for (int tree = 0; tree < 2; ++tree)
        top.Host[tree].Path = options.Dir + kSep + (tree ? "deleted" : "live");
    } else {
      top.Host[0].Dir = std::move(root);
      top.Host[0].Tried = true;
    }
  }

  template <class Entry>
  bool Shows(const Entry& e) {
    if (e.IsDot() || e.IsVolumeLabel()) return false;
    if (!kWithDeleted && e.IsDeleted()) return false;
    const Level& l = levels_.back();
    entry_.Decode(e, VisitKind::File, l.Deleted, true, page_, true);
    if (l.Selected) return (selected_ = true);
    // On the way to an --only path, or at its end.
    const size_t depth = levels_.size() - 1;
    selected_ = false;
    alive_.assign(only_.size(), false);
    bool any = false;
    for (size_t i = 0; i < only_.size(); ++i) {
      if (!l.Alive[i] || depth >= only_[i].size()) continue;
      const std::string& want = only_[i][depth];
      if (!SameName(entry_.Name(), want) && !SameName(entry_.ShortName(), want)) continue;
      any = true;
      if (depth + 1 == only_[i].size()) selected_ = true;
      alive_[i] = true;
    }
    return any;
  }

  template <class Entry>
  void Visit(const Entry& e, VisitKind visit) {
    const bool deleted = e.IsDeleted() || levels_.back().Deleted;
    if (visit == VisitKind::File) {
      if (selected_) File(e, deleted);
      return;
    }
    if (visit != VisitKind::Enter) return;  // no directory of its own to write
    Level& parent = levels_.back();
    Level l;
    l.Name = std::string(entry_.Name());
    l.VolumePath = parent.VolumePath + l.Name + kSep;
    l.Deleted = deleted;
    l.Selected = selected_;
    if (!selected_) l.Alive = alive_;
    l.Write = e.Write();
    levels_.push_back(std::move(l));
    if (selected_ && progress_) Place(levels_.size() - 1, deleted);  // an empty folder too
  }

  void Leave() {
    Level& l = levels_.back();
    // A directory's stamp once its contents are written.
    for (HostPlace& h : l.Host)
      if (h.Created && h.Dir.IsOpen()) SetStamp(h.Dir, l.Write);
    levels_.pop_back();
  }

 private:
  // The host directory of level `i` in tree `deleted`, made (with those
  // above it) when first asked for; null when it could not be.
  HostDir* Place(size_t i, bool deleted) {
    HostPlace& h = levels_[i].Host[deleted];
    if (h.Tried) return h.Dir.IsOpen() ? &h.Dir : nullptr;
    h.Tried = true;
    Made made = Made::Failed;
    if (i == 0) {
      // The tree's own folder under DIR.
      h.Dir = root_.Child(deleted ? "deleted" : "live", made);
    } else {
      HostDir* parent = Place(i - 1, deleted);
      if (!parent) return nullptr;
      HostPlace& up = levels_[i - 1].Host[deleted];
      const std::string name = up.Names.Take(HostName(levels_[i].Name));
      h.Path = up.Path + kSep + name;
      h.Dir = parent->Child(name, made);
    }
    h.Created = made == Made::Created;
    if (made == Made::Failed) {
      NotWritten(levels_[i].VolumePath, "folder " + h.Path + " could not be made: " +
                                            platform::SystemErrorText(platform::LastErrorCode()));
      return nullptr;
    }
    return &h.Dir;
  }

  // A file's clusters as its format finds them, and the writing of its bytes.
  void File(const DirEntry& e, bool deleted) {
    FileClusters clusters(vi_, {e.FirstCluster(), e.Size(), deleted});
    WriteFile(clusters, e.Write(), deleted,
              [&](auto&& write) { ReadFileBytes(vi_, clusters, write); });
  }
  void File(const ExFatEntry& e, bool deleted) {
    const ExFatFile file(vi_,
                         {e.FirstCluster(), e.Size(), e.ValidLength(), e.NoFatChain(), deleted});
    WriteFile(file, e.Write(), deleted, [&](auto&& write) { file.Read(write); });
  }

  template <class Clusters, class ReadAll>
  void WriteFile(const Clusters& clusters, DosStamp write, bool deleted, ReadAll&& readAll) {
    const std::string volumePath = levels_.back().VolumePath + std::string(entry_.Name());
    if (!progress_) {
      if (clusters.Grade() == Recovery::Overwritten) return;
      ++tally_.Files;
      tally_.Bytes += clusters.Bytes();
      return;
    }
    if (deleted) ++tally_.Grades[static_cast<size_t>(clusters.Grade())];
    if (clusters.Grade() == Recovery::Overwritten) return;  // nothing to write
    HostDir* dir = Place(levels_.size() - 1, deleted);
    if (!dir) {
      NotWritten(volumePath, "its folder could not be made");
      return;
    }
    HostPlace& place = levels_.back().Host[deleted];
    const std::string name = place.Names.Take(HostName(entry_.Name()));
    const std::string hostPath = place.Path + kSep + name;
    Made made = Made::Failed;
    platform::HostFile out = dir->NewFile(name, made);
    if (made == Made::Existed) {
      NotWritten(volumePath, hostPath + " exists and is not overwritten");
      return;
    }
    if (made == Made::Failed) {
      NotWritten(volumePath, hostPath + " could not be made: " +
                                 platform::SystemErrorText(platform::LastErrorCode()));
      return;
    }
    Sha256 sha;
    uint64_t done = 0;
    readAll([&](const uint8_t* data, size_t n) {
      sha.Update(data, n);
      if (!out.Write(data, n)) throw EHostWriteError("write error on " + hostPath);
      done += n;
      progress_->Show(tally_, done);
    });
    if (IsValidDosStamp(write.Date, write.Time))
      out.SetModified(DosStampSeconds(write.Date, write.Time));
    if (!out.Close()) throw EHostWriteError("write error on " + hostPath);
    ++tally_.Files;
    tally_.Bytes += clusters.Bytes();
    Manifest(volumePath, hostPath, clusters, write, sha.HexDigest(), deleted);
    progress_->Show(tally_, 0);
    if (clusters.Missing()) {
      ++tally_.Short;
      progress_->Erase();
      ErrorNotice("short: " + volumePath + ": " + UIntToStr(clusters.Bytes()) + " of " +
                  UIntToStr(clusters.Size()) + " bytes written");
    }
  }

  void SetStamp(HostDir& dir, DosStamp s) {
    if (IsValidDosStamp(s.Date, s.Time)) dir.SetModified(DosStampSeconds(s.Date, s.Time));
  }

  void NotWritten(const std::string& volumePath, const std::string& why) {
    ++tally_.NotWritten;
    progress_->Erase();
    ErrorNotice("not written: " + volumePath + ": " + why);
  }

  template <class Clusters>
  void Manifest(const std::string& volumePath, const std::string& hostPath,
                const Clusters& clusters, DosStamp write, const std::string& digest, bool deleted) {
    char stamp[kStampBytes];
    PutStoredStamp(stamp, write);
    const std::string_view stampText(stamp, kStampBytes - 1);
    const std::string grade = GradeText(clusters);
    std::string line;
    if (options_.Json) {
      line = "{\"type\":\"file\",\"path\":";
      AppendJsonString(line, volumePath);
      line += ",\"host\":";
      AppendJsonString(line, hostPath);
      line += ",\"size\":" + UIntToStr(clusters.Bytes());
      line += ",\"write\":\"";
      line.append(stampText);
      line += "\",\"sha256\":\"" + digest + "\",\"state\":\"";
      line += deleted ? "deleted" : "live";
      line += "\",\"grade\":";
      if (grade.empty()) {
        line += "null";
      } else {
        AppendJsonString(line, grade);
      }
      line += "}";
    } else {
      // Tabs between the fields; a name's control bytes (tabs among them)
      // shown as "?", so every line has its seven fields.
      std::string shown = volumePath;
      shown.resize(Console::MaskUtf8Controls(shown.data(), shown.size()));
      line = shown + '\t' + hostPath + '\t' + UIntToStr(clusters.Bytes()) + '\t';
      line.append(stampText);
      line += '\t' + digest + '\t' + (deleted ? "deleted" : "live") + '\t' +
              (grade.empty() ? "-" : grade);
    }
    con_.WriteLine(line);
  }

  const TVolumeInfo& vi_;
  const ExtractOptions& options_;
  const CodePage page_;
  Tally& tally_;
  Console& con_;
  Progress* progress_;
  HostDir root_;  // DIR, with -D
  std::vector<std::vector<std::string>> only_;
  std::deque<Level> levels_;
  AnalystEntry entry_;
  bool selected_ = false;    // of the entry Shows last passed
  std::vector<bool> alive_;  // its --only paths, when not selected
};

void WriteSummary(const Tally& t, bool withDeleted) {
  ErrorNotice("extracted " + UIntToStr(t.Files) + " files, " + UIntToStr(t.Bytes) + " bytes");
  if (withDeleted) {
    const auto n = [&](Recovery r) { return UIntToStr(t.Grades[static_cast<size_t>(r)]); };
    ErrorNotice("deleted files: " + n(Recovery::Contiguous) + " contiguous, " +
                n(Recovery::Skipped) + " skipped, " + n(Recovery::Overwritten) + " overwritten, " +
                n(Recovery::Empty) + " empty, " + n(Recovery::NoClusters) + " no clusters");
  }
  if (t.NotWritten || t.Short)
    ErrorNotice(UIntToStr(t.NotWritten) + " not written, " + UIntToStr(t.Short) +
                " short (each named above)");
}

template <bool kWithDeleted>
void Extract(const TVolumeInfo& vi, const ExtractOptions& options, HostDir root, Tally& tally) {
  // On a terminal, a first walk counts what the run will write, for the
  // progress line's totals; it reads directories and the FAT, no file.
  Tally total;
  const bool terminal = platform::StderrIsTerminal();
  if (terminal) {
    Extractor<kWithDeleted> counter(vi, options, HostDir(), total, nullptr);
    WalkVolume(vi, RootDirectory(vi), counter);
  }
  Progress progress(terminal ? &total : nullptr);
  Extractor<kWithDeleted> extractor(vi, options, std::move(root), tally, &progress);
  WalkVolume(vi, RootDirectory(vi), extractor);
}

}  // namespace

int ExtractTree(const TVolumeInfo& vi, const ExtractOptions& options) {
  Made made = Made::Failed;
  HostDir root = HostDir::OpenRoot(options.Dir, made);
  if (made == Made::Failed) throw EHostWriteError("cannot make or open the folder " + options.Dir);
  platform::SetStdoutUtf8();  // the manifest is UTF-8, as the listings are
  Tally tally;
  try {
    if (options.Listing.Deleted) {
      Extract<true>(vi, options, std::move(root), tally);
    } else {
      Extract<false>(vi, options, std::move(root), tally);
    }
  } catch (const Exception&) {
    Con().Flush();  // the manifest of what was written
    WriteSummary(tally, options.Listing.Deleted);
    throw;
  }
  Con().Flush();
  WriteSummary(tally, options.Listing.Deleted);
  return tally.NotWritten || tally.Short ? kExitFindings : kExitOk;
}

}  // namespace fatscope
