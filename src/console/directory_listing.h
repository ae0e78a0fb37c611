// The listing of the text report: one line per entry of the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "volume/fat/directory_walk.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// Size text of the listing: "0   " up to 1024 bytes, then two decimals
// (rounded half up) and KB, MB or GB.
std::string FormatSize(int64_t size);
// The same text written at `out` (at most 18 bytes); returns its length.
size_t PutSizeText(char* out, uint64_t size, char decimal);

// Writes `value` in decimal so that it ends just before `end`; returns
// where it begins.
inline char* PutDecimalBefore(char* end, uint64_t value) {
  if (value < 10) {  // an empty file's size: no division
    *--end = static_cast<char>('0' + value);
    return end;
  }
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  return end;
}

// The size text in a unit, for sizes above 1024 bytes (see
// PutSizeTextBefore).
char* PutUnitSizeTextBefore(char* end, uint64_t size, char decimal);

// Writes the size text so that it ends just before `end` (so a listing
// writes it right-aligned in place); returns where it begins. At most 18
// characters; at most 7 for a 32-bit size.
inline char* PutSizeTextBefore(char* end, uint64_t size, char decimal) {
  if (size > 1024) return PutUnitSizeTextBefore(end, size, decimal);
  end -= 3;
  std::memcpy(end, "   ", 3);
  return PutDecimalBefore(end, size);
}

// The size text of a 32-bit `size` (at most 7 bytes) right-aligned in the
// listing's size column: kSizeColumnBytes bytes at `out`, blanks before it.
// Inline: the analyst's listing writes one a line.
constexpr size_t kSizeColumnBytes = 10;
inline void PutSizeColumn(char* out, uint32_t size, char decimal) {
  std::memset(out, ' ', kSizeColumnBytes);
  PutSizeTextBefore(out + kSizeColumnBytes, size, decimal);
}

// Lists the directory tree from `root`, depth first in entry order,
// one line per entry, with `prefix` before every name.
void ListDirectory(TVolumeInfo vi, DirectoryExtent root, const std::string& prefix);

}  // namespace fatscope
