#include "volume/model/free_clusters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "volume/model/file_clusters.h"

namespace fatscope {
namespace {

// A FAT32 volume of 64-byte clusters from byte 0 whose FAT holds `used`
// (true: in use) for clusters 2 on; the source holds `sourceClusters`.
struct Volume {
  Volume(const std::vector<bool>& used, uint32_t sourceClusters)
      : fat((used.size() + 2) * 4, 0),
        image(size_t{sourceClusters} * 64, 0),
        source(image.data(), image.size()),
        stream(source) {
    for (size_t i = 0; i < used.size(); ++i)
      if (used[i]) fat[(i + 2) * 4] = 0xFF, fat[(i + 2) * 4 + 3] = 0x0F;
    vi.Stream = &stream;
    vi.Kind = FatKind::Fat32;
    vi.BytesPerSector = 64;
    vi.SectorsPerCluster = 1;
    vi.BytesPerCluster = 64;
    vi.ClusterCount = used.size() + 2;
    vi.DataClusters = static_cast<uint32_t>(used.size());
    vi.FAT = FatTable(fat.data(), used.size() + 2);
  }
  std::vector<uint8_t> fat, image;
  MemorySource source;
  SourceStream stream;
  TVolumeInfo vi;
};

struct Found {
  Recovery Grade;
  ChainBreak Break;
  uint64_t Skipped, Bytes;
  std::vector<std::pair<uint32_t, uint32_t>> Runs;
  bool operator==(const Found&) const = default;
};

Found Recover(const TVolumeInfo& vi, uint32_t first, uint32_t size, FreeClustersOnce* free,
              uint32_t perRun) {
  FileClusters c(vi, {first, size, true}, free);
  Found f{c.Grade(), c.Break(), c.SkippedClusters(), c.Bytes(), {}};
  for (ClusterRun r = c.NextRun(perRun); r.Count; r = c.NextRun(perRun))
    f.Runs.emplace_back(r.First, r.Count);
  return f;
}

// The index answers as counting the FAT would, and a deleted file's
// clusters found through it are those found stepping over every cluster:
// on FATs of every density, with the source cut short or not, words and
// blocks crossed.
TEST(FreeClusters, AgreesWithTheFatAndDeletedFilesWithTheStepping) {
  std::mt19937 random(7);
  for (const double density : {0.0, 0.1, 0.5, 0.9, 0.99, 1.0}) {
    for (const uint32_t clusters : {1u, 63u, 64u, 65u, 1500u}) {
      std::vector<bool> used(clusters);
      std::bernoulli_distribution in(density);
      for (size_t i = 0; i < used.size(); ++i) used[i] = in(random);
      for (const uint32_t held : {clusters, clusters / 2}) {
        Volume v(used, held);
        FreeClustersOnce index(v.vi);
        const FreeClusters& free = index.Get();  // built: every file takes it
        ASSERT_EQ(free.End(), clusters + 2);
        uint64_t before = 0;
        for (uint32_t c = 0; c <= clusters + 2; ++c) {
          const bool isFree = c >= 2 && c < clusters + 2 && !used[c - 2];
          ASSERT_EQ(free.Free(c), isFree) << c;
          ASSERT_EQ(free.FreeBefore(c), before) << c;
          uint32_t next = std::max(c, 2u);
          while (next < clusters + 2 && used[next - 2]) ++next;
          ASSERT_EQ(free.NextFree(c), next) << c;
          if (isFree) {
            ASSERT_EQ(free.NthFree(before), c);
          }
          before += isFree;
        }
        ASSERT_EQ(free.NthFree(before), free.End());
        std::uniform_int_distribution<uint32_t> at(0, clusters + 2), bytes(0, clusters * 80);
        for (int k = 0; k < 60; ++k) {
          const uint32_t first = at(random), size = bytes(random);
          for (const uint32_t perRun : {1u, 3u, UINT32_MAX})
            ASSERT_EQ(Recover(v.vi, first, size, &index, perRun),
                      Recover(v.vi, first, size, nullptr, perRun))
                << density << " " << clusters << " " << first << " " << size;
        }
      }
    }
  }
}

// Past kDeletedStepsBeforeIndex clusters in use a file builds the index
// it was given, or one of its own, and finds the same clusters.
TEST(FreeClusters, AFileFarFromItsNextFreeClusterBuildsTheIndex) {
  const uint32_t gap = static_cast<uint32_t>(kDeletedStepsBeforeIndex) + 10;
  std::vector<bool> used(gap + 20, true);
  used[0] = used[gap + 1] = used[gap + 2] = false;  // clusters 2, gap + 3, gap + 4
  Volume v(used, gap + 22);
  FreeClustersOnce index(v.vi);
  EXPECT_EQ(Recover(v.vi, 2, 64, &index, UINT32_MAX).Skipped, 0u);
  EXPECT_FALSE(index.Built());  // a file in a free gap needs none
  for (FreeClustersOnce* given : {static_cast<FreeClustersOnce*>(nullptr), &index}) {
    const Found f = Recover(v.vi, 2, 3 * 64, given, UINT32_MAX);
    EXPECT_EQ(f.Grade, Recovery::Skipped);
    EXPECT_EQ(f.Break, ChainBreak::None);
    EXPECT_EQ(f.Skipped, gap);
    EXPECT_EQ(f.Bytes, 3u * 64);
    EXPECT_EQ(f.Runs, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}, {gap + 3, 2}}));
  }
  EXPECT_TRUE(index.Built());
}

}  // namespace
}  // namespace fatscope
