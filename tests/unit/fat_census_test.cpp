#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "volume/fat_table.h"

namespace fatscope {
namespace {

// The census counts in blocks of 64 Ki entries: marks on both sides of
// every block edge, and tables that end just before, on and after one.
TEST(CountEntries, MatchesAPlainCountAcrossBlockEdges) {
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

}  // namespace
}  // namespace fatscope
