// The data region reduced to a bounded number of cells, each a run of
// clusters with how many of them are in each state and the first owners'
// paths. Memory goes with the cell count, never with the cluster count.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/memory.h"
#include "volume/model/fat_table.h"
#include "volume/model/path_table.h"

namespace fatscope {

// In rising order of how much a state tells: a cell shows the highest one
// it holds.
enum class CellState : uint8_t {
  Free,
  File,
  Directory,
  Deleted,  // free, but a deleted entry's data would be recovered from it
  Bad,
  Lost,
  FatDiffers,
  CrossLinked,
};
constexpr size_t kCellStates = 8;

// "free", "file", "directory", "deleted", "bad", "lost", "fat-differs",
// "cross-linked": the names of the legend and of the JSON.
const char* CellStateName(CellState state);
// The legend's words ("deleted, recoverable").
const char* CellStateLabel(CellState state);

// Most cells the SVG draws, and the terminal's rows.
constexpr uint32_t kMostSvgCells = 1u << 16;
constexpr uint32_t kTerminalRows = 16;
// Owners a cell names.
constexpr size_t kCellOwners = 2;

class ClusterMap {
 public:
  static constexpr uint32_t kNoOwner = UINT32_MAX;
  // An owner is a node of Paths(), or a lost chain named by its head
  // (cluster numbers stay below 2^28, so the top bit tells them apart).
  static constexpr uint32_t kLostOwner = 1u << 31;
  static uint32_t LostOwner(uint32_t head) { return kLostOwner | head; }

  // Clusters 2 to dataClusters + 1 in at most `cells` cells (at least one
  // cluster each).
  ClusterMap(uint32_t dataClusters, uint32_t cells);

  uint32_t DataClusters() const { return clusters_; }
  uint32_t Cells() const { return cells_; }
  // The cell's clusters: [FirstCluster, FirstCluster(cell + 1)).
  uint32_t FirstCluster(uint32_t cell) const {
    return static_cast<uint32_t>(2 + (uint64_t{cell} * clusters_ + Cells() - 1) / Cells());
  }
  uint32_t CellOf(uint32_t cluster) const {
    return static_cast<uint32_t>(uint64_t{cluster - 2} * Cells() / clusters_);
  }

  // What a piece of the FAT holds, by cell: its data clusters' cells, from
  // First on.
  struct FatCounts {
    struct Cell {
      uint32_t Free = 0, Bad = 0, Used = 0, Differs = 0;
    };
    uint32_t First = 0;
    std::vector<Cell> Cells;
  };
  // The cells of entries [firstEntry, firstEntry + entries), all counts 0.
  FatCounts PieceCells(uint64_t firstEntry, uint64_t entries) const;
  // Free, bad and used clusters among `entries`, the table's entries from
  // `firstEntry` on, by cell.
  FatCounts CountFat(const FatTable& entries, uint64_t firstEntry) const;
  // Data cluster `cluster` of the piece counted in `counts` differs in a
  // mirrored copy of the FAT.
  void CountDiffers(FatCounts& counts, uint32_t cluster) const;
  // Adds a piece's counts.
  void AddFat(const FatCounts& counts);
  // Free and bad clusters, and the used ones, from the whole FAT.
  void CountFat(const FatTable& fat) { AddFat(CountFat(fat, 0)); }
  // Data clusters neither free nor bad, as CountFat found them.
  uint64_t UsedClusters() const { return used_; }
  // `count` clusters from `first` (inside the data region; the rest is
  // dropped) are in `state` and, when `owner` is given, belong to it.
  void Add(uint32_t first, uint32_t count, CellState state, uint32_t owner = kNoOwner);
  // Only the owner of clusters counted already (a lost chain's).
  void Own(uint32_t first, uint32_t count, uint32_t owner);
  // Whether a run from `first` of `count` clusters reaches a cell with room
  // for an owner: only then is its path worth making.
  bool WantsOwner(uint32_t first, uint32_t count) const;
  // A fragmented file jumps to another run at `cluster`.
  void MarkFragment(uint32_t cluster);
  void CountFragmentedFile() { ++fragmentedFiles_; }

  // Clusters of the cell in each state, by CellState. Lost and free are
  // what the chains left of the used and the free clusters.
  using StateCounts = std::array<uint64_t, kCellStates>;
  StateCounts Counts(uint32_t cell) const {
    StateCounts n;
    if (narrow_) {
      for (size_t s = 0; s < kCellStates; ++s) n[s] = narrow_[s * cells_ + cell];
    } else {
      for (size_t s = 0; s < kCellStates; ++s) n[s] = wide_[s * cells_ + cell];
    }
    Derive(n);
    return n;
  }
  uint64_t Count(uint32_t cell, CellState state) const {
    return Counts(cell)[static_cast<size_t>(state)];
  }
  // One number for a cell's owners: cells with the same owners have the
  // same key.
  uint64_t OwnersKey(uint32_t cell) const {
    static_assert(kCellOwners == 2, "two owners make one key");
    const uint32_t* o = &owners_[size_t{cell} * kCellOwners];
    return uint64_t{o[0]} << 32 | o[1];
  }
  // Bit k of held[i]: cell first + i holds clusters in state k, as Counts
  // gives them; for `n` cells.
  void StatesHeld(uint32_t first, uint32_t n, uint8_t* held) const;
  // The counts of cells [first, last] summed, for cells that all hold the
  // states `held` (as StatesHeld gives them): lost and free derived from
  // the sums are then the sums of each cell's, and a state not held is 0
  // in every cell.
  StateCounts RunCounts(uint32_t first, uint32_t last, uint8_t held) const;
  // The most telling state the counts hold.
  static CellState ShownOf(const StateCounts& counts);
  // The same from a cell's states as StatesHeld gives them: the highest bit.
  static CellState ShownOf(uint8_t held) {
    return held ? static_cast<CellState>(std::bit_width(held) - 1u) : CellState::Free;
  }
  CellState Shown(uint32_t cell) const { return ShownOf(Counts(cell)); }
  bool Fragmented(uint32_t cell) const { return fragments_[cell]; }
  using CellOwners = std::array<uint32_t, kCellOwners>;
  CellOwners Owners(uint32_t cell) const {
    CellOwners o;
    for (size_t k = 0; k < kCellOwners; ++k) o[k] = owners_[size_t{cell} * kCellOwners + k] - 1;
    return o;
  }
  // Clusters in each state over the whole map.
  StateCounts Totals() const;
  uint64_t Total(CellState state) const { return Totals()[static_cast<size_t>(state)]; }
  uint64_t FragmentedFiles() const { return fragmentedFiles_; }

  // An owner as the title and the JSON name it: its path, with `/`
  // between names, or "lost chain from cluster N".
  std::string OwnerText(uint32_t owner) const;

  // Owners' paths: nodes of this table.
  PathTable& Paths() { return paths_; }
  const PathTable& Paths() const { return paths_; }

 private:
  // Lost and free from the stored counts.
  static void Derive(StateCounts& n) {
    constexpr auto at = [](CellState s) { return static_cast<size_t>(s); };
    const auto less = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
    n[at(CellState::Free)] = less(n[at(CellState::Free)], n[at(CellState::Deleted)]);
    n[at(CellState::Lost)] =
        less(n[at(CellState::Lost)], n[at(CellState::File)] + n[at(CellState::Directory)]);
  }
  // Clusters of cell `cell` in `state`, as stored: Free holds every free
  // cluster and Lost every used one until Count takes the others off.
  uint32_t Stored(uint32_t cell, CellState state) const {
    const size_t at = At(cell, state);
    return narrow_ ? narrow_[at] : wide_[at];
  }
  // Counts lie by state, then cell: a state no cluster is in never touches
  // its pages.
  size_t At(uint32_t cell, CellState state) const {
    return static_cast<size_t>(state) * cells_ + cell;
  }
  // Adds `n`, at most up to the cell's size (chains that cross one
  // cluster more than once can't make it hold more).
  void AddStored(uint32_t cell, CellState state, uint32_t n) {
    AddStored(cell, state, n, FirstCluster(cell + 1) - FirstCluster(cell));
  }
  void AddStored(uint32_t cell, CellState state, uint32_t n, uint32_t cellSize);
  // Hands each cell that [first, first + count) touches, with its count.
  template <class Each>
  void ForCells(uint32_t first, uint32_t count, Each&& each);
  void NameOwner(uint32_t cell, uint32_t owner);

  uint32_t clusters_;
  uint32_t cells_;
  // Counts by state and cell: 16 bits each while a cell holds at most
  // UINT16_MAX clusters (the SVG's cells on every volume), else 32. Zeroed
  // by the system, so that memory goes with the cells counted in.
  ZeroedArray<uint16_t> narrow_;
  ZeroedArray<uint32_t> wide_;
  // Each cell's owners, stored plus one: 0 (kNoOwner + 1) is no owner, and
  // a cell that no chain reaches leaves its page untouched.
  ZeroedArray<uint32_t> owners_;
  std::vector<bool> fragments_;
  uint64_t fragmentedFiles_ = 0;
  uint64_t used_ = 0;
  PathTable paths_;
};

// Cells for a grid of `columns` and at most `rows`, or for the SVG, on a
// volume of `dataClusters`.
uint32_t CellsFor(uint32_t dataClusters, uint32_t most);

}  // namespace fatscope
