#include "volume/questions/fat_census.h"

#include <algorithm>
#include <vector>

#include "rtl/exceptions.h"
#include "volume/model/fat_scan.h"
#include "volume/model/record_sink.h"

namespace fatscope {

namespace {

// Branch-free counts in 32-bit lanes, added to the 64-bit totals after each
// block of 64 Ki entries, far below where a lane could wrap: the compiler
// turns the inner loop into whole-vector compares and subtracts. `load`
// gives the value of entry i of a block from the block's first byte.
template <size_t kBytes, class Load>
FatCensus CountEntries(const uint8_t* bytes, uint64_t entries, uint32_t bad, Load load) {
  constexpr uint64_t kBlock = uint64_t{1} << 16;
  uint64_t free = 0, bads = 0;
  for (uint64_t start = 0; start < entries; start += kBlock) {
    const uint32_t n = static_cast<uint32_t>(std::min(kBlock, entries - start));
    const uint8_t* block = bytes + start * kBytes;
    uint32_t blockFree = 0, blockBad = 0;
    CountFreeAndBad<kBytes>(block, n, bad, load, blockFree, blockBad);
    free += blockFree;
    bads += blockBad;
  }
  return {free, entries - free - bads, bads};
}

}  // namespace

FatCensus FatTable::Census() const {
  const uint32_t bad = BadMark(kind_);
  switch (kind_) {
    case FatKind::Fat32:
    case FatKind::ExFat:
      return CountEntries<kEntryBytes>(bytes_, entries_, bad,
                                       [](const uint8_t* p) { return Load32(p); });
    case FatKind::Fat16:
      return CountEntries<2>(bytes_, entries_, bad,
                             [](const uint8_t* p) { return uint32_t{Load16(p)}; });
    case FatKind::Fat12:
      break;
  }
  // At most 4084 data clusters: a plain loop.
  FatCensus c;
  for (uint64_t i = 0; i < entries_; ++i) {
    const uint32_t v = Raw(static_cast<uint32_t>(i));
    c.Free += IsFree(v);
    c.Bad += v == bad;
  }
  c.Used = entries_ - c.Free - c.Bad;
  return c;
}

void CheckFatWithinSource(const TVolumeInfo& vi) {
  if (!vi.Stream->Holds(FatPosition(vi, vi.ActiveFat), FatBytes(vi))) throw EReadError();
}

SourceBytes LoadFat(const TVolumeInfo& vi) {
  return vi.Stream->Load(FatPosition(vi, vi.ActiveFat), FatBytes(vi));
}

FatCensus CountClusters(TVolumeInfo vi, const SourceBytes& loaded, InspectionSink& sink) {
  std::vector<FatCensus> pieces(FatPieces(vi));
  ScanFat(vi, std::nullopt, [&](const FatPiece& p) { pieces[p.Index] = p.Mine.Census(); });
  FatCensus census;
  for (const FatCensus& p : pieces) {
    census.Free += p.Free;
    census.Used += p.Used;
    census.Bad += p.Bad;
  }
  if (!loaded.Intact()) throw EReadError();
  sink.Census(census);
  return census;
}

}  // namespace fatscope
