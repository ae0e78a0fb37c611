// Hints for the common mistakes: after an inspection failed, a look at the
// source's first sectors for what it really holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/streams.h"
#include "volume/inspection.h"

namespace fatscope {

// The hints that hold for a source whose inspection failed at `failed`,
// each one line of text without a line end; none when nothing is known.
// `partitionGiven`: the run asked for a partition by number. Reads the
// source but raises nothing.
std::vector<std::string> MistakeHints(Source& source, bool hasMBR, const InspectionProgress& failed,
                                      bool partitionGiven = false);

}  // namespace fatscope
