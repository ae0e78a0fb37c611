// Hints for the common mistakes: after an inspection, a look at the
// source's first sectors for what it really holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/streams.h"

namespace fatscope {

// The step an inspection had reached; after a failure, the one that failed;
// Done once the whole report was written.
enum class InspectionStep { MasterBootRecord, BootSector, Census, Listing, Done };

struct InspectionProgress {
  InspectionStep Step = InspectionStep::MasterBootRecord;
  // Where the boot sector is read (bytes from the start of the source).
  uint64_t BootSectorOffset = 0;
};

// The hints that hold for a source whose inspection ended at `reached`,
// each one line of text without a line end; none when nothing is known.
// After a run that did not fail (Done) only a misplaced -MBR is told.
// `partitionGiven`: the run asked for a partition by number; `mbrSwitch`:
// the command line holds -MBR. Reads the source but raises nothing.
std::vector<std::string> MistakeHints(Source& source, bool hasMBR,
                                      const InspectionProgress& reached,
                                      bool partitionGiven = false, bool mbrSwitch = false);

}  // namespace fatscope
