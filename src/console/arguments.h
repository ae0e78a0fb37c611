// The command line read into what the run is to do, apart from doing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/detailed_listing.h"
#include "platform/conventions.h"

namespace fatscope {

// What the command line asks for.
struct CommandLine {
  // The path to inspect; none: the device menu.
  std::optional<std::string> Source;
  bool HasMBR = false;
  // The partition number as given (--partition N, --partition=N, -p N);
  // the run checks it, so that a bad one ends in the error report.
  std::optional<std::string> Partition;
  // --partitions: the table of every partition, then the end of the run.
  bool ListPartitions = false;
  // -L, -D, -l and --codepage N: the listing an analyst asks for.
  ListingOptions Listing;
  // --check: the consistency check in place of the report's sections.
  bool Check = false;
  // --json: the report as JSON Lines; --body: the listing as a body file.
  // Either drops the closing lines and the wait for ENTER.
  bool Json = false;
  bool Body = false;
  // --list-only: the listing without the sections before it (the text
  // listings and --json), as mdir and fls print it.
  bool ListOnly = false;
  // --cat PATH: the bytes of the file at PATH on standard output, and
  // nothing else.
  std::optional<std::string> Cat;
  // --extract DIR: the tree written under DIR; --only PATH (repeatable):
  // the files and folders it takes.
  std::optional<std::string> Extract;
  std::vector<std::string> Only;
  // Where things are: --cluster N or A-B (repeatable), --sector N
  // (repeatable), --badmap FILE, --info PATH.
  std::vector<std::pair<uint32_t, uint32_t>> Clusters;
  std::vector<uint64_t> Sectors;
  std::optional<std::string> BadMap;
  std::optional<std::string> Info;
  // --map: the picture of the volume in place of the report; --map=FILE
  // writes it as SVG to FILE (the value), and "" draws it on the console.
  std::optional<std::string> Map;
  bool Help = false;
  bool Version = false;
  // A usage mistake ("unknown option '-x'", a second source); when set,
  // nothing else counts.
  std::string Error;

  // The run is the plain report: no option beyond -MBR (and no option at
  // all on the menu route). Only that report keeps its closing lines in a
  // pipe or a file.
  bool PlainReport() const {
    return !Partition && !ListPartitions && !Listing.Asked() && !Check && !Json && !Body &&
           !ListOnly && !AsksWhere() && !Map;
  }
  // --cluster, --sector, --badmap or --info: an answer in place of the report.
  bool AsksWhere() const {
    return !Clusters.empty() || !Sectors.empty() || BadMap.has_value() || Info.has_value();
  }
};

// How the build reads its arguments.
struct ArgumentRules {
  // Windows: "/" starts switches, so argument 1 beginning with "/" selects
  // the menu and "/?" asks for help. Elsewhere "/" starts an absolute path.
  bool SlashStartsSwitches = platform::kSlashStartsSwitches;
};

// Options may stand anywhere; "--" ends them. The source is the one
// argument that is not an option (an empty one too); a second is a usage
// mistake. The MBR switch is "-" or "/" and MBR in
// any letter case.
CommandLine ParseCommandLine(const std::vector<std::string>& args, ArgumentRules rules = {});

// "-MBR" or "/MBR", in any letter case.
bool IsMbrSwitch(const std::string& arg);

}  // namespace fatscope
