// The other copies of the FAT against the loaded one, entry by entry.
#pragma once

#include <cstdint>
#include <functional>

#include "volume/volume_info.h"

namespace fatscope {

// Hands `differs(entry, mine, other)` each entry, in order, in which FAT
// copy `copy` (0: the first) differs from vi.FAT, with both values as
// stored. Reads the copy in pieces of at most kFatComparePiece bytes
// (FAT32) or whole (FAT12/16, at most 128 KiB). False, with nothing
// handed, when the copy lies past the end of the source.
constexpr size_t kFatComparePiece = size_t{1} << 20;
using FatDifference = std::function<void(uint64_t entry, uint32_t mine, uint32_t other)>;
bool CompareFatCopy(const TVolumeInfo& vi, uint8_t copy, const FatDifference& differs);

}  // namespace fatscope
