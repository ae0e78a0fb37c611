// Where things are: the answers to --cluster, --sector and --badmap, each
// printed in place of the report, as text or as JSON lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/detailed_listing.h"
#include "volume/model/volume_steps.h"
#include "volume/questions/cluster_owners.h"

namespace fatscope {

struct WhereOptions {
  std::vector<ClusterRange> Clusters;  // --cluster, as asked (a number is a range of one)
  std::vector<uint64_t> Sectors;       // --sector
  std::string BadMap;                  // --badmap FILE
  bool Json = false;
  ListingOptions Listing;  // -D: deleted entries too; --codepage
};

// Answers the questions of `options` about the volume `vi`. Returns the
// exit status.
int WriteWhereAnswers(const TVolumeInfo& vi, const VolumeFound& found, const WhereOptions& options);

// --info PATH: everything about one entry (with -D, a deleted one too).
// Returns the exit status: 2 when the path names nothing.
int WriteEntryInfo(const TVolumeInfo& vi, const std::string& path, const ListingOptions& listing,
                   bool json);

}  // namespace fatscope
