// The text of a consistency check: the "=== Consistency ===" section,
// written from the check's record.
#pragma once

#include "volume/consistency.h"

namespace fatscope {

// Layout, findings by kind (at most ConsistencyRecord::kShownPerKind lines
// each, then a count of the rest) and the summary.
void WriteConsistency(const ConsistencyRecord& record);

}  // namespace fatscope
