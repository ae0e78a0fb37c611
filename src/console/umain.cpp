#include "console/umain.h"

#include <memory>
#include <new>
#include <optional>

#include "console/arguments.h"
#include "console/check_report.h"
#include "console/directory_listing.h"
#include "console/text_report.h"
#include "console/usage.h"
#include "rtl/console.h"
#include "rtl/conversion.h"
#include "rtl/exceptions.h"
#include "rtl/file_source.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "rtl/text_list.h"
#include "volume/boot_sector.h"
#include "volume/consistency.h"
#include "volume/fat_census.h"
#include "volume/mbr.h"
#include "volume/volume_info.h"

namespace fatscope {

namespace {

constexpr int kWholeDiskTag = 1;
// Answers longer than this are rejected unread, so that a line without end
// on standard input can't exhaust memory; no answer a person types is near.
constexpr size_t kLongestAnswer = 1 << 16;

struct OpenedSource {
  std::unique_ptr<FileSource> File;
  bool HasMBR = false;
};

// The partition number of the command line, checked before the source is
// opened: a number that is not one ends in the error report unread.
PartitionChoice PartitionAskedFor(const CommandLine& line) {
  PartitionChoice choice;
  if (line.Partition) {
    choice.Given = true;
    choice.Number = PartitionNumber(*line.Partition);
  }
  return choice;
}

// The device menu. Returns nothing when the run is to end at once (answer
// 0, or the end of input before an answer was accepted).
std::optional<OpenedSource> ChooseFromMenu(const CandidateSource& candidates) {
  Console& con = Con();
  TextList menu;
  menu.Add("", 0);
  con.WriteLine("[0] Salir");
  for (const platform::DeviceCandidate& c : candidates()) {
    if (!platform::ProbeDevice(c.Name)) continue;
    menu.Add(c.Name, c.Tag);
    con.WriteLine("[" + UIntToStr(static_cast<unsigned>(menu.Count() - 1)) + "] " + c.Name);
    con.Flush();  // the menu grows on screen as probes succeed
  }
  // A failure from here on must not show what the last probe left.
  platform::SetLastErrorCode(0);

  int32_t answer = -1;
  std::string line;
  while (answer < 0) {
    con.Write("Escoge: ");
    if (!con.ReadLine(line, kLongestAnswer + 1)) {
      con.WriteLine();
      return std::nullopt;
    }
    answer = line.size() > kLongestAnswer ? -1 : AnswerToInt(line);
  }
  con.WriteLine();
  if (answer == 0) return std::nullopt;

  OpenedSource opened;
  opened.File = std::make_unique<FileSource>(menu.Text(answer));
  opened.HasMBR = menu.Tag(answer) == kWholeDiskTag;
  return opened;
}

}  // namespace

bool Inspect(Source& source, bool hasMBR, InspectionProgress* progress,
             const PartitionChoice& partition, bool check) {
  InspectionProgress ignored;
  InspectionProgress& at = progress ? *progress : ignored;
  SourceStream stream(source);
  TextReport report;
  // The check replaces every section, the MBR's and the partition lists
  // included: its steps hand their records to a sink that prints nothing.
  InspectionSink silent;
  InspectionSink& sink = check ? silent : static_cast<InspectionSink&>(report);
  TVolumeInfo vi{};
  vi.Stream = &stream;
  uint64_t partitionBytes = 0;
  if (hasMBR || partition.Given) {
    at.Step = InspectionStep::MasterBootRecord;
    partitionBytes = ChosenPartitionBytes(ReadMBR(vi, sink, partition));
    stream.Seek(VolumeOffset(vi));
  }
  at.Step = InspectionStep::BootSector;
  at.BootSectorOffset = stream.Position();
  const BootSectorRecord boot = ReadBootSector(vi, sink);
  at.Step = InspectionStep::Census;
  CheckFatWithinSource(vi);
  Block fat = AllocLargeBlock(FatBytes(vi));  // released before the stream
  vi.FAT = FatTable(fat.get(), vi.ClusterCount);
  if (check) {
    const ConsistencyRecord record = CheckConsistency(vi, boot, partitionBytes);
    WriteConsistency(record);
    return !record.Clean();
  }
  CountClusters(vi, report);
  at.Step = InspectionStep::Listing;
  ListDirectory(vi, vi.RootCluster, "\\");
  return false;
}

int Main(const std::vector<std::string>& args, const CandidateSource& candidates) {
  Console& con = Con();
  const CommandLine line = ParseCommandLine(args);
  if (!line.Error.empty()) {
    ErrorNotice(line.Error);
    WriteStderrLine("Try 'fatscope --help'.");
    return kExitUsage;
  }
  if (line.Help) {
    con.Write(UsageText());
    return kExitOk;
  }
  if (line.Version) {
    con.WriteLine(VersionText());
    return kExitOk;
  }

  std::optional<std::string> failure;
  bool findings = false;
  std::vector<std::string> hints;
  try {
    const PartitionChoice partition = PartitionAskedFor(line);
    OpenedSource opened;
    if (line.Source) {
      opened.HasMBR = line.HasMBR;
      opened.File = std::make_unique<FileSource>(*line.Source);
    } else {
      std::optional<OpenedSource> chosen = ChooseFromMenu(candidates);
      if (!chosen) return kExitOk;
      opened = std::move(*chosen);
    }
    // The open succeeded: a later failed check must not show what the open
    // (or the start-up before it) left in the error code.
    platform::SetLastErrorCode(0);
    InspectionProgress progress;
    try {
      findings = Inspect(*opened.File, opened.HasMBR, &progress, partition, line.Check);
    } catch (const Exception&) {
      hints =
          MistakeHints(*opened.File, opened.HasMBR || partition.Given, progress, partition.Given);
      throw;
    }
  } catch (const Exception& e) {
    // The report's second line shows the code the failure left, which
    // the throw itself may have changed.
    platform::SetLastErrorCode(e.LastError());
    WriteErrorReport(e.Message(), args);
    failure = e.Message();
  } catch (const std::bad_alloc&) {
    const EOutOfMemory e;
    WriteErrorReport(e.Message(), args);
    failure = e.Message();
  }
  // The prompt waits only for a person: a pipe or a file gets the same
  // closing lines but no wait.
  const bool terminal = con.IsTerminal();
  if (failure) {
    con.Flush();  // the report first, where both streams share a screen
    if (!terminal) ErrorNotice(*failure);
    for (const std::string& hint : hints) ErrorNotice("hint: " + hint);
  }
  con.WriteLine();
  con.WriteLine("Pulsa [ENTER] para cerrar el programa ...");
  if (terminal) {
    std::string ignored;
    con.ReadLine(ignored, 0);
  }
  if (failure) return kExitErrorReport;
  return findings ? kExitFindings : kExitOk;
}

}  // namespace fatscope
