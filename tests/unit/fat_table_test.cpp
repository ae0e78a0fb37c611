#include "volume/model/fat_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace fatscope {
namespace {

// The census counts in blocks of 64 Ki entries: marks on both sides of
// every block edge, and tables that end just before, on and after one.
TEST(FatTable, CensusMatchesAPlainCountAcrossBlockEdges) {
  constexpr uint32_t kBlock = 65536;
  const uint32_t values[] = {0, 0x0FFFFFF7, 0xFFFFFFF7, 0x10000000, 7, 0x0FFFFFFF};
  for (const uint64_t entries :
       {0ull, 1ull, 5ull, kBlock - 1ull, kBlock + 0ull, kBlock + 1ull, 3ull * kBlock + 5}) {
    std::vector<uint32_t> fat(entries);
    for (uint64_t i = 0; i < entries; ++i) {
      const bool edge = i % kBlock < 3 || i % kBlock > kBlock - 4;
      fat[i] = edge ? values[i % 6] : values[(i * 7 / 3) % 6];
    }
    FatCensus want;
    for (const uint32_t v : fat) {
      if (v == 0)
        ++want.Free;
      else if (v == 0x0FFFFFF7)
        ++want.Bad;
      else
        ++want.Used;
    }
    std::vector<uint8_t> bytes(entries * 4 + 1);  // +1: data() of an empty table
    if (entries) std::memcpy(bytes.data(), fat.data(), entries * 4);
    const FatCensus got = FatTable(bytes.data(), entries).Census();
    EXPECT_EQ(got.Free, want.Free) << entries;
    EXPECT_EQ(got.Used, want.Used) << entries;
    EXPECT_EQ(got.Bad, want.Bad) << entries;
  }
}

TEST(FatTable, WhatAnEntryMeansToAChainAndToTheCensus) {
  // Entries 0-4 of a table of five, stored little-endian.
  const uint32_t values[] = {0x0FFFFFF8, 0xFFFFFFFF, 3, 0x10000004, 0x0FFFFFF7};
  uint8_t bytes[sizeof values];
  for (size_t i = 0; i < 5; ++i)
    for (size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(values[i] >> 8 * b);
  const FatTable fat(bytes, 5, FatKind::Fat32, 1);
  EXPECT_EQ(fat.Copy(), 1);
  EXPECT_EQ(FatTable::kEntryBytes, 4u);
  EXPECT_EQ(FatTable::EntriesIn(4097), 1024u);
  // A chain follows the whole stored value: 2 -> 3 goes on, and 3's link
  // with reserved top bits set is no entry of this table, so it ends there.
  EXPECT_EQ(fat.Next(2), 3u);
  EXPECT_FALSE(fat.Ends(fat.Next(2)));
  EXPECT_TRUE(fat.Ends(fat.Next(3)));
  EXPECT_TRUE(fat.Ends(fat.Next(4)));    // bad
  EXPECT_EQ(fat.Value(fat.Raw(3)), 4u);  // the masked meaning a check reads
  // The census counts only 0 as free and only 0x0FFFFFF7 as bad.
  EXPECT_TRUE(fat.IsBad(fat.Raw(4)));
  EXPECT_FALSE(fat.IsBad(0xFFFFFFF7));
  EXPECT_FALSE(FatTable::IsFree(0x10000000));
  const FatCensus c = fat.Census();
  EXPECT_EQ(c.Free, 0u);
  EXPECT_EQ(c.Bad, 1u);
  EXPECT_EQ(c.Used, 4u);
}

TEST(FatTable, EndMarksEndAChainOfTheLargestTable) {
  // A table of 2^28 entries holds the marks' numbers as entries; they still
  // end a chain, and so does the bad mark. Only the entries' count is used.
  const uint8_t none[4] = {};
  const FatTable fat(none, uint64_t{1} << 28);
  for (const uint32_t mark : {0x0FFFFFF7u, 0x0FFFFFF8u, 0x0FFFFFFFu}) EXPECT_TRUE(fat.Ends(mark));
  EXPECT_FALSE(fat.Ends(0x0FFFFFF6u));
  // Below 0x0FFFFFF7 entries the rule is "not an entry of the table".
  const FatTable small(none, 1000);
  EXPECT_TRUE(small.Ends(1000));
  EXPECT_FALSE(small.Ends(999));
}

// The last data clusters of a FAT12 of 4,079 clusters or more (of a FAT16
// of 65,519 or more) have numbers of the seven below the bad mark: there
// they are links, and only the numbers past the volume stay reserved.
TEST(FatTable, ReservedValuesPastTheLastCluster) {
  const uint8_t none[4] = {};
  const struct {
    FatKind Kind;
    uint64_t DataEnd;  // one past the last data cluster
    uint32_t FirstReserved;
  } cases[] = {
      {FatKind::Fat12, 4086, 0xFF6},             // 4,084 clusters: 2-0xFF5
      {FatKind::Fat12, 4080, 0xFF0},             // 4,078: none named
      {FatKind::Fat12, 4083, 0xFF3},             // 4,081
      {FatKind::Fat16, 65526, 0xFFF6},           // 65,524
      {FatKind::Fat16, 100, 0xFFF0},             // a small FAT16
      {FatKind::Fat32, 0x0FFFFFF7, 0x0FFFFFF7},  // every one a cluster
      {FatKind::Fat32, 1 << 20, 0x0FFFFFF0},
  };
  for (const auto& c : cases) {
    FatTable t(none, 2, c.Kind);
    const uint32_t bad = FatTable::BadMark(c.Kind);
    EXPECT_TRUE(t.IsReservedValue(bad - 7));  // unnamed: all seven
    t.NameDataClusters(c.DataEnd);
    for (uint32_t v = bad - 8; v <= bad; ++v)
      EXPECT_EQ(t.IsReservedValue(v), v >= c.FirstReserved && v < bad)
          << FatKindName(c.Kind) << " end " << c.DataEnd << " value " << v;
  }
}

TEST(FatTable, TwelveAndSixteenBitEntries) {
  // FAT12: entries 0-3 = FF8, FFF, 003, FF7 in six bytes, odd ones in the
  // high nibbles; then FAT16's same values.
  const uint8_t twelve[] = {0xF8, 0xFF, 0xFF, 0x03, 0x70, 0xFF};
  EXPECT_EQ(FatTable::EntriesIn(6, FatKind::Fat12), 4u);
  EXPECT_EQ(FatTable::EntriesIn(5, FatKind::Fat12), 3u);
  EXPECT_EQ(FatTable::EntriesIn(7, FatKind::Fat16), 3u);
  const FatTable f12(twelve, 4, FatKind::Fat12);
  EXPECT_EQ(f12.Raw(0), 0xFF8u);
  EXPECT_EQ(f12.Raw(1), 0xFFFu);
  EXPECT_EQ(f12.Raw(2), 3u);
  EXPECT_EQ(f12.Raw(3), 0xFF7u);
  EXPECT_TRUE(f12.IsBad(f12.Raw(3)));
  EXPECT_TRUE(f12.Ends(0xFF8));
  EXPECT_TRUE(f12.IsEndValue(0xFFF));
  EXPECT_TRUE(f12.IsReservedValue(0xFF0));
  EXPECT_EQ(f12.CleanShutdownBit(), 0u);
  const FatCensus c12 = f12.Census();
  EXPECT_EQ(c12.Bad, 1u);
  EXPECT_EQ(c12.Used, 3u);
  const uint8_t sixteen[] = {0xF8, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xF7, 0xFF};
  const FatTable f16(sixteen, 4, FatKind::Fat16);
  EXPECT_EQ(f16.Raw(1), 0xFFFFu);
  EXPECT_TRUE(f16.Ends(0xFFF7));
  EXPECT_FALSE(f16.Ends(3));
  EXPECT_EQ(f16.CleanShutdownBit(), 0x8000u);
  const FatCensus c16 = f16.Census();
  EXPECT_EQ(c16.Free, 1u);
  EXPECT_EQ(c16.Bad, 1u);
  // The first cluster's high word counts on FAT32 alone.
  uint8_t entry[32] = {};
  entry[layout::dir::kClusterHigh] = 1;
  entry[layout::dir::kClusterLow] = 5;
  EXPECT_EQ(f16.FirstCluster(entry), 5u);
  EXPECT_EQ(FatTable(sixteen, 2).FirstCluster(entry), 0x10005u);
}

}  // namespace
}  // namespace fatscope
