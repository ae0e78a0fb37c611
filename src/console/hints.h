// Hints for the common mistakes: after an inspection, a look at the
// source's first sectors for what it really holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtl/streams.h"
#include "volume/model/volume_steps.h"

namespace fatscope {

// The hints that hold for a source whose inspection ended at `reached`,
// each one line of text without a line end; none when nothing is known.
// After a run that did not fail (Done) only a misplaced -MBR is told.
// `partitionGiven`: the run asked for a partition by number; `mbrSwitch`:
// the command line holds -MBR; `plainReportOf`: the source as the command
// line names it, for a run without options (which reads FAT32 alone), else
// empty. Reads the source but raises nothing.
std::vector<std::string> MistakeHints(Source& source, bool hasMBR,
                                      const InspectionProgress& reached,
                                      bool partitionGiven = false, bool mbrSwitch = false,
                                      const std::string& plainReportOf = {});

// For --partitions: the hint when sector 0 holds a volume and no partition
// table, or empty. Reads the source but raises nothing.
std::string BareVolumeHint(Source& source);

}  // namespace fatscope
