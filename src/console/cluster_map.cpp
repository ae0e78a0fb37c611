/*
 * Reduces the FAT and the walked chains to per-cell state counts, stored as one plane per state
 * (16-bit when the largest cell fits, else 32-bit). The FAT is counted in pieces: PieceCells or
 * CountFat fill a FatCounts, CountDiffers marks mirrored-copy differences, and AddFat stores the
 * result. Free and Lost start as every free and every used cluster. Add and Own then record chain
 * states and owners, and readers (Counts, StatesHeld, RunCounts, Totals) pass sums through Derive,
 * which takes deleted clusters off free and file plus directory clusters off lost.
 */
#include "console/cluster_map.h"

#include <algorithm>
#include <iterator>

#include "rtl/format.h"
#include "volume/questions/fat_census.h"

namespace fatscope {

namespace {

struct StateInfo {
  const char* Name;
  const char* Label;
};
// By CellState.
constexpr StateInfo kStates[] = {
    {"free", "free"},
    {"file", "file"},
    {"directory", "directory"},
    {"deleted", "deleted, recoverable"},
    {"bad", "bad"},
    {"lost", "lost"},
    {"fat-differs", "FAT copies differ"},
    {"cross-linked", "cross-linked"},
};
static_assert(std::size(kStates) == kCellStates, "every state has its names");

constexpr size_t Index(CellState s) { return static_cast<size_t>(s); }

}  // namespace

const char* CellStateName(CellState state) { return kStates[Index(state)].Name; }
const char* CellStateLabel(CellState state) { return kStates[Index(state)].Label; }

// Clamps to at least one cell and at most one cell per cluster: 100 clusters with a limit of 65536
// give 100 cells, and 0 clusters give 1.
uint32_t CellsFor(uint32_t dataClusters, uint32_t most) {
  return std::max<uint32_t>(1, std::min(dataClusters, most));
}

// clusters_ is kept at least 1 so that CellOf never divides by zero.
ClusterMap::ClusterMap(uint32_t dataClusters, uint32_t cells)
    : clusters_(std::max<uint32_t>(dataClusters, 1)),
      cells_(CellsFor(dataClusters, cells)),
      owners_(AllocZeroed<uint32_t>(uint64_t{cells_} * kCellOwners)),
      fragments_(cells_, false) {
  static_assert(kNoOwner + 1 == 0, "a zeroed owner is none");
  // The largest cell's cluster count, rounded up: 1,000,000 clusters in 16 cells is 62,500, which
  // fits 16 bits; 2,000,000 in 16 is 125,000 and takes the wide plane.
  const uint64_t most = (uint64_t{clusters_} + cells_ - 1) / cells_;
  if (most <= UINT16_MAX) {
    narrow_ = AllocZeroed<uint16_t>(uint64_t{cells_} * kCellStates);
  } else {
    wide_ = AllocZeroed<uint32_t>(uint64_t{cells_} * kCellStates);
  }
}

void ClusterMap::AddStored(uint32_t cell, CellState state, uint32_t n, uint32_t cellSize) {
  // A count of zero leaves the cell's page untouched.
  if (n == 0) return;
  const size_t at = At(cell, state);
  if (!narrow_) {
    wide_[at] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{wide_[at]} + n, cellSize));
  } else {
    narrow_[at] = static_cast<uint16_t>(std::min<uint64_t>(uint64_t{narrow_[at]} + n, cellSize));
  }
}

// Entries 0 and 1 are not data clusters, and entries past clusters_ + 1 lie outside the region, so
// both are clipped. A piece with nothing left gets no cells; otherwise one zeroed Cell for each
// cell its clusters reach.
ClusterMap::FatCounts ClusterMap::PieceCells(uint64_t firstEntry, uint64_t entries) const {
  FatCounts counts;
  const uint64_t first = std::max<uint64_t>(firstEntry, 2);
  const uint64_t end = std::min<uint64_t>(firstEntry + entries, uint64_t{clusters_} + 2);
  if (first >= end) return counts;
  counts.First = CellOf(static_cast<uint32_t>(first));
  counts.Cells.resize(CellOf(static_cast<uint32_t>(end - 1)) - counts.First + 1);
  return counts;
}

// An entry's index is its cluster number. Each cell's cluster range is clipped to the piece and
// made relative to firstEntry before the free and bad values are counted.
ClusterMap::FatCounts ClusterMap::CountFat(const FatTable& fat, uint64_t firstEntry) const {
  FatCounts counts = PieceCells(firstEntry, fat.Entries());
  const uint64_t entriesEnd = firstEntry + fat.Entries();
  uint32_t next = counts.Cells.empty() ? 0 : FirstCluster(counts.First);
  for (size_t k = 0; k < counts.Cells.size(); ++k) {
    const uint32_t cell = counts.First + static_cast<uint32_t>(k);
    const uint32_t cellFirst = next;
    next = FirstCluster(cell + 1);
    // The cell's clusters in this piece, from the piece's first entry.
    const auto first =
        static_cast<uint32_t>(std::max<uint64_t>(cellFirst, firstEntry) - firstEntry);
    const auto end = static_cast<uint32_t>(std::min<uint64_t>(next, entriesEnd) - firstEntry);
    FatCounts::Cell& c = counts.Cells[k];
    CountFreeAndBadValues(fat, first, end, c.Free, c.Bad);
    // Used is whatever in the cell's slice is neither free nor bad; an empty slice counts nothing.
    c.Used = end > first ? end - first - c.Free - c.Bad : 0;
  }
  return counts;
}

void ClusterMap::CountDiffers(FatCounts& counts, uint32_t cluster) const {
  // Clusters outside the data region, or outside the piece's cells, are ignored.
  if (cluster < 2 || cluster - 2 >= clusters_) return;
  const uint32_t k = CellOf(cluster) - counts.First;
  if (CellOf(cluster) >= counts.First && k < counts.Cells.size()) ++counts.Cells[k].Differs;
}

// Free and Lost here hold all free and all used clusters; Derive takes the deleted and the reached
// clusters off when the map is read.
void ClusterMap::AddFat(const FatCounts& counts) {
  uint32_t next = FirstCluster(counts.First);
  for (size_t k = 0; k < counts.Cells.size(); ++k) {
    const uint32_t cell = counts.First + static_cast<uint32_t>(k);
    const FatCounts::Cell& c = counts.Cells[k];
    const uint32_t first = next;
    next = FirstCluster(cell + 1);
    const uint32_t size = next - first;
    AddStored(cell, CellState::Free, c.Free, size);
    AddStored(cell, CellState::Bad, c.Bad, size);
    AddStored(cell, CellState::Lost, c.Used, size);
    AddStored(cell, CellState::FatDiffers, c.Differs, size);
    used_ += c.Used;
  }
}

template <class Each>
void ClusterMap::ForCells(uint32_t first, uint32_t count, Each&& each) {
  // The run is cut at the region's end, then split at cell boundaries. With 100 clusters in 10
  // cells, first 8 and count 10 give cell 0 with 4 clusters (8 to 11) and cell 1 with 6 (12 to
  // 17).
  if (first < 2 || first - 2 >= clusters_) return;
  count = std::min(count, clusters_ - (first - 2));
  while (count) {
    const uint32_t cell = CellOf(first);
    const uint32_t n = std::min(count, FirstCluster(cell + 1) - first);
    each(cell, n);
    first += n;
    count -= n;
  }
}

// Keeps the first kCellOwners distinct owners a cell meets; later owners are dropped, and owner +
// 1 is stored so that zero means an empty slot.
void ClusterMap::NameOwner(uint32_t cell, uint32_t owner) {
  if (owner == kNoOwner) return;
  uint32_t* kept = &owners_[size_t{cell} * kCellOwners];
  for (size_t k = 0; k < kCellOwners; ++k) {
    if (kept[k] == owner + 1) return;
    if (kept[k] == 0) {
      kept[k] = owner + 1;
      return;
    }
  }
}

void ClusterMap::Add(uint32_t first, uint32_t count, CellState state, uint32_t owner) {
  ForCells(first, count, [&](uint32_t cell, uint32_t n) {
    AddStored(cell, state, n);
    NameOwner(cell, owner);
  });
}

void ClusterMap::Own(uint32_t first, uint32_t count, uint32_t owner) {
  ForCells(first, count, [&](uint32_t cell, uint32_t) { NameOwner(cell, owner); });
}

std::string ClusterMap::OwnerText(uint32_t owner) const {
  // The top bit marks a lost chain, and the rest is its head cluster.
  if (owner != kNoOwner && (owner & kLostOwner) != 0)
    return "lost chain from cluster " + UIntToStr(owner & ~kLostOwner);
  return paths_.PathOf(owner);
}

bool ClusterMap::WantsOwner(uint32_t first, uint32_t count) const {
  // True as soon as one cell the clipped run touches still has its last owner slot empty.
  if (first < 2 || first - 2 >= clusters_ || count == 0) return false;
  const uint32_t last = first + std::min(count, clusters_ - (first - 2)) - 1;
  for (uint32_t cell = CellOf(first), to = CellOf(last); cell <= to; ++cell)
    if (owners_[size_t{cell} * kCellOwners + kCellOwners - 1] == 0) return true;
  return false;
}

void ClusterMap::MarkFragment(uint32_t cluster) {
  if (cluster >= 2 && cluster - 2 < clusters_) fragments_[CellOf(cluster)] = true;
}

namespace {

// Each bit follows Derive: free is held only when the free count exceeds the deleted count, and
// lost only when the lost count exceeds file plus directory.
template <class T>
void HeldOf(const T* counts, size_t cells, uint32_t first, uint32_t n, uint8_t* held) {
  static_assert(kCellStates <= 8, "a cell's states fit a byte");
  const auto plane = [&](CellState s) { return counts + Index(s) * cells + first; };
  const T *free = plane(CellState::Free), *file = plane(CellState::File),
          *dir = plane(CellState::Directory), *deleted = plane(CellState::Deleted),
          *bad = plane(CellState::Bad), *lost = plane(CellState::Lost),
          *differs = plane(CellState::FatDiffers), *crossed = plane(CellState::CrossLinked);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t reached = uint32_t{file[i]} + dir[i];
    held[i] = static_cast<uint8_t>(uint32_t{free[i] > deleted[i]} | uint32_t{file[i] != 0} << 1 |
                                   uint32_t{dir[i] != 0} << 2 | uint32_t{deleted[i] != 0} << 3 |
                                   uint32_t{bad[i] != 0} << 4 | uint32_t{lost[i] > reached} << 5 |
                                   uint32_t{differs[i] != 0} << 6 | uint32_t{crossed[i] != 0} << 7);
  }
}

template <class T>
ClusterMap::StateCounts SumOf(const T* counts, size_t cells, uint32_t first, uint32_t last,
                              uint8_t held) {
  ClusterMap::StateCounts n{};
  // States missing from `held` are skipped and left 0, which relies on RunCounts' precondition
  // that they are 0 in every cell of the run.
  const size_t run = size_t{last} - first + 1;
  for (size_t s = 0; s < kCellStates; ++s) {
    if ((held >> s & 1) == 0) continue;
    const T* p = counts + s * cells + first;
    uint64_t sum = 0;
    for (size_t c = 0; c < run; ++c) sum += p[c];
    n[s] = sum;
  }
  return n;
}

}  // namespace

void ClusterMap::StatesHeld(uint32_t first, uint32_t n, uint8_t* held) const {
  if (narrow_) {
    HeldOf(narrow_.get(), cells_, first, n, held);
  } else {
    HeldOf(wide_.get(), cells_, first, n, held);
  }
}

ClusterMap::StateCounts ClusterMap::RunCounts(uint32_t first, uint32_t last, uint8_t held) const {
  StateCounts n = narrow_ ? SumOf(narrow_.get(), cells_, first, last, held)
                          : SumOf(wide_.get(), cells_, first, last, held);
  // Deriving after summing matches the per-cell sums only because every cell in the run holds the
  // same states.
  Derive(n);
  return n;
}

CellState ClusterMap::ShownOf(const StateCounts& counts) {
  uint8_t held = 0;
  for (size_t s = 0; s < kCellStates; ++s) held |= static_cast<uint8_t>((counts[s] != 0) << s);
  return ShownOf(held);
}

// Sums each cell's derived counts, so a cell's excess of deleted over free cannot cancel another
// cell's free clusters.
ClusterMap::StateCounts ClusterMap::Totals() const {
  StateCounts total{};
  for (uint32_t cell = 0; cell < Cells(); ++cell) {
    const StateCounts n = Counts(cell);
    for (size_t s = 0; s < kCellStates; ++s) total[s] += n[s];
  }
  return total;
}

}  // namespace fatscope
