/*
 * Checks the console map: how ClusterMap splits data clusters into cells and derives each cell's
 * states from the FAT and from added runs, how BarWidths shares columns among regions, the SD
 * alignment facts of a layout, and how the command line takes --map.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "console/arguments.h"
#include "console/cluster_map.h"
#include "console/map_writer.h"
#include "volume/model/volume_layout.h"

namespace fatscope {
namespace {

TEST(ClusterMap, CellsCoverTheDataRegionOnceInOrder) {
  // A cell count above the cluster count is capped, so 1000 clusters over 1280 cells give 1000
  // one-cluster cells, while 7 over 3 give cells of 2 or 3.
  const struct {
    uint32_t Clusters, Cells;
  } cases[] = {{1, 1},        {7, 3}, {1000, 1280}, {1280, 1280}, {1281, 1280}, {0x0FFFFFF5, 65536},
               {65537, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Clusters);
    const ClusterMap map(c.Clusters, c.Cells);
    ASSERT_EQ(map.Cells(), std::min(c.Clusters, c.Cells));
    EXPECT_EQ(map.FirstCluster(0), 2u);
    // Clusters start at 2, so the cell one past the last begins at Clusters + 2.
    EXPECT_EQ(map.FirstCluster(map.Cells()), c.Clusters + 2);
    // Each cell's first and last cluster map back to it, and cells never
    // differ by more than one cluster.
    const uint32_t step = std::max<uint32_t>(1, map.Cells() / 97);
    for (uint32_t cell = 0; cell < map.Cells(); cell += step) {
      const uint32_t first = map.FirstCluster(cell), next = map.FirstCluster(cell + 1);
      ASSERT_LT(first, next);
      EXPECT_EQ(map.CellOf(first), cell);
      EXPECT_EQ(map.CellOf(next - 1), cell);
      EXPECT_LE(next - first, c.Clusters / map.Cells() + 1);
    }
  }
}

TEST(ClusterMap, RunsSplitAcrossCellsAndStatesDerive) {
  ClusterMap map(100, 10);  // ten clusters a cell: cell k holds 2 + 10k to 11 + 10k
  std::vector<uint8_t> bytes(102 * 4, 0);
  for (uint32_t c = 2; c < 62; ++c) bytes[c * 4] = 0xFF;  // used, from the FAT
  // Entry 95 takes the little-endian FAT32 bad-cluster value, putting cell 9 (clusters 92 to 101)
  // in the Bad state.
  bytes[95 * 4] = 0xF7, bytes[95 * 4 + 1] = 0xFF, bytes[95 * 4 + 2] = 0xFF,
             bytes[95 * 4 + 3] = 0x0F;
  map.CountFat(FatTable(bytes.data(), 102, FatKind::Fat32));
  // Cell 0 gets clusters 5 to 11, seven of them, and cell 3 gets 32 to 34.
  map.Add(5, 30, CellState::File, 7);       // cells 0 to 3
  map.Add(40, 2, CellState::Directory, 8);  // cell 3
  // Clusters 70 to 73 put two in each of cells 6 and 7; though free in the FAT, they count as
  // Deleted, not Free.
  map.Add(70, 4, CellState::Deleted);       // cell 6, free clusters
  map.Add(20, 1, CellState::CrossLinked, 9);
  // Own names an owner for clusters 50 to 54 without setting a state, so cells 4 and 5 stay wholly
  // Lost.
  map.Own(50, 5, ClusterMap::LostOwner(50));
  EXPECT_EQ(map.Count(0, CellState::File), 7u);
  EXPECT_EQ(map.Count(0, CellState::Lost), 3u);  // 2, 3 and 4 no chain reached
  EXPECT_EQ(map.Count(3, CellState::File), 3u);
  EXPECT_EQ(map.Shown(3), CellState::Lost);  // 35 to 39 are used, unreached
  EXPECT_EQ(map.Shown(1), CellState::CrossLinked);
  EXPECT_EQ(map.Shown(6), CellState::Deleted);
  EXPECT_EQ(map.Count(6, CellState::Free), 8u);  // 70 and 71 of its ten
  EXPECT_EQ(map.Count(7, CellState::Deleted), 2u);
  EXPECT_EQ(map.Shown(9), CellState::Bad);
  EXPECT_EQ(map.Shown(8), CellState::Free);
  EXPECT_EQ(map.Total(CellState::File), 30u);
  // Of 60 used clusters, 30 are the file's and 2 the directory's; the cross-linked cluster 20 lies
  // inside the file run and adds nothing.
  EXPECT_EQ(map.Total(CellState::Lost), 60u - 30 - 2);
  EXPECT_EQ(map.Owners(3)[0], 7u);
  EXPECT_EQ(map.Owners(3)[1], 8u);
  EXPECT_EQ(map.OwnerText(map.Owners(4)[0]), "lost chain from cluster 50");
  // The grid's bulk forms agree with each cell's counts.
  uint8_t held[10];
  // One byte per cell, bit s set when state s occurs in it.
  map.StatesHeld(0, 10, held);
  for (uint32_t cell = 0; cell < 10; ++cell) {
    SCOPED_TRACE(cell);
    const ClusterMap::StateCounts n = map.Counts(cell);
    for (size_t s = 0; s < kCellStates; ++s) EXPECT_EQ(held[cell] >> s & 1, n[s] != 0);
    EXPECT_EQ(map.RunCounts(cell, cell, held[cell]), n);
  }
  // Cells 4 and 5 hold the same states (lost alone, derived from the used).
  ASSERT_EQ(held[4], held[5]);
  // Clusters 42 to 61 are used in the FAT but reached by no run, so the two cells hold 20 lost.
  EXPECT_EQ(map.RunCounts(4, 5, held[4])[static_cast<size_t>(CellState::Lost)], 20u);
  // Runs past the data region are cut, not written past the cells.
  map.Add(100, 50, CellState::File);
  map.Add(0, 5, CellState::File);
  EXPECT_EQ(map.Count(9, CellState::File), 2u);
  EXPECT_FALSE(map.WantsOwner(102, 1));
}

TEST(BarWidths, FillTheWidthAndKeepSmallRegionsVisible) {
  VolumeLayout l;
  const uint64_t sizes[] = {512, 1048064, 512, 512, 16384, 65536, 65536, 8 << 20, 4096};
  uint64_t at = 0;
  for (const uint64_t bytes : sizes) {
    l.Regions.push_back({RegionKind::Reserved, 0, at, bytes, false});
    at += bytes;
  }
  for (const uint32_t width : {20u, 80u, 1000u}) {
    SCOPED_TRACE(width);
    std::vector<bool> widened;
    const std::vector<uint32_t> w = BarWidths(l, width, 1, widened);
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), 0u), width);
    for (const uint32_t x : w) EXPECT_GE(x, 1u);
    // The first 512-byte region is widened to stay visible; the 8 MiB one is not.
    EXPECT_TRUE(widened[0]);
    EXPECT_FALSE(widened[7]);
  }
}

TEST(Alignment, SdUnitsAndRoundingUp) {
  EXPECT_EQ(SdAllocationUnit(8 * kMiB), 8u << 10);
  EXPECT_EQ(SdAllocationUnit(2048 * kMiB), 64u << 10);
  EXPECT_EQ(SdAllocationUnit(uint64_t{16} << 30), 4 * kMiB);
  EXPECT_EQ(SdAllocationUnit(uint64_t{64} << 30), 16 * kMiB);
  VolumeLayout l;
  l.HasTable = true;
  l.SectorBytes = 512;
  l.VolumeOffset = 63 * 512;
  l.SourceBytes = int64_t{16} << 30;
  l.DataStart = l.VolumeOffset + (32 + 2 * 1000) * 512;
  l.ClusterBytes = 4096;
  const AlignmentFacts a = AlignmentOf(l);
  EXPECT_EQ(a.DataStart, (63u + 2032) * 512);
  EXPECT_EQ(a.SdUnit, 4 * kMiB);
  // The partition start (32256 bytes) and data start (1072640 bytes) both round up to the first 4
  // MiB boundary.
  EXPECT_EQ(a.SdPartitionStart, 4 * kMiB);
  EXPECT_EQ(a.SdDataStart, 4 * kMiB);
  const std::vector<std::string> lines = AlignmentLines(a);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Partition start:     not aligned to 1 MiB"),
            lines.end());
}

TEST(ParseCommandLine, MapTakesItsFileAfterTheEqualsSign) {
  // A bare --map takes no value, so the next word becomes the source.
  const CommandLine plain = ParseCommandLine({"--map", "card.img"}, {false});
  ASSERT_TRUE(plain.Map);
  EXPECT_EQ(*plain.Map, "");
  EXPECT_EQ(plain.Source, "card.img");
  EXPECT_FALSE(plain.PlainReport());
  const CommandLine svg = ParseCommandLine({"card.img", "--map=out.svg"}, {false});
  EXPECT_EQ(svg.Map, "out.svg");
  EXPECT_FALSE(ParseCommandLine({"--map=", "card.img"}, {false}).Error.empty());
  EXPECT_FALSE(ParseCommandLine({"--map", "--check", "card.img"}, {false}).Error.empty());
}

}  // namespace
}  // namespace fatscope
