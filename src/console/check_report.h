// The text of a consistency check: the "=== Consistency ===" section,
// written from the check's record, and the sentence of each finding.
#pragma once

#include <string>

#include "volume/questions/consistency.h"

namespace fatscope {

// The kind's name as the report prints it ("FAT copies").
const char* FindingKindName(FindingKind kind);

// What the finding says, as the line prints it after the kind's name and
// the path ("chain loops back to cluster 9").
std::string FindingMessage(const Finding& f);

// Layout, findings by kind (at most ConsistencyRecord::kShownPerKind lines
// each, then a count of the rest) and the summary.
void WriteConsistency(const ConsistencyRecord& record);

}  // namespace fatscope
