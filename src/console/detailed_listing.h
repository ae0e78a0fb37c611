// The listing an analyst asks for (-L, -D, -l, --codepage): long names,
// deleted entries and each entry's exact details, as a second consumer of
// the directory walk beside the default listing.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "volume/fat/code_page.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/directory_walk.h"
#include "volume/model/volume_info.h"

namespace fatscope {

struct ListingOptions {
  bool LongNames = false;        // -L: long names, short names with their case flags
  bool Deleted = false;          // -D: deleted entries too, marked "*"
  bool Details = false;          // -l: one line of exact fields per entry
  std::optional<CodePage> Page;  // --codepage: of the short names (437 unless given)
  bool Runs = false;             // --runs: JSON entries carry their clusters as runs
  // Whether the run lists this way rather than as the default report does.
  bool Asked() const { return LongNames || Deleted || Details || Page.has_value(); }
};

// Calls `walk(deleted, longNames)` with -D and -L as std::bool_constant
// values, so a consumer can take them as template arguments and the walk's
// hot loop holds no test of them.
template <class Walk>
void WithListingFlags(const ListingOptions& options, Walk&& walk) {
  if (options.Deleted) {
    if (options.LongNames)
      walk(std::true_type{}, std::true_type{});
    else
      walk(std::true_type{}, std::false_type{});
  } else if (options.LongNames) {
    walk(std::false_type{}, std::true_type{});
  } else {
    walk(std::false_type{}, std::false_type{});
  }
}

// "YYYY-MM-DD HH:MM:SS" and a blank (kStampBytes): the fields as stored,
// whatever their values (no zone, no check), so both builds print the same.
constexpr size_t kStampBytes = 20;
char* PutStoredStamp(char* out, DosStamp s);

// Lists the tree from `root` as `options` ask, depth first in
// entry order, one line per entry. Names are UTF-8.
void ListDirectoryDetailed(TVolumeInfo vi, DirectoryExtent root, const ListingOptions& options);

}  // namespace fatscope
