/*
 * Tests how sectors and damaged byte ranges are placed on a volume: PlaceSector names the region
 * of an absolute sector, with its cluster and offset in the data or its entry range in a FAT or
 * root region; PlaceDamage sorts ranges into structures, clusters and bytes beyond the data;
 * ParseBadMap reads ranges from a mapfile or a block list. A partitioned FAT16 volume and an
 * unpartitioned exFAT one give the layouts.
 */
#include "volume/questions/sector_place.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/exceptions.h"
#include "volume/disk/bad_map.h"
#include "volume/layout.h"

namespace fatscope {
namespace {

// A FAT16 volume in a partition at sector 2048: 4 reserved sectors, two
// FATs of 8 sectors, a root region of 2 sectors, clusters of 4 sectors,
// 100 data clusters and a tail of 3 sectors.
struct Volume {
  TVolumeInfo vi;
  MbrRecord mbr;
  VolumeLayout layout;
  Volume() {
    vi.Kind = FatKind::Fat16;
    vi.PartitionStart = 2048;
    vi.BytesPerSector = 512;
    vi.SectorsPerCluster = 4;
    vi.BytesPerCluster = 2048;
    vi.ReservedSectors = 4;
    vi.NumberOfFATs = 2;
    vi.SectorsPerFAT = 8;
    // Counted from the partition start: 4 reserved plus two FATs of 8 put the root at 20 and the
    // data at 22.
    vi.RootSector = 20;
    vi.RootSectors = 2;
    vi.FirstDataSector = 22;
    vi.DataRegionStart = 22;
    vi.DataClusters = 100;
    // 422 sectors up to the end of the data region, then a 3-sector tail.
    vi.TotalSectors = 4 + 16 + 2 + 400 + 3;
    layout = LayoutOf(vi, &mbr, -1);
  }
};

// An exFAT volume without a partition table: FAT offset 128, one FAT of
// 8 sectors, the heap at 256 (aligned), clusters of 8 sectors, 100 of
// them and a tail of 5 sectors.
struct ExFatVolume {
  TVolumeInfo vi;
  VolumeLayout layout;
  ExFatVolume() {
    vi.Kind = FatKind::ExFat;
    vi.BytesPerSector = 512;
    vi.SectorsPerCluster = 8;
    vi.BytesPerCluster = 4096;
    vi.ReservedSectors = 128;
    vi.NumberOfFATs = 1;
    vi.SectorsPerFAT = 8;
    vi.FirstDataSector = 256;
    vi.DataRegionStart = 256;
    vi.DataClusters = 100;
    vi.TotalSectors = 256 + 800 + 5;
    // With no partition table the volume starts at sector 0, so its sectors are absolute.
    layout = LayoutOf(vi, nullptr, -1);
  }
};

TEST(PlaceSector, IsTheExactInverseOfClusterPositionAndNamesEveryRegion) {
  Volume v;
  for (uint32_t c = 2; c < 102; ++c) {
    const uint64_t sector = ClusterPosition(v.vi, c) / 512;
    EXPECT_EQ(ClusterByte(v.vi, c), ClusterPosition(v.vi, c));
    // Cluster c begins at sector 2048 + 22 + 4(c - 2); each of its 4 sectors must map back with
    // offsets stepping by 512.
    for (uint64_t s = sector; s < sector + 4; ++s) {
      const SectorPlace p = PlaceSector(v.layout, v.vi, &v.mbr, s);
      ASSERT_EQ(p.Region, RegionKind::Data) << s;
      EXPECT_EQ(p.Cluster, c);
      EXPECT_EQ(p.Offset, (s - sector) * 512);
    }
  }
  // Every other sector gets no cluster number.
  const struct {
    uint64_t Sector;
    RegionKind Region;
    uint64_t First, Last;
  } cases[] = {
      {0, RegionKind::Mbr, 0, 0},
      {2047, RegionKind::Gap, 0, 0},
      {2048, RegionKind::BootSector, 0, 0},
      {2051, RegionKind::Reserved, 0, 0},
      {2052, RegionKind::Fat, 0, 255},      // copy 1
      {2067, RegionKind::Fat, 1792, 2047},  // copy 2's last sector
      {2068, RegionKind::RootRegion, 0, 15},
      {2069, RegionKind::RootRegion, 16, 31},
      {2048 + 422, RegionKind::Tail, 0, 0},
      {2048 + 424, RegionKind::Tail, 0, 0},
      {2048 + 425, RegionKind::PastVolume, 0, 0},
      {UINT64_MAX, RegionKind::PastVolume, 0, 0},
  };
  // FAT16 entries are 2 bytes, 256 a sector, so copy 2's last sector (2067) holds 1792 to 2047;
  // root entries are 32 bytes, 16 a sector. Data spans 2070 to 2469, the tail 2470 to 2472.
  for (const auto& c : cases) {
    const SectorPlace p = PlaceSector(v.layout, v.vi, &v.mbr, c.Sector);
    EXPECT_EQ(p.Region, c.Region) << c.Sector;
    if (c.Region == RegionKind::Fat || c.Region == RegionKind::RootRegion) {
      EXPECT_EQ(p.FirstEntry, c.First) << c.Sector;
      EXPECT_EQ(p.LastEntry, c.Last) << c.Sector;
    }
  }
  // Copies are numbered from 1.
  EXPECT_EQ(PlaceSector(v.layout, v.vi, &v.mbr, 2067).Copy, 2u);
}

TEST(PlaceSector, ExFatRegionsComeFromItsOwnGeometry) {
  // The boot region and its backup, the FAT at its offset (4-byte
  // entries), the alignment before the heap, and cluster 2 at the heap.
  ExFatVolume v;
  const struct {
    uint64_t Sector;
    RegionKind Region;
    uint64_t First, Last;  // Fat: entries; Data: cluster, offset
  } cases[] = {
      {0, RegionKind::BootSector, 0, 0},   {1, RegionKind::BootRegion, 0, 0},
      {11, RegionKind::BootRegion, 0, 0},  {12, RegionKind::BackupBoot, 0, 0},
      {23, RegionKind::BackupBoot, 0, 0},  {24, RegionKind::Reserved, 0, 0},
      {128, RegionKind::Fat, 0, 127},      {135, RegionKind::Fat, 896, 1023},
      {136, RegionKind::Reserved, 0, 0},   {256, RegionKind::Data, 2, 0},
      {263, RegionKind::Data, 2, 3584},    {264, RegionKind::Data, 3, 0},
      {256 + 800, RegionKind::Tail, 0, 0}, {256 + 805, RegionKind::PastVolume, 0, 0},
  };
  // exFAT entries are 4 bytes, 128 a sector, so FAT sector 135 holds 896 to 1023; sectors 136 to
  // 255 pad up to the heap. Sector 263 is cluster 2's last, at offset 7 × 512 = 3584.
  for (const auto& c : cases) {
    const SectorPlace p = PlaceSector(v.layout, v.vi, nullptr, c.Sector);
    EXPECT_EQ(p.Region, c.Region) << c.Sector;
    if (c.Region == RegionKind::Fat) {
      EXPECT_EQ(p.Copy, 1u) << c.Sector;
      EXPECT_EQ(p.FirstEntry, c.First) << c.Sector;
      EXPECT_EQ(p.LastEntry, c.Last) << c.Sector;
    }
    if (c.Region == RegionKind::Data) {
      EXPECT_EQ(p.Cluster, c.First) << c.Sector;
      EXPECT_EQ(p.Offset, c.Last) << c.Sector;
      // The volume starts at byte 0, so cluster byte plus offset is the sector's byte.
      EXPECT_EQ(ClusterByte(v.vi, p.Cluster) + p.Offset, c.Sector * 512);
    }
  }
  // Damage to the heap's first sector is cluster 2's, not a structure's.
  const DamagePlaces d = PlaceDamage(v.layout, v.vi, {{256 * 512, 256 * 512 + 511}});
  EXPECT_TRUE(d.Structures.empty());
  ASSERT_EQ(d.Clusters.size(), 1u);
  EXPECT_EQ(d.Clusters[0].First, 2u);
  EXPECT_EQ(d.Clusters[0].Last, 2u);
}

TEST(PlaceDamage, SplitsRangesByWhatTheyHit) {
  Volume v;
  const uint64_t start = 2048 * 512;
  // The boot sector, FAT 1's first 600 bytes, clusters 3 to 4 and the tail.
  const std::vector<ByteRange> ranges = {
      {start, start + 511},
      {start + 4 * 512, start + 4 * 512 + 599},
      {ClusterPosition(v.vi, 3) + 100, ClusterPosition(v.vi, 4) + 10},
      {start + 423 * 512, start + 426 * 512 - 1}};
  // 600 FAT bytes are entries 0 to 299; the last range takes tail sectors 423 and 424 plus sector
  // 425, past the volume. The cluster range ends 10 bytes into cluster 4.
  const DamagePlaces d = PlaceDamage(v.layout, v.vi, ranges);
  ASSERT_EQ(d.Structures.size(), 2u);
  EXPECT_EQ(d.Structures[0].Region, RegionKind::BootSector);
  EXPECT_EQ(d.Structures[1].Region, RegionKind::Fat);
  EXPECT_EQ(d.Structures[1].Copy, 1u);
  EXPECT_EQ(d.Structures[1].Last, 299u);
  ASSERT_EQ(d.Clusters.size(), 1u);
  EXPECT_EQ(d.Clusters[0].First, 3u);
  EXPECT_EQ(d.Clusters[0].Last, 4u);
  EXPECT_EQ(d.DataTailBytes, 2u * 512);
  EXPECT_EQ(d.PastVolumeBytes, 512u);
}

TEST(ParseBadMap, TakesMapfilesAndListsAndNamesTheFirstBadLine) {
  // Blocks marked + are good and -, *, / and ? bad; the line after the comment yields no block.
  // Adjacent and overlapping bad blocks merge: 0x400 with 0x600, 0x1000 with 0x1080.
  const std::vector<ByteRange> map = ParseBadMap(
      "# Mapfile\n0x00000000  ?  1\n0x0  0x400  +\n0x400 0x200 -\n0x600 0x200 *\n"
      "0x1000 0x100 /\n0x2000 0x100 ?\n0x1080 0x100 -\n",
      "m", 512);
  ASSERT_EQ(map.size(), 3u);  // 0x400-0x7FF; 0x1000-0x117F; 0x2000-0x20FF
  EXPECT_EQ(map[0].First, 0x400u);
  EXPECT_EQ(map[0].Last, 0x7FFu);
  EXPECT_EQ(map[1].Last, 0x117Fu);
  // List entries are block numbers in units of the third argument; 3 and 4 merge, and blank and #
  // lines are skipped.
  const std::vector<ByteRange> list = ParseBadMap("3\n\n4\n# a note\n10\n", "l", 4096);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].First, 3u * 4096);
  EXPECT_EQ(list[0].Last, 5u * 4096 - 1);
  // Past 2^64: clipped, not wrapped.
  const std::vector<ByteRange> far = ParseBadMap("0 +\n0xFFFFFFFFFFFFFF00 0x1000 -\n", "f", 512);
  EXPECT_EQ(far[0].Last, UINT64_MAX);
  // Each bad text must be reported at its first bad line, counting from 1: a block with no status,
  // too many fields, a word that is no number, a number past 64 bits.
  for (const auto& [text, line] :
       std::vector<std::pair<std::string, int>>{{"0 +\n0 10 -\n0 10\n", 3},
                                                {"0 + 1 2\n", 1},
                                                {"1\n2\nx\n", 3},
                                                {"0 +\n0 0x 1\n", 2},
                                                {"0 +\n99999999999999999999 1 -\n", 2}}) {
    try {
      ParseBadMap(text, "bad.map", 512);
      ADD_FAILURE() << text;
    } catch (const EMalformedInput& e) {
      EXPECT_NE(e.Message().find("bad.map line " + std::to_string(line) + ":"), std::string::npos)
          << e.Message();
    }
  }
}

}  // namespace
}  // namespace fatscope
