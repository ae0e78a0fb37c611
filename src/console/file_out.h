// Files out of a volume: --cat writes one file's bytes to standard output.
#pragma once

#include <string>

#include "console/detailed_listing.h"
#include "volume/exfat/exfat_file.h"
#include "volume/model/file_clusters.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// A deleted file's grade as the notes and the manifest name it:
// "contiguous", "skipped N", "overwritten", "empty", "no clusters"; empty
// for a live file.
std::string GradeText(const FileClusters& clusters);
std::string GradeText(const ExFatFile& file);

// Writes the bytes of the file at `path` (from the root, "/" or "\"
// between names, each matching a long or short name in any case; with
// -D in `options`, deleted files too) to standard output and nothing else.
// Notes go to standard error: a deleted file's grade, bytes missing.
// Returns the exit status: 0 when the whole file was written, 2 when the
// path names nothing, names a directory, or the file's clusters end
// before its size.
int CatFile(const TVolumeInfo& vi, const std::string& path, const ListingOptions& options);

}  // namespace fatscope
