#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "volume/exfat/exfat_boot.h"
#include "volume/exfat/exfat_entry.h"
#include "volume/exfat/exfat_volume.h"
#include "volume/layout.h"
#include "volume/le.h"

namespace fatscope {
namespace {

namespace en = layout::exfat::entry;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A file set named `name` (ASCII) of `secondaries` secondaries (a stream
// and the name entries the name needs unless given), in use or deleted,
// its checksum sound, in a directory of `room` bytes.
std::vector<uint8_t> FileSet(const std::string& name, bool deleted = false, int secondaries = -1,
                             size_t room = 0) {
  const size_t names = (name.size() + en::kNameUnits - 1) / en::kNameUnits;
  const size_t count = secondaries < 0 ? 1 + names : static_cast<size_t>(secondaries);
  std::vector<uint8_t> d(std::max(room, (1 + 1 + names) * en::kSize), 0);
  const uint8_t clear = deleted ? en::kInUse : 0;
  d[0] = en::kFile & ~clear;
  d[en::kSecondaryCount] = static_cast<uint8_t>(count);
  uint8_t* stream = d.data() + en::kSize;
  stream[0] = en::kStream & ~clear;
  stream[en::kNameLength] = static_cast<uint8_t>(name.size());
  for (size_t i = 0; i < names; ++i) {
    uint8_t* e = d.data() + (2 + i) * en::kSize;
    e[0] = en::kFileName & ~clear;
    for (size_t k = 0; k < en::kNameUnits && i * en::kNameUnits + k < name.size(); ++k)
      Put16(e + en::kNameText + 2 * k, static_cast<uint8_t>(name[i * en::kNameUnits + k]));
  }
  if (count + 1 <= d.size() / en::kSize)
    Put16(d.data() + en::kSetChecksum, ExFatSetChecksum(d.data(), count + 1));
  return d;
}

TEST(ExFatSet, DecodesSoundDeletedAndBrokenSets) {
  const std::string longName(40, 'x');
  struct Case {
    const char* What;
    std::vector<uint8_t> Dir;
    size_t Entries;  // 0: no set
    bool Deleted;
    size_t Units;
    bool CountWrong = false;
  };
  std::vector<Case> cases = {
      {"one name entry", FileSet("a.txt"), 3, false, 5},
      {"three name entries", FileSet(longName), 5, false, 40},
      {"deleted", FileSet("gone.txt", true), 3, true, 8},
      // A count that disagrees with the secondaries that follow: the set
      // is those, so the file stays listed, and the check is told.
      {"count past the directory", FileSet("a.txt", false, 18), 3, false, 5, true},
      {"count past the secondaries", FileSet("a.txt", false, 5, 8 * en::kSize), 3, false, 5, true},
      {"too few secondaries", FileSet("a.txt", false, 1), 3, false, 5, true},
      {"no secondaries", FileSet("a.txt", false, 0), 3, false, 5, true},
  };
  // A name length above what its name entries hold takes what they hold.
  std::vector<uint8_t> overlong = FileSet("abc");
  overlong[en::kSize + en::kNameLength] = 255;
  cases.push_back({"name length above its entries", overlong, 3, false, 15});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ExFatSet set;
    EXPECT_EQ(DecodeExFatSet(c.Dir.data(), c.Dir.size(), set), c.Entries);
    if (!c.Entries) continue;
    EXPECT_EQ(set.CountWrong, c.CountWrong);
    EXPECT_EQ(set.Deleted, c.Deleted);
    EXPECT_EQ(set.NameUnits, c.Units);
    char name[kExFatNameTextMax];
    EXPECT_EQ(PutExFatName(name, set), c.Units);
  }
}

TEST(ExFatSet, SurrogatePairSplitBetweenNameEntriesIsOneCharacter) {
  // 14 ASCII units, then U+1F600 as D83D (the first entry's last unit)
  // and DE00 (the second's first).
  std::vector<uint8_t> d = FileSet(std::string(16, 'a'));
  Put16(d.data() + 2 * en::kSize + en::kNameText + 2 * 14, 0xD83D);
  Put16(d.data() + 3 * en::kSize + en::kNameText, 0xDE00);
  ExFatSet set;
  ASSERT_EQ(DecodeExFatSet(d.data(), d.size(), set), 4u);
  char name[kExFatNameTextMax];
  const size_t n = PutExFatName(name, set);
  EXPECT_EQ(std::string(name, n), std::string(14, 'a') + "\xF0\x9F\x98\x80");
}

TEST(ExFatSet, ChecksumCoversEverySecondaryButItsOwnField) {
  std::vector<uint8_t> d = FileSet("photo.jpg");
  ExFatSet set;
  ASSERT_EQ(DecodeExFatSet(d.data(), d.size(), set), 3u);
  EXPECT_TRUE(set.ChecksumSound);
  d[2 * en::kSize + en::kNameText] ^= 1;  // a name unit
  DecodeExFatSet(d.data(), d.size(), set);
  EXPECT_FALSE(set.ChecksumSound);
}

TEST(ExFatBoot, ChecksumLeavesOutTheFlagsAndPercentInUse) {
  std::vector<uint8_t> region(11 * 512, 0);
  region[3] = 'E';
  const uint32_t sum = ExFatBootChecksum(region.data(), 512, 11);
  for (const size_t at : {layout::exfat::kVolumeFlags, layout::exfat::kVolumeFlags + 1,
                          layout::exfat::kPercentInUse}) {
    std::vector<uint8_t> r = region;
    r[at] = 0xFF;
    EXPECT_EQ(ExFatBootChecksum(r.data(), 512, 11), sum) << at;
  }
  region[layout::exfat::kVolumeSerial] = 1;
  EXPECT_NE(ExFatBootChecksum(region.data(), 512, 11), sum);
  // The rotation: a byte's place matters, not only its value.
  const uint8_t ab[] = {1, 2}, ba[] = {2, 1};
  EXPECT_NE(ExFatChecksum32(ab, 2), ExFatChecksum32(ba, 2));
}

TEST(UpcaseTable, ExpandsRunsAndHashesTheUpperCase) {
  // Identity for the 0x61 units below 'a', then 'A'-'Z' for 'a'-'z'.
  std::vector<uint8_t> table;
  const auto unit = [&](uint16_t u) {
    table.push_back(static_cast<uint8_t>(u));
    table.push_back(static_cast<uint8_t>(u >> 8));
  };
  unit(layout::exfat::kUpcaseRun);
  unit(0x61);
  for (uint16_t c = 'A'; c <= 'Z'; ++c) unit(c);
  UpcaseTable up;
  up.Load(table.data(), table.size());
  EXPECT_EQ(up.Up('q'), 'Q');
  EXPECT_EQ(up.Up('Q'), 'Q');
  EXPECT_EQ(up.Up(0x00E9), 0x00E9);  // past the table: itself
  const uint8_t lower[] = {'a', 0, 'b', 0}, upper[] = {'A', 0, 'B', 0}, other[] = {'B', 0, 'A', 0};
  EXPECT_EQ(up.NameHash(lower, 2), up.NameHash(upper, 2));
  EXPECT_NE(up.NameHash(upper, 2), up.NameHash(other, 2));
}

TEST(ExFatExtent, ContiguousStopsAtTheHeapsEndAndALoopAtItsLinkBack) {
  // A heap of clusters 2-9; cluster 4 links to 5, 5 back to 4.
  std::vector<uint8_t> fat(4 * 10, 0);
  Put16(fat.data() + 4 * 4, 5);
  Put16(fat.data() + 4 * 5, 4);
  TVolumeInfo vi{};
  vi.DataClusters = 8;
  vi.BytesPerCluster = 512;
  vi.FAT = FatTable(fat.data(), 10, FatKind::ExFat);

  ExFatExtent contiguous(vi, 7, true, 10);
  EXPECT_EQ(contiguous.NextRun(100).Count, 3u);  // 7, 8, 9
  EXPECT_EQ(contiguous.NextRun(100).Count, 0u);
  EXPECT_TRUE(contiguous.EndedEarly());

  ExFatExtent loop(vi, 4, false, 6);
  uint64_t clusters = 0;
  for (ClusterRun r = loop.NextRun(100); r.Count; r = loop.NextRun(100)) clusters += r.Count;
  EXPECT_EQ(clusters, 2u);  // 4, 5: each cluster once
  EXPECT_TRUE(loop.EndedEarly());
  EXPECT_EQ(loop.Span().End, ChainEndKind::Loop);
  EXPECT_EQ(loop.Span().Value, 4u);

  ExFatExtent outside(vi, 12, false, 1);
  EXPECT_EQ(outside.NextRun(1).Count, 0u);
  EXPECT_TRUE(outside.EndedEarly());
}

}  // namespace
}  // namespace fatscope
