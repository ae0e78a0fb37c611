// The listing an analyst asks for (-L, -D, -l, --codepage): long names,
// deleted entries and each entry's exact details, as a second consumer of
// the directory walk beside the default listing.
#pragma once

#include <cstdint>
#include <optional>

#include "volume/code_page.h"
#include "volume/volume_info.h"

namespace fatscope {

struct ListingOptions {
  bool LongNames = false;        // -L: long names, short names with their case flags
  bool Deleted = false;          // -D: deleted entries too, marked "*"
  bool Details = false;          // -l: one line of exact fields per entry
  std::optional<CodePage> Page;  // --codepage: of the short names (437 unless given)
  // Whether the run lists this way rather than as the default report does.
  bool Asked() const { return LongNames || Deleted || Details || Page.has_value(); }
};

// Lists the tree from `firstCluster` as `options` ask, depth first in
// entry order, one line per entry. Names are UTF-8.
void ListDirectoryDetailed(TVolumeInfo vi, uint32_t firstCluster, const ListingOptions& options);

}  // namespace fatscope
