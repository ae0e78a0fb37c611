#pragma once

#include <cstdint>

#include "volume/model/fat_table.h"
#include "volume/model/volume_info.h"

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

// Free and bad entries among entries [first, end) of `fat` (indices into
// the table), as the chain pass reads an entry: FAT32's reserved top bits
// cleared.
inline void CountFreeAndBadValues(const FatTable& fat, uint32_t first, uint32_t end, uint32_t& free,
                                  uint32_t& bad) {
  const uint32_t badMark = FatTable::BadMark(fat.Kind());
  if (fat.Kind() == FatKind::Fat32) {
    // The loop of the largest tables, on the bytes.
    CountFreeAndBad<FatTable::kEntryBytes>(
        fat.Bytes() + uint64_t{first} * FatTable::kEntryBytes, end > first ? end - first : 0,
        badMark, [](const uint8_t* p) { return Load32(p) & layout::fat::kClusterMask; }, free, bad);
    return;
  }
  uint32_t f = 0, b = 0;
  for (uint32_t i = first; i < end; ++i) {
    const uint32_t v = fat.Value(fat.Raw(i));
    f += v == layout::fat::kFree;
    b += v == badMark;
  }
  free = f;
  bad = b;
}

}  // namespace fatscope
