// The listing of the text report: one line per entry of the tree.
#pragma once

#include <cstdint>
#include <string>

#include "volume/directory_walk.h"
#include "volume/volume_info.h"

namespace fatscope {

// Size text of the listing: "0   " up to 1024 bytes, then two decimals
// (rounded half up) and KB, MB or GB.
std::string FormatSize(int64_t size);
// The same text written at `out` (at most 18 bytes); returns its length.
size_t PutSizeText(char* out, uint64_t size, char decimal);
// The size text of a 32-bit `size` (at most 7 bytes) right-aligned in the
// listing's size column: kSizeColumnBytes bytes at `out`, blanks before it.
constexpr size_t kSizeColumnBytes = 10;
void PutSizeColumn(char* out, uint32_t size, char decimal);

// Lists the directory tree from `root`, depth first in entry order,
// one line per entry, with `prefix` before every name.
void ListDirectory(TVolumeInfo vi, DirectoryExtent root, const std::string& prefix);

}  // namespace fatscope
