// Fuzz target: the inspection steps, the walk of the tree and every mode
// of the program, on one input: a header of kHeaderBytes that picks the
// runs and their values, then the image.
//
// The image is first inspected four times by the decoders alone: as a
// volume, as a whole disk (master boot record first), as a whole disk with
// the partition that the header numbers, and as a volume under the
// consistency check. The records go to a sink and the entries to a
// consumer that reads every field.
//
// Then the program itself runs on the image, saved in a scratch folder of
// this process, once for each command line of kRuns (the header's first
// byte picks one, or every one: the seeds' choice, so that the replay runs
// every writer on every seed), as a volume and again with -MBR: the
// report and its listings, --json and --body, --check, --map on the
// console and into an SVG file, --cat, --extract, --info of a path the
// tree holds, --cluster, --sector, --badmap with a mapfile made from the
// header, -p N and --partitions. Every file a run writes lies in the
// scratch folder, emptied after each run; the console discards what it is
// given. Whatever the program reports is an ordinary result; a crash, a
// sanitizer's report or an exception that leaves Main is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/hints.h"
#include "console/umain.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/locale.h"
#include "rtl/streams.h"
#include "volume/disk/bad_map.h"
#include "volume/exfat/exfat_walk.h"
#include "volume/fat/directory_walk.h"
#include "volume/model/analyst_entry.h"
#include "volume/model/volume_steps.h"
#include "volume/questions/consistency.h"

namespace {

// Reads what a report would print of each record.
class TouchingSink final : public fatscope::InspectionSink {
 public:
  void MbrSector(const uint8_t* s) override { sum += s[0] + s[511]; }
  void MbrTable(const fatscope::MbrRecord& m) override { sum += m.Table[3].FirstSector; }
  void LogicalPartitions(const fatscope::LogicalChain& c) override {
    sum += c.Entries.size() + (c.FirstFailure() ? c.FirstFailure()->Failure.size() : 0);
  }
  void GptHeaderSector(const uint8_t* s) override { sum += s[0]; }
  void GptPartitions(const fatscope::GptTable& g) override {
    for (const fatscope::GptEntry& e : g.Used) sum += e.Name.size() + e.LastLba;
  }
  void BootSector(const fatscope::BootSectorRecord& b) override {
    sum += b.SystemId.size() + b.VolumeLabel.size() + b.ClusterCount + b.DataSector;
  }
  void Census(const fatscope::FatCensus& c) override { sum += c.Free + c.Bad; }
  uint64_t sum = 0;
};

// Shows every entry, with its long-name slots, and reads every field.
struct TouchingConsumer {
  static constexpr bool kEntersDeleted = true;
  static constexpr bool kWantsSlots = true;
  bool Shows(const fatscope::DirEntry&) const { return true; }
  void Visit(const fatscope::DirEntry& e, fatscope::VisitKind kind) {
    char name[fatscope::kShortNameBufferBytes];
    sum += e.PutName(name) + static_cast<int>(kind) + e.Size() + e.Write().Date +
           e.Creation().Time + e.AccessDate() + e.Checksum() + e.Location().SourceOffset;
    const fatscope::LongNameSlots& slots = e.Slots();
    for (size_t i = 0; i < slots.Count; ++i)
      sum += slots.Slots[i].Unit(12) + slots.Slots[i].Order();
  }
  void Leave() { ++sum; }
  uint64_t sum = 0;
};

uint64_t InspectOnce(const uint8_t* data, size_t size, bool hasMBR,
                     const fatscope::PartitionChoice& partition = {}, bool check = false) {
  fatscope::MemorySource source(data, size);
  fatscope::InspectionProgress progress;
  TouchingSink sink;
  TouchingConsumer consumer;
  try {
    fatscope::InspectVolume(
        source, hasMBR, partition, sink, progress,
        [&consumer, check](const fatscope::TVolumeInfo& vi, const fatscope::VolumeFound& found) {
          fatscope::TVolumeInfo volume = vi;
          if (check)
            consumer.sum += fatscope::CheckConsistency(volume, found.Boot, found.PartitionBytes)
                                .Findings.size();
          else
            fatscope::WalkDirectory(vi, fatscope::RootDirectory(vi), consumer);
        },
        !check, /*allWidths=*/!hasMBR || partition.Given || check);
    progress.Step = fatscope::InspectionStep::Done;
  } catch (const fatscope::Exception&) {
  }
  // What the tool then looks at for its hints, after a failure or not.
  sink.sum +=
      fatscope::MistakeHints(source, hasMBR || partition.Given, progress, partition.Given, hasMBR)
          .size();
  return sink.sum + consumer.sum;
}

// The header: the first kHeaderBytes of an input (a shorter input is read
// as if padded with zeros).
constexpr size_t kHeaderBytes = 12;
struct Header {
  uint8_t Runs = 0;       // below kEveryRun: the one run (modulo kRuns.size()); else every run
  uint8_t Flags = 0;      // kAsTerminal, kCodePage850, kSectorList
  uint8_t Partition = 0;  // -p N, and the decoders' partition
  uint8_t Entry = 0;      // the path (of those the tree holds) that --cat, --info, --only name
  uint32_t Cluster = 0;   // --cluster A-B: A, and B = A + Span (0xFF: the last cluster)
  uint8_t Span = 0;
  uint32_t Sector = 0;  // 24 bits: --sector, and the mapfile's first damaged sector
};
constexpr uint8_t kEveryRun = 0x80;
constexpr uint8_t kAsTerminal = 1;   // the writers format as for a terminal
constexpr uint8_t kCodePage850 = 2;  // every run with --codepage 850
constexpr uint8_t kSectorList = 4;   // the mapfile as a list of sectors, not ddrescue's

Header ReadHeader(const uint8_t* data, size_t size) {
  uint8_t h[kHeaderBytes] = {};
  for (size_t i = 0; i < kHeaderBytes && i < size; ++i) h[i] = data[i];
  Header r;
  r.Runs = h[0];
  r.Flags = h[1];
  r.Partition = h[2];
  r.Entry = h[3];
  r.Cluster = h[4] | uint32_t{h[5]} << 8 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 24;
  r.Span = h[8];
  r.Sector = h[9] | uint32_t{h[10]} << 8 | uint32_t{h[11]} << 16;
  return r;
}

// The command lines the program runs, each as given and again with -MBR.
// Names in braces stand for the run's values: the image, a path of its
// tree and a deleted one, the SVG file, the extract folder, the mapfile,
// the partition number, the cluster range and the sector.
const std::vector<std::vector<std::string>> kRuns = {
    {"{src}"},
    {"-L", "{src}"},
    {"-l", "-L", "-D", "{src}"},
    {"-D", "{src}"},
    {"--list-only", "{src}"},
    {"--list-only", "-l", "-D", "{src}"},
    {"--json", "{src}"},
    {"--json", "-L", "-D", "--runs", "{src}"},
    {"--json", "-L", "--list-only", "{src}"},
    {"--json", "--list-only", "-D", "{src}"},
    {"--body", "-L", "-D", "{src}"},
    {"--body", "-D", "{src}"},
    {"--body", "{src}"},
    {"--check", "{src}"},
    {"--check", "--json", "{src}"},
    {"--map", "{src}"},
    {"--map", "--json", "{src}"},
    {"--map={svg}", "{src}"},
    {"--cat", "{path}", "{src}"},
    {"--cat", "{gone}", "-D", "{src}"},
    {"--extract", "{dir}", "{src}"},
    {"--extract", "{dir}", "-D", "--json", "--only", "{path}", "--only", "{gone}", "{src}"},
    {"--info", "{path}", "{src}"},
    {"--info", "{path}", "--json", "{src}"},
    {"--info", "{gone}", "-D", "{src}"},
    {"--info", "/", "{src}"},
    {"--cluster", "{cl}", "-D", "{src}"},
    {"--cluster", "{cl}", "--cluster", "2", "--json", "{src}"},
    {"--sector", "{sec}", "--sector", "0", "--sector", "18446744073709551615", "{src}"},
    {"--sector", "{sec}", "--json", "-D", "{src}"},
    {"--badmap", "{map}", "-D", "{src}"},
    {"--badmap", "{map}", "--json", "{src}"},
    {"-p", "{p}", "{src}"},
    {"-p", "{p}", "-l", "-L", "{src}"},
    {"-p", "{p}", "--check", "--json", "{src}"},
    {"-p", "{p}", "--map", "{src}"},
    {"--partitions", "{src}"},
    {"--partitions", "--json", "{src}"},
};

// The paths of the tree's entries in walk order, the live and the deleted
// apart (an entry in a deleted directory is deleted): what --cat, --info
// and --only name.
class PathCollector {
 public:
  static constexpr bool kWantsSlots = true;
  static constexpr bool kEntersDeleted = true;
  static constexpr size_t kMostPaths = 64;

  template <class Entry>
  bool Shows(const Entry& e) const {
    return !e.IsDot() && !e.IsVolumeLabel() && Live.size() + Deleted.size() < kMostPaths;
  }
  template <class Entry>
  void Visit(const Entry& e, fatscope::VisitKind visit) {
    entry_.Decode(e, visit, deletedLevels_ > 0, true, fatscope::CodePage::k437);
    std::string path = prefix_ + "/" + std::string(entry_.Name());
    if (visit == fatscope::VisitKind::Enter) {
      levels_.push_back({prefix_.size(), entry_.Deleted()});
      deletedLevels_ += entry_.Deleted();
      prefix_ = path;
    }
    (entry_.Deleted() ? Deleted : Live).push_back(std::move(path));
  }
  void Leave() {
    prefix_.resize(levels_.back().first);
    deletedLevels_ -= levels_.back().second;
    levels_.pop_back();
  }

  std::vector<std::string> Live, Deleted;

 private:
  fatscope::AnalystEntry entry_;
  std::string prefix_;
  std::vector<std::pair<size_t, bool>> levels_;  // each open level: its prefix's length, deleted
  size_t deletedLevels_ = 0;
};

// The paths of the volume the image holds (or, failing that, of the first
// partition of the disk it is).
PathCollector TreePaths(const uint8_t* data, size_t size) {
  PathCollector paths;
  for (const bool hasMBR : {false, true}) {
    fatscope::MemorySource source(data, size);
    fatscope::InspectionSink silent;
    fatscope::InspectionProgress progress;
    try {
      fatscope::InspectVolume(
          source, hasMBR, {}, silent, progress,
          [&paths](const fatscope::TVolumeInfo& vi, const fatscope::VolumeFound&) {
            fatscope::WalkVolume(vi, fatscope::RootDirectory(vi), paths);
          },
          false, true);
      break;
    } catch (const fatscope::Exception&) {
    }
  }
  return paths;
}

// This process's scratch folder, made at start in the system's temporary
// folder and removed at exit: the image, the mapfile, the SVG file and the
// extract folder of each run.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100 && dir_.empty(); ++i) {
      std::filesystem::path candidate =
          temp / ("fatscope-fuzz-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) dir_ = candidate;
    }
    if (dir_.empty()) throw std::runtime_error("no scratch folder in " + temp.string());
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // What the last run wrote, apart from the image and the mapfile.
  void Empty() const {
    std::filesystem::remove_all(dir_ / "out");
    std::filesystem::remove(dir_ / "map.svg");
  }
  static void Save(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }

 private:
  std::filesystem::path dir_;
};

Scratch* scratch = nullptr;

// The mapfile: the sectors from the header's on, Span + 1 of them, damaged.
std::string BadMapText(const Header& h) {
  const uint64_t first = h.Sector, count = uint64_t{h.Span} + 1;
  if (h.Flags & kSectorList)
    return "# sectors\n" + std::to_string(first) + "\n" + std::to_string(first + count - 1) + "\n";
  const auto hex = [](uint64_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(n));
    return std::string(text);
  };
  return "# Mapfile\n0x00000000 ? 1\n0x00000000 " + hex(first * 512) + " +\n" + hex(first * 512) +
         " " + hex(count * 512) + " -\n" + hex((first + count) * 512) + " 0x00000200 /\n";
}

// The program on the image, once for each run the header picks, as a
// volume and with -MBR.
void RunProgram(const Header& h, const uint8_t* image, size_t size) {
  const PathCollector tree = TreePaths(image, size);
  const auto pick = [&h](const std::vector<std::string>& paths) {
    return paths.empty() ? std::string("/NONE") : paths[h.Entry % paths.size()];
  };
  const uint32_t last = h.Span == 0xFF                    ? UINT32_MAX
                        : h.Cluster > UINT32_MAX - h.Span ? UINT32_MAX
                                                          : h.Cluster + h.Span;
  const std::string source = scratch->Path("source.img");
  const std::string mapfile = scratch->Path("bad.map");
  Scratch::Save(source, image, size);
  const std::string mapText = BadMapText(h);
  Scratch::Save(mapfile, reinterpret_cast<const uint8_t*>(mapText.data()), mapText.size());
  const std::pair<std::string_view, std::string> values[] = {
      {"{src}", source},
      {"{path}", pick(tree.Live)},
      {"{gone}", pick(tree.Deleted)},
      {"--map={svg}", "--map=" + scratch->Path("map.svg")},
      {"{dir}", scratch->Path("out")},
      {"{map}", mapfile},
      {"{p}", std::to_string(h.Partition)},
      {"{cl}", std::to_string(h.Cluster) + "-" + std::to_string(last)},
      {"{sec}", std::to_string(h.Sector)},
  };
  fatscope::Con().FormatAsTerminal(h.Flags & kAsTerminal);
  const bool every = h.Runs >= kEveryRun;
  const size_t first = every ? 0 : h.Runs % kRuns.size();
  const size_t end = every ? kRuns.size() : first + 1;
  for (size_t r = first; r < end; ++r) {
    for (const bool hasMBR : {false, true}) {
      std::vector<std::string> args;
      if (hasMBR) args.push_back("-MBR");
      if (h.Flags & kCodePage850) args.insert(args.end(), {"--codepage", "850"});
      for (const std::string& a : kRuns[r]) {
        std::string arg = a;
        for (const auto& [name, value] : values)
          if (a == name) arg = value;
        args.push_back(std::move(arg));
      }
      fatscope::Main(args, [] { return std::vector<fatscope::platform::DeviceCandidate>(); });
      fatscope::Con().Flush();
      scratch->Empty();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fatscope::Con().DiscardOutput();
  fatscope::LocaleSeparators();
  static Scratch folder;
  scratch = &folder;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Header h = ReadHeader(data, size);
  const size_t skip = size < kHeaderBytes ? size : kHeaderBytes;
  const uint8_t* image = data + skip;
  size -= skip;
  volatile uint64_t sum = InspectOnce(image, size, false);
  sum = sum + InspectOnce(image, size, true);
  sum = sum + InspectOnce(image, size, true, {true, h.Partition});
  sum = sum + InspectOnce(image, size, false, {}, true);
  // The image read as a rescue mapfile.
  try {
    fatscope::ParseBadMap(std::string_view(reinterpret_cast<const char*>(image), size), "fuzz",
                          512);
  } catch (const fatscope::Exception&) {
  }
  RunProgram(h, image, size);
  return 0;
}
