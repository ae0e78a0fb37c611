#pragma once

#include <cstdint>

#include "volume/fat_table.h"
#include "volume/volume_info.h"

namespace fatscope {

class InspectionSink;

// Raises "Stream read error" when the source's size is known and the
// active FAT (vi.ActiveFat) would end past it, so a bogus boot sector
// can't make the tool reserve memory for a table that the read would
// reject anyway.
void CheckFatWithinSource(const TVolumeInfo& vi);

// Loads the active FAT (vi.ActiveFat): in place where the source allows
// it, read into a block of its own otherwise.
SourceBytes LoadFat(const TVolumeInfo& vi);

// Counts the entries of the FAT in vi.FAT, loaded as `loaded`, piece by
// piece on several threads (ScanFat), and hands the census to `sink`;
// raises "Stream read error" instead when the source can't give a piece or
// lost bytes of the FAT during the count.
FatCensus CountClusters(TVolumeInfo vi, const SourceBytes& loaded, InspectionSink& sink);

}  // namespace fatscope
