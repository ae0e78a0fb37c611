#include "volume/questions/cluster_facts.h"

#include <gtest/gtest.h>

#include <vector>

#include "volume/questions/sector_place.h"

namespace fatscope {
namespace {

// A volume of 100 data clusters (2-101) whose FAT has 120 entries, so
// entries 102-119 lie past the data region; every entry 0 but those set.
struct Table {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(120 * 4);
  std::vector<uint8_t> bitmap = std::vector<uint8_t>(13);
  TVolumeInfo vi;
  explicit Table(FatKind kind) {
    vi.Kind = kind;
    vi.DataClusters = 100;
    vi.BytesPerSector = 512;
    vi.SectorsPerCluster = 1;
    vi.BytesPerCluster = 512;
    vi.FAT = FatTable(bytes.data(), 120, kind);
    vi.Bitmap = bitmap.data();
    vi.BitmapBits = 100;
  }
  void Set(uint32_t c, uint32_t v) {
    uint8_t* p = bytes.data();
    switch (vi.Kind) {
      case FatKind::Fat12: {
        uint8_t* at = p + c + c / 2;
        const uint16_t pair = static_cast<uint16_t>(at[0] | at[1] << 8);
        const uint16_t set = c & 1 ? static_cast<uint16_t>((pair & 0x000F) | v << 4)
                                   : static_cast<uint16_t>((pair & 0xF000) | (v & 0x0FFF));
        at[0] = static_cast<uint8_t>(set);
        at[1] = static_cast<uint8_t>(set >> 8);
        return;
      }
      case FatKind::Fat16:
        p[2 * c] = static_cast<uint8_t>(v);
        p[2 * c + 1] = static_cast<uint8_t>(v >> 8);
        return;
      default:
        for (int i = 0; i < 4; ++i) p[4 * c + i] = static_cast<uint8_t>(v >> 8 * i);
    }
  }
  void Allocate(uint32_t c) { bitmap[(c - 2) / 8] |= static_cast<uint8_t>(1 << (c - 2) % 8); }
};

// What each kind's entry values mean to --cluster: the marks of each
// width, FAT32's reserved top bits cleared, links inside and outside the
// data region, the two reserved entries, and clusters past the data region
// and past the FAT.
TEST(ClusterFacts, EntryMeaningPerKind) {
  using U = ClusterUse;
  using M = FatMeaning;
  struct Case {
    FatKind Kind;
    uint32_t Cluster, Value;
    bool Allocated;  // exFAT's bitmap
    U Use;
    M Meaning;
    uint32_t Link;
  } cases[] = {
      {FatKind::Fat32, 0, 0x0FFFFFF8, false, U::Reserved, M::MediaAndFill, 0},
      {FatKind::Fat32, 1, 0x0FFFFFFF, false, U::Reserved, M::EndMarkAndState, 0},
      {FatKind::Fat32, 5, 0, false, U::Free, M::Free, 0},
      {FatKind::Fat32, 5, 0x0FFFFFF7, false, U::Bad, M::Bad, 0},
      {FatKind::Fat32, 5, 0xFFFFFFF7, false, U::Bad, M::Bad, 0},  // top bits cleared
      {FatKind::Fat32, 5, 0x0FFFFFF8, false, U::Used, M::EndOfChain, 0},
      {FatKind::Fat32, 5, 0x0FFFFFF0, false, U::Used, M::ReservedValue, 0},
      {FatKind::Fat32, 5, 1, false, U::Used, M::LinkOutside, 1},
      {FatKind::Fat32, 5, 102, false, U::Used, M::LinkOutside, 102},
      {FatKind::Fat32, 5, 0x10000065, false, U::Used, M::Next, 101},
      {FatKind::Fat32, 110, 0, false, U::PastVolume, M::Free, 0},
      {FatKind::Fat32, 110, 0x0FFFFFF7, false, U::PastVolume, M::Bad, 0},
      {FatKind::Fat32, 200, 0, false, U::PastVolume, M::None, 0},
      {FatKind::Fat16, 1, 0xFFFF, false, U::Reserved, M::EndMarkAndState, 0},
      {FatKind::Fat16, 7, 0xFFF7, false, U::Bad, M::Bad, 0},
      {FatKind::Fat16, 7, 0xFFF8, false, U::Used, M::EndOfChain, 0},
      {FatKind::Fat16, 7, 0xFFF6, false, U::Used, M::ReservedValue, 0},
      {FatKind::Fat16, 7, 0x0FF7, false, U::Used, M::LinkOutside, 0x0FF7},
      {FatKind::Fat16, 7, 8, false, U::Used, M::Next, 8},
      {FatKind::Fat12, 6, 0xFF7, false, U::Bad, M::Bad, 0},
      {FatKind::Fat12, 7, 0xFFF, false, U::Used, M::EndOfChain, 0},
      {FatKind::Fat12, 7, 0xFF0, false, U::Used, M::ReservedValue, 0},
      {FatKind::Fat12, 9, 3, false, U::Used, M::Next, 3},
      {FatKind::ExFat, 0, 0xFFFFFFF8, false, U::Reserved, M::MediaAndFill, 0},
      {FatKind::ExFat, 1, 0xFFFFFFFF, false, U::Reserved, M::Fill, 0},
      {FatKind::ExFat, 5, 0, true, U::Used, M::NoLink, 0},
      {FatKind::ExFat, 5, 0, false, U::Free, M::NoLink, 0},
      {FatKind::ExFat, 5, 0xFFFFFFF7, true, U::Bad, M::Bad, 0},
      {FatKind::ExFat, 5, 0xFFFFFFFF, false, U::Free, M::EndOfChain, 0},
      {FatKind::ExFat, 5, 0xFFFFFFF8, true, U::Used, M::ReservedValue, 0},
      {FatKind::ExFat, 5, 0x0FFFFFF7, true, U::Used, M::LinkOutside, 0x0FFFFFF7},
      {FatKind::ExFat, 5, 6, true, U::Used, M::Next, 6},
      {FatKind::ExFat, 200, 0, false, U::PastVolume, M::None, 0},
  };
  for (const Case& c : cases) {
    Table t(c.Kind);
    if (c.Cluster < 120) t.Set(c.Cluster, c.Value);  // past the FAT: no entry to set
    if (c.Allocated) t.Allocate(c.Cluster);
    const ClusterFacts f = ClusterFactsOf(t.vi, c.Cluster);
    SCOPED_TRACE(::testing::Message() << FatKindName(c.Kind) << " cluster " << c.Cluster
                                      << " value " << std::hex << c.Value);
    EXPECT_EQ(f.Use, c.Use);
    EXPECT_EQ(f.Meaning, c.Meaning);
    EXPECT_EQ(f.HasEntry, c.Cluster < 120);
    if (f.HasEntry) {
      EXPECT_EQ(f.Raw, c.Value & (c.Kind == FatKind::Fat12 ? 0xFFF : 0xFFFFFFFF));
    }
    if (c.Meaning == M::Next || c.Meaning == M::LinkOutside) {
      EXPECT_EQ(f.Link, c.Link);
    }
    // A range's runs tell the same state.
    EXPECT_EQ(ClusterUseOf(t.vi, c.Cluster), c.Use);
  }
}

// The map counts exFAT's clusters by the bitmap first: an allocated
// cluster with the bad mark is used there, bad to the lookups.
TEST(ClusterFacts, MapCountsTheBitmapBeforeTheBadMark) {
  Table t(FatKind::ExFat);
  t.Set(4, 0xFFFFFFF7);
  t.Allocate(4);
  t.Set(5, 0xFFFFFFF7);
  t.Allocate(6);
  uint32_t free = 0, bad = 0, used = 0;
  CountBitmapUse(t.vi, 2, 102, free, bad, used);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(bad, 1u);
  EXPECT_EQ(free, 97u);
  EXPECT_EQ(ClusterUseOf(t.vi, 4), ClusterUse::Bad);
}

// The damaged bytes of a holder, as ranges of its own bytes: each hit's
// clusters at its chain index, and a file's bytes past its size as slack,
// a range across the size split at it; a directory keeps every byte.
TEST(ClusterFacts, DamageOfAHolderSplitsSlackAtTheSize) {
  Table t(FatKind::Fat32);
  t.vi.DataRegionStart = 100;  // cluster 2 at byte 51200
  const auto at = [&](uint32_t c, uint64_t off) { return ClusterByte(t.vi, c) + off; };
  DamagePlaces damage;
  // In cluster 10: bytes 100-199; cluster 20: 0-511 and cluster 21: 0-9.
  damage.DataBytes = {{at(10, 100), at(10, 199)}, {at(20, 0), at(21, 9)}};
  // The holder's chain: clusters 10 (index 0), then 20-21 (indexes 1-2).
  const ClusterHit first{10, 1, 0, 0}, second{20, 2, 1, 0};
  const std::vector<const ClusterHit*> hits{&first, &second};
  struct Case {
    OwnerKind Kind;
    uint64_t Size;
    std::vector<std::pair<uint64_t, uint64_t>> Ranges;
    uint64_t Bytes, Slack;
  } cases[] = {
      {OwnerKind::File, 2000, {{100, 199}, {512, 1033}}, 622, 0},
      {OwnerKind::File, 700, {{100, 199}, {512, 699}}, 288, 334},
      {OwnerKind::File, 150, {{100, 149}}, 50, 572},
      {OwnerKind::File, 0, {}, 0, 622},
      {OwnerKind::Directory, 0, {{100, 199}, {512, 1033}}, 622, 0},
  };
  for (const Case& c : cases) {
    ClusterOwnerInfo owner;
    owner.Kind = c.Kind;
    owner.Size = c.Size;
    const OwnerDamage d = DamageOf(t.vi, owner, hits, damage);
    SCOPED_TRACE(c.Size);
    ASSERT_EQ(d.Ranges.size(), c.Ranges.size());
    for (size_t i = 0; i < c.Ranges.size(); ++i) {
      EXPECT_EQ(d.Ranges[i].First, c.Ranges[i].first);
      EXPECT_EQ(d.Ranges[i].Last, c.Ranges[i].second);
    }
    EXPECT_EQ(d.Bytes, c.Bytes);
    EXPECT_EQ(d.Slack, c.Slack);
  }
  // Of the damaged bytes, those of clusters no live chain holds.
  ClusterOwners owners;
  owners.Owners.resize(1);
  owners.Hits = {first};
  EXPECT_EQ(UnheldDamagedBytes(t.vi, owners, damage), 522u);
  owners.Owners[0].Deleted = true;
  EXPECT_EQ(UnheldDamagedBytes(t.vi, owners, damage), 622u);
}

}  // namespace
}  // namespace fatscope
