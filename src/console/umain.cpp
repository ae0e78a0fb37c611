#include "console/umain.h"

#include <memory>
#include <new>
#include <optional>

#include "console/arguments.h"
#include "console/body_file.h"
#include "console/check_report.h"
#include "console/detailed_listing.h"
#include "console/directory_listing.h"
#include "console/extract.h"
#include "console/file_out.h"
#include "console/json_report.h"
#include "console/map_run.h"
#include "console/partition_table.h"
#include "console/text_report.h"
#include "console/usage.h"
#include "console/where_report.h"
#include "rtl/console.h"
#include "rtl/conversion.h"
#include "rtl/exceptions.h"
#include "rtl/file_source.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "rtl/text_list.h"
#include "volume/disk/mbr.h"
#include "volume/exfat/exfat_check.h"
#include "volume/fat/boot_sector.h"
#include "volume/questions/consistency.h"
#include "volume/questions/fat_census.h"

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
    choice.MbrNumbers = line.HasMBR;
  }
  return choice;
}

// A run that answers in place of the report: the steps without their
// records, then `answer(vi, found)` gives the exit status. A failure goes
// to standard error (and as a JSON line when `jsonFailure`), with no
// closing lines.
template <class Answer>
int AnswerFrom(const CommandLine& line, bool jsonFailure, Answer&& answer) {
  Console& con = Con();
  try {
    platform::SetLastErrorCode(0);
    const PartitionChoice partition = PartitionAskedFor(line);
    FileSource file(*line.Source);
    InspectionSink silent;
    InspectionProgress at;
    if (jsonFailure) platform::SetStdoutUtf8();
    int status = kExitOk;
    InspectVolume(
        file, line.HasMBR, partition, silent, at,
        [&](const TVolumeInfo& vi, const VolumeFound& found) { status = answer(vi, found); }, false,
        true);
    return status;
  } catch (const EOutputClosed&) {
    throw;
  } catch (const Exception& e) {
    con.Flush();
    if (jsonFailure) {
      WriteErrorJson(e.Message(), {*line.Source});
      con.Flush();
    }
    ErrorNotice(e.Message());
    return kExitErrorReport;
  } catch (const std::bad_alloc&) {
    con.Flush();
    ErrorNotice(EOutOfMemory().Message());
    return kExitErrorReport;
  }
}

// --cat and --extract: the file's bytes, or the manifest, on standard
// output; failures and notes on standard error alone.
int FilesOutFrom(const CommandLine& line) {
  return AnswerFrom(line, false, [&](const TVolumeInfo& vi, const VolumeFound&) {
    if (line.Cat) return CatFile(vi, *line.Cat, line.Listing);
    ExtractOptions options;
    options.Dir = *line.Extract;
    options.Only = line.Only;
    options.Json = line.Json;
    options.Listing = line.Listing;
    return ExtractTree(vi, options);
  });
}

// --info, --cluster, --sector and --badmap: the answer on standard output
// in place of the report; a failure also as a JSON line with --json.
int WhereFrom(const CommandLine& line) {
  return AnswerFrom(line, line.Json, [&](const TVolumeInfo& vi, const VolumeFound& found) {
    platform::SetStdoutUtf8();  // entries are named in UTF-8, as the listings name them
    if (line.Info) return WriteEntryInfo(vi, *line.Info, line.Listing, line.Json);
    WhereOptions options;
    for (const auto& [first, last] : line.Clusters) options.Clusters.push_back({first, last});
    options.Sectors = line.Sectors;
    options.BadMap = line.BadMap.value_or(std::string());
    options.Json = line.Json;
    options.Listing = line.Listing;
    return WriteWhereAnswers(vi, found, options);
  });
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

// The error report in the run's format; a body file has no room for one
// (the failure goes to standard error alone).
void WriteFailure(OutputFormat output, const std::string& message,
                  const std::vector<std::string>& args) {
  if (output == OutputFormat::Text) {
    WriteErrorReport(message, args);
  } else if (output == OutputFormat::Json) {
    WriteErrorJson(message, args);
  }
}

// The end of a --json or --body run: the hints as lines (JSON), the
// failure and hints on standard error as a text run writes them, and no
// closing lines or wait, whatever standard output is.
int EndMachineReadable(OutputFormat output, const std::optional<std::string>& failure,
                       const std::vector<std::string>& hints, bool findings) {
  Console& con = Con();
  if (output == OutputFormat::Json)
    for (const std::string& hint : hints) WriteHintJson(hint);
  con.Flush();
  if (failure && (output == OutputFormat::Body || !con.IsTerminal())) ErrorNotice(*failure);
  for (const std::string& hint : hints) ErrorNotice("hint: " + hint);
  if (failure) return kExitErrorReport;
  return findings ? kExitFindings : kExitOk;
}

// --partitions: the table, and the end of the run; 2 when the source has
// no partition table at all (a bare volume among them, with its hint).
int ListPartitionsOf(const std::string& path, OutputFormat output) {
  Console& con = Con();
  std::optional<std::string> failure;
  std::vector<std::string> hints;
  bool none = false;
  try {
    FileSource file(path);
    SourceStream stream(file);
    DiskPartitions disk;
    std::string bare = BareVolumeHint(file);
    if (bare.empty()) {
      disk = ListPartitions(stream);
    } else {
      DiskPartition stop;
      stop.Stop = {PartitionStop::Place::Table, 0, 0, bare};
      disk.Rows.push_back(std::move(stop));
      hints.push_back(std::move(bare));
    }
    if (output == OutputFormat::Json) {
      WritePartitionTableJson(disk);
    } else {
      WritePartitionTable(disk);
    }
    none = disk.Rows.size() == 1 && disk.Rows[0].IsStop();
  } catch (const Exception& e) {
    platform::SetLastErrorCode(e.LastError());
    if (output == OutputFormat::Json) WriteErrorJson(e.Message(), {path});
    failure = e.Message();
  }
  if (output == OutputFormat::Json) {
    const int status = EndMachineReadable(output, failure, hints, false);
    return none ? kExitErrorReport : status;
  }
  con.Flush();
  if (failure) ErrorNotice(con.DiskText(*failure));
  for (const std::string& hint : hints) ErrorNotice("hint: " + hint);
  return failure || none ? kExitErrorReport : kExitOk;
}

// The option a run without SOURCE names in its refusal: the first that
// is not -MBR (nor a Windows switch that selects the menu), as given, up
// to any "=".
std::string FirstOptionOf(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.size() < 2 || a[0] != '-' || a == "--" || IsMbrSwitch(a)) continue;
    return a.substr(0, a.find('='));
  }
  return {};
}

}  // namespace

bool Inspect(Source& source, bool hasMBR, InspectionProgress* progress,
             const PartitionChoice& partition, const ListingOptions& listing, bool check,
             OutputFormat output, bool listOnly, const MapRequest* map) {
  InspectionProgress ignored;
  TextReport report;
  JsonReport json;
  // The check replaces every section, the MBR's and the partition lists
  // included: its steps hand their records to a sink that prints nothing.
  // So does a body file, which holds the listing alone, and --list-only.
  const bool listingAlone = listOnly || output == OutputFormat::Body;
  InspectionSink silent;
  InspectionSink& sink = check || listingAlone || map   ? silent
                         : output == OutputFormat::Json ? static_cast<InspectionSink&>(json)
                                                        : static_cast<InspectionSink&>(report);
  // The check's findings name entries in UTF-8, as the listings do.
  if (output != OutputFormat::Text || check) platform::SetStdoutUtf8();
  // The plain report (no option but -MBR) reads FAT32 alone, as it always
  // has; every other run reads each FAT width.
  const bool allWidths =
      partition.Given || listing.Asked() || check || map || output != OutputFormat::Text;
  bool findings = false;
  InspectVolume(
      source, hasMBR, partition, sink, progress ? *progress : ignored,
      [&](const TVolumeInfo& vi, const VolumeFound& found) {
        if (map) {
          DrawMap(vi, found, *map);
        } else if (check) {
          TVolumeInfo volume = vi;  // the check reads the other FAT copies through it
          const ConsistencyRecord record =
              KindRow(vi.Kind).EntrySets
                  ? CheckExFat(vi, found.ExFat, found.System, found.PartitionBytes,
                               found.HeapCensus)
                  : CheckConsistency(volume, found.Boot, found.PartitionBytes);
          if (output == OutputFormat::Json) {
            WriteConsistencyJson(record);
          } else {
            WriteConsistency(record);
          }
          findings = !record.Clean();
        } else if (output == OutputFormat::Json) {
          ListDirectoryJson(vi, RootDirectory(vi), listing);
        } else if (output == OutputFormat::Body) {
          WriteBodyFile(vi, RootDirectory(vi), listing);
        } else if (listing.Asked()) {
          ListDirectoryDetailed(vi, RootDirectory(vi), listing);
        } else {
          ListDirectory(vi, RootDirectory(vi), "\\");
        }
      },
      !check && !listingAlone && !map, allWidths);
  return findings;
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

  if (line.ListPartitions) {
    if (!line.Source) {
      ErrorNotice("option '--partitions' needs a SOURCE");
      WriteStderrLine("Try 'fatscope --help'.");
      return kExitUsage;
    }
    return ListPartitionsOf(*line.Source, line.Json ? OutputFormat::Json : OutputFormat::Text);
  }
  if (line.Cat || line.Extract) {
    if (!line.Source) {
      ErrorNotice(std::string("option '") + (line.Cat ? "--cat" : "--extract") +
                  "' needs a SOURCE");
      WriteStderrLine("Try 'fatscope --help'.");
      return kExitUsage;
    }
    return FilesOutFrom(line);
  }
  if (line.AsksWhere()) {
    if (!line.Source) {
      ErrorNotice("options '--info', '--cluster', '--sector' and '--badmap' need a SOURCE");
      WriteStderrLine("Try 'fatscope --help'.");
      return kExitUsage;
    }
    return WhereFrom(line);
  }

  // The menu is the plain report's alone: a verdict, a listing or a
  // picture read from a device picked at a prompt (and no source at all
  // when input ends) would answer for nothing the command line named.
  if (!line.Source && !line.PlainReport()) {
    ErrorNotice("option '" + FirstOptionOf(args) + "' needs a SOURCE");
    WriteStderrLine("Try 'fatscope --help'.");
    return kExitUsage;
  }

  const OutputFormat output = line.Json   ? OutputFormat::Json
                              : line.Body ? OutputFormat::Body
                                          : OutputFormat::Text;
  std::optional<std::string> failure;
  bool findings = false;
  std::vector<std::string> hints;
  // The error report's ParamStr(1): argument 1 in the plain report, as it
  // always was; every other run names its source there.
  const std::vector<std::string> shownArgs =
      line.PlainReport() ? args : std::vector<std::string>{line.Source.value_or(std::string())};
  try {
    // A failure before any open (a bad partition number) must not show
    // what the start-up left in the error code.
    platform::SetLastErrorCode(0);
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
    if (partition.Given) progress.Partition = partition.Number;
    progress.MbrNumbers = partition.MbrNumbers;
    // The plain report reads FAT32 alone: its hints name the run that reads
    // the other widths.
    const bool plainReport = !partition.Given && !line.Listing.Asked() && !line.Check &&
                             !line.Map && output == OutputFormat::Text && line.Source.has_value();
    const auto hintsAt = [&] {
      return MistakeHints(*opened.File, opened.HasMBR || partition.Given, progress, partition.Given,
                          line.HasMBR && line.Source.has_value(),
                          plainReport ? *line.Source : std::string());
    };
    std::optional<MapRequest> map;
    if (line.Map) map = MapRequest{*line.Map, line.Source.value_or(""), line.Json};
    try {
      findings = Inspect(*opened.File, opened.HasMBR, &progress, partition, line.Listing,
                         line.Check, output, line.ListOnly, map ? &*map : nullptr);
    } catch (const Exception&) {
      hints = hintsAt();
      throw;
    }
    progress.Step = InspectionStep::Done;
    hints = hintsAt();
  } catch (const EOutputClosed&) {
    throw;  // nobody reads the report any more
  } catch (const Exception& e) {
    // The report's second line shows the code the failure left, which
    // the throw itself may have changed.
    platform::SetLastErrorCode(e.LastError());
    WriteFailure(output, e.Message(), shownArgs);
    failure = e.Message();
  } catch (const std::bad_alloc&) {
    const EOutOfMemory e;
    WriteFailure(output, e.Message(), shownArgs);
    failure = e.Message();
  }
  // The picture, as the machine-readable forms, ends without closing lines.
  if (output != OutputFormat::Text || line.Map)
    return EndMachineReadable(output, failure, hints, findings);
  // The prompt waits only for a person: a pipe or a file gets the plain
  // report with the same closing lines but no wait, and every other mode
  // without them, so that a script reads the text alone.
  const bool terminal = con.IsTerminal();
  if (failure || !hints.empty())
    con.Flush();  // the report first, where both streams share a screen
  if (failure && !terminal) ErrorNotice(*failure);
  for (const std::string& hint : hints) ErrorNotice("hint: " + hint);
  if (terminal || line.PlainReport()) {
    con.WriteLine();
    con.WriteLine("Pulsa [ENTER] para cerrar el programa ...");
  }
  if (terminal) {
    std::string ignored;
    con.ReadLine(ignored, 0);
  }
  if (failure) return kExitErrorReport;
  return findings ? kExitFindings : kExitOk;
}

}  // namespace fatscope
