#include "volume/fat/cluster_chain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace fatscope {
namespace {

// The runs of the chain from `first` through `links` ({cluster, next}),
// held first as the listing does.
std::vector<std::pair<uint32_t, uint32_t>> Runs(
    TVolumeInfo vi, uint32_t first, const std::vector<std::pair<uint32_t, uint32_t>>& links,
    uint32_t maxClusters) {
  std::vector<uint8_t> fat(vi.ClusterCount * 4, 0xFF);
  for (auto [cluster, next] : links)
    for (int i = 0; i < 4; ++i) fat[cluster * 4 + i] = static_cast<uint8_t>(next >> 8 * i);
  vi.FAT = FatTable(fat.data(), vi.ClusterCount);
  HeldClusters held(vi.ClusterCount, vi.ClusterCount);
  ChainCursor chain(HoldChain(vi, first, held, -1));
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  while (!chain.AtEnd()) {
    const ClusterRun run = chain.NextRun(vi, maxClusters);
    runs.emplace_back(run.First, run.Count);
  }
  return runs;
}

TEST(ChainCursor, RunsOfClustersThatFollowEachOtherInTheChainAndOnTheSource) {
  TVolumeInfo vi;
  vi.BytesPerSector = 512;
  vi.SectorsPerCluster = 8;
  vi.BytesPerCluster = 4096;
  vi.ClusterCount = 64;
  vi.FirstDataSector = 100;
  using Runs_ = std::vector<std::pair<uint32_t, uint32_t>>;
  // Consecutive clusters, a jump, a step back, the cap, a loop onto itself.
  EXPECT_EQ(Runs(vi, 2, {{2, 3}, {3, 4}, {4, 9}, {9, 10}, {10, 8}}, 16),
            (Runs_{{2, 3}, {9, 2}, {8, 1}}));
  EXPECT_EQ(Runs(vi, 2, {{2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}}, 2),
            (Runs_{{2, 2}, {4, 2}, {6, 2}}));
  EXPECT_EQ(Runs(vi, 20, {{20, 21}, {21, 20}}, 16), (Runs_{{20, 2}}));
  // Sector numbers wrap modulo 2^32: clusters 9 and 10 are consecutive in
  // the chain but not on the source.
  vi.FirstDataSector = 0xFFFFFFC0u;  // cluster 9 at sector 2^32 - 8, cluster 10 at 0
  EXPECT_EQ(Runs(vi, 8, {{8, 9}, {9, 10}, {10, 11}}, 16), (Runs_{{8, 2}, {10, 2}}));
}

}  // namespace
}  // namespace fatscope
