#pragma once

#include <cstdint>

#include "volume/volume_info.h"

namespace fatscope {

// Raises "Stream read error" when the source's size is known and the first
// FAT would end past it, so a bogus boot sector can't make the tool reserve
// memory for a table that the read would reject anyway.
void CheckFatWithinSource(const TVolumeInfo& vi);

struct FatCensus {
  uint64_t Free = 0, Used = 0, Bad = 0;
};
FatCensus CountEntries(const uint8_t* fat, uint64_t entries);

// Loads the first FAT into vi.FAT and prints the census.
void CountClusters(TVolumeInfo vi);

}  // namespace fatscope
