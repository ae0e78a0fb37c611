// The program's driver: choosing the source, running the inspection steps,
// the error report and the closing lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rtl/streams.h"

namespace fatscope {

using CandidateSource = std::function<std::vector<platform::DeviceCandidate>()>;

// Runs the whole report on an opened source: the master boot record
// sections when `hasMBR`, then the boot sector, the census and the listing.
void Inspect(Source& source, bool hasMBR);

// Whether some argument is "-" or "/" followed by MBR in any letter case.
bool HasMbrSwitch(const std::vector<std::string>& args);

// One run: `args` are the command-line arguments after the program's name;
// `candidates` gives the devices the menu may offer. Console failures while
// the error report or the closing lines are written escape as EInOutError.
void Main(const std::vector<std::string>& args, const CandidateSource& candidates);

}  // namespace fatscope
