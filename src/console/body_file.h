// The listing as a body file (--body), the rows that The Sleuth Kit's
// `fls -m` writes and `mactime -b` reads:
// MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime.
#pragma once

#include <cstdint>

#include "console/detailed_listing.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// One row per entry of the tree from `root`, named as `options` ask
// (-L, -D, --codepage). Stamps are seconds since 1970, the stored local time
// taken as UTC; 0 for a stamp that does not convert.
void WriteBodyFile(TVolumeInfo vi, DirectoryExtent root, const ListingOptions& options);

}  // namespace fatscope
