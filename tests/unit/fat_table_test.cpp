#include "volume/fat_table.h"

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
  const FatTable fat(bytes, 5, 1);
  EXPECT_EQ(fat.Copy(), 1);
  EXPECT_EQ(FatTable::kEntryBytes, 4u);
  EXPECT_EQ(FatTable::EntriesIn(4097), 1024u);
  // A chain follows the whole stored value: 2 -> 3 goes on, and 3's link
  // with reserved top bits set is no entry of this table, so it ends there.
  EXPECT_EQ(fat.Next(2), 3u);
  EXPECT_FALSE(fat.Ends(fat.Next(2)));
  EXPECT_TRUE(fat.Ends(fat.Next(3)));
  EXPECT_TRUE(fat.Ends(fat.Next(4)));                // bad
  EXPECT_EQ(FatTable::ClusterBits(fat.Raw(3)), 4u);  // the masked meaning a check reads
  // The census counts only 0 as free and only 0x0FFFFFF7 as bad.
  EXPECT_TRUE(FatTable::IsBad(fat.Raw(4)));
  EXPECT_FALSE(FatTable::IsBad(0xFFFFFFF7));
  EXPECT_FALSE(FatTable::IsFree(0x10000000));
  const FatCensus c = fat.Census();
  EXPECT_EQ(c.Free, 0u);
  EXPECT_EQ(c.Bad, 1u);
  EXPECT_EQ(c.Used, 4u);
}

}  // namespace
}  // namespace fatscope
