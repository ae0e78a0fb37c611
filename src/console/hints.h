// Hints for the common mistakes: after an inspection failed, a look at the
// source's first sectors for what it really holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtl/streams.h"

namespace fatscope {

// The step an inspection had reached; after a failure, the one that failed.
enum class InspectionStep { MasterBootRecord, BootSector, Census, Listing };

struct InspectionProgress {
  InspectionStep Step = InspectionStep::MasterBootRecord;
  // Where the boot sector is read (bytes from the start of the source).
  uint64_t BootSectorOffset = 0;
  // The --partition number asked for, and whether the MBR's numbers were
  // asked for with it (-MBR).
  std::optional<uint32_t> Partition;
  bool MbrNumbers = false;
};

// The hints that hold for a source whose inspection failed at `failed`,
// each one line of text without a line end; none when nothing is known.
// `partitionGiven`: the run asked for a partition by number. Reads the
// source but raises nothing.
std::vector<std::string> MistakeHints(Source& source, bool hasMBR, const InspectionProgress& failed,
                                      bool partitionGiven = false);

}  // namespace fatscope
