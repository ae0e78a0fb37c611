// The program's driver: choosing the source, running the inspection steps,
// the error report and the closing lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "console/detailed_listing.h"
#include "console/hints.h"
#include "platform/platform.h"
#include "rtl/streams.h"
#include "volume/disk/mbr.h"

namespace fatscope {

using CandidateSource = std::function<std::vector<platform::DeviceCandidate>()>;

// Exit statuses of a run.
constexpr int kExitOk = 0;             // a whole report, help, version, answer 0
constexpr int kExitConsoleFailed = 1;  // console input or output failed
constexpr int kExitErrorReport = 2;    // the run ended in the error report
constexpr int kExitUsage = 2;          // a mistake on the command line
constexpr int kExitFindings = 4;       // --check printed findings (fsck's "errors left")

// Runs the whole report on an opened source: the master boot record
// sections when `hasMBR` or a partition is asked for, then the boot sector
// of the chosen partition, the census and the listing (the default one,
// unless `listing` asks for another). With `check`, the same steps print
// nothing and the consistency section follows instead. `progress`, when
// given, tells how far it came. Returns true when the check found
// something. `output` picks the text report, JSON Lines (every section
// and the check as lines) or a body file (the listing alone). With
// `listOnly` the sections before the listing print nothing.
// With `map`, the picture of the volume in place of every section.
enum class OutputFormat { Text, Json, Body };
struct MapRequest;
bool Inspect(Source& source, bool hasMBR, InspectionProgress* progress = nullptr,
             const PartitionChoice& partition = {}, const ListingOptions& listing = {},
             bool check = false, OutputFormat output = OutputFormat::Text, bool listOnly = false,
             const MapRequest* map = nullptr);

// One run: `args` are the command-line arguments after the program's name;
// `candidates` gives the devices the menu may offer. Returns the exit
// status. Console failures while the error report or the closing lines are
// written escape as EInOutError.
int Main(const std::vector<std::string>& args, const CandidateSource& candidates);

}  // namespace fatscope
