#include "volume/fat_census.h"

#include <algorithm>

#include "rtl/exceptions.h"
#include "volume/record_sink.h"

namespace fatscope {

FatCensus FatTable::Census() const {
  // Branch-free counts in 32-bit lanes, added to the 64-bit totals after
  // each block of 64 Ki entries, far below where a lane could wrap: the
  // compiler turns the inner loop into whole-vector compares and subtracts.
  constexpr uint64_t kBlock = uint64_t{1} << 16;
  uint64_t free = 0, bad = 0;
  for (uint64_t start = 0; start < entries_; start += kBlock) {
    const uint32_t n = static_cast<uint32_t>(std::min(kBlock, entries_ - start));
    const uint8_t* block = bytes_ + start * kEntryBytes;
    uint32_t blockFree = 0, blockBad = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = Load32(block + static_cast<size_t>(i) * kEntryBytes);
      blockFree += IsFree(v);
      blockBad += IsBad(v);
    }
    free += blockFree;
    bad += blockBad;
  }
  return {free, entries_ - free - bad, bad};
}

void CheckFatWithinSource(const TVolumeInfo& vi) {
  if (!vi.Stream->Holds(FatPosition(vi), FatBytes(vi))) throw EReadError();
}

SourceBytes LoadFat(const TVolumeInfo& vi) {
  return vi.Stream->Load(FatPosition(vi), FatBytes(vi));
}

FatCensus CountClusters(TVolumeInfo vi, const SourceBytes& loaded, InspectionSink& sink) {
  const FatCensus census = vi.FAT.Census();
  if (!loaded.Intact()) throw EReadError();
  sink.Census(census);
  return census;
}

}  // namespace fatscope
