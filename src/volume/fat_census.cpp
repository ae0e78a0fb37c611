#include "volume/fat_census.h"

#include <algorithm>

#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "volume/layout.h"
#include "volume/le.h"

namespace fatscope {

void CheckFatWithinSource(const TVolumeInfo& vi) {
  if (!vi.Stream->Holds(FatPosition(vi), FatBytes(vi))) throw EReadError();
}

FatCensus CountEntries(const uint8_t* fat, uint64_t entries) {
  // Branch-free counts in 32-bit lanes, added to the 64-bit totals after
  // each block of 64 Ki entries, far below where a lane could wrap: the
  // compiler turns the inner loop into whole-vector compares and subtracts.
  constexpr uint64_t kBlock = uint64_t{1} << 16;
  uint64_t free = 0, bad = 0;
  for (uint64_t start = 0; start < entries; start += kBlock) {
    const uint32_t n = static_cast<uint32_t>(std::min(kBlock, entries - start));
    const uint8_t* block = fat + start * layout::fat::kEntryBytes;
    uint32_t blockFree = 0, blockBad = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = Load32(block + static_cast<size_t>(i) * layout::fat::kEntryBytes);
      blockFree += v == layout::fat::kFree;
      blockBad += v == layout::fat::kBad;
    }
    free += blockFree;
    bad += blockBad;
  }
  return {free, entries - free - bad, bad};
}

void CountClusters(TVolumeInfo vi) {
  vi.Stream->Seek(FatPosition(vi));
  vi.Stream->ReadBuffer(vi.FAT, static_cast<size_t>(FatBytes(vi)));
  const FatCensus c = CountEntries(vi.FAT, vi.ClusterCount);
  Console& con = Con();
  con.WriteLine("=== Clusters ===");
  con.WriteLine("Free: " + UIntToStr(c.Free));
  con.WriteLine("Used: " + UIntToStr(c.Used));
  con.WriteLine("Bad:  " + UIntToStr(c.Bad));
  con.WriteLine();
}

}  // namespace fatscope
