// --extract DIR: the volume's tree written under DIR, with a manifest of
// every file written on standard output and a summary on standard error.
#pragma once

#include <string>
#include <vector>

#include "console/detailed_listing.h"
#include "volume/model/volume_info.h"

namespace fatscope {

struct ExtractOptions {
  std::string Dir;
  // --only PATH: the files and folders to take (their paths from the
  // root, as --cat takes them); none: the whole tree.
  std::vector<std::string> Only;
  bool Json = false;       // the manifest as JSON Lines
  ListingOptions Listing;  // -D: deleted files too, apart from the live ones
};

// Writes the tree; returns the exit status: 0 when every file was written
// whole, 4 when the run went on past files that could not be written (or
// came out short), 2 when a write failed and the run stopped there.
int ExtractTree(const TVolumeInfo& vi, const ExtractOptions& options);

}  // namespace fatscope
