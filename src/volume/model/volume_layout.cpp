#include "volume/model/volume_layout.h"

#include <algorithm>

#include "volume/layout.h"
#include "volume/questions/consistency.h"

namespace fatscope {

namespace {

namespace boot = layout::boot;

// A sector number of the boot sector that names a structure: 0 and 0xFFFF
// name none, and one past the reserved sectors is no structure of theirs.
bool NamesReservedSector(uint16_t sector, uint16_t reserved) {
  return sector != 0 && sector != boot::kNoBackupBootSector && sector < reserved;
}

uint64_t RoundUp(uint64_t bytes, uint64_t unit) {
  if (unit == 0) return bytes;
  const uint64_t rest = bytes % unit;
  return rest == 0 ? bytes : bytes + (unit - rest);
}

// Whether another partition of the table lies wholly or partly before the
// chosen one's first byte.
bool PartitionsBefore(const MbrRecord& mbr, uint64_t unit, uint64_t volumeOffset) {
  if (mbr.Gpt) {
    for (const GptEntry& e : mbr.Gpt->Used)
      if (e.FirstLba * mbr.Gpt->LbaBytes < volumeOffset) return true;
    return false;
  }
  for (const PartitionEntry& e : mbr.Table) {
    if (e.Type == 0 || e.SectorCount == 0 || e.Type == 0xEE) continue;
    if (e.FirstSector * unit < volumeOffset) return true;
  }
  return false;
}

}  // namespace

uint64_t VolumeLayout::EndByte() const {
  return Regions.empty() ? 0 : Regions.back().FirstByte + Regions.back().Bytes;
}

const LayoutRegion* VolumeLayout::Find(RegionKind kind) const {
  for (const LayoutRegion& r : Regions)
    if (r.Kind == kind) return &r;
  return nullptr;
}

VolumeLayout LayoutOf(const TVolumeInfo& g, const MbrRecord* mbr, int64_t sourceBytes) {
  VolumeLayout l;
  const uint64_t bps = g.BytesPerSector ? g.BytesPerSector : layout::kSectorSize;
  l.HasTable = mbr != nullptr;
  l.Gpt = mbr && mbr->Gpt;
  l.SectorBytes = static_cast<uint32_t>(bps);
  if (mbr) {
    l.SectorBytes = l.Gpt                     ? mbr->Gpt->LbaBytes
                    : mbr->Chosen.SectorBytes ? mbr->Chosen.SectorBytes
                                              : layout::mbr::kSectorBytes;
    l.PartitionNumber = mbr->Chosen.Number ? mbr->Chosen.Number : kFirstPartition;
    l.PartitionBytes = ChosenPartitionBytes(*mbr);
    if (!l.Gpt && mbr->Chosen.SectorBytes && l.PartitionBytes)
      l.PartitionBytes = l.PartitionBytes / layout::mbr::kSectorBytes * mbr->Chosen.SectorBytes;
  }
  l.VolumeOffset = VolumeOffset(g);
  l.VolumeBytes = g.TotalSectors * bps;
  l.SourceBytes = sourceBytes;
  l.Kind = g.Kind;
  l.ClusterBytes = g.BytesPerCluster;
  l.DataClusters = g.DataClusters;
  l.DataStart = l.VolumeOffset + g.DataRegionStart * bps;

  const auto add = [&l](RegionKind kind, uint64_t first, uint64_t bytes, uint32_t copy = 0) {
    if (bytes == 0) return;
    LayoutRegion r;
    r.Kind = kind;
    r.FirstByte = first;
    r.Bytes = bytes;
    r.Copy = copy;
    l.Regions.push_back(r);
  };

  // Before the volume: the tables, then what lies between them and it.
  uint64_t tablesEnd = 0;
  if (mbr) {
    const uint64_t unit = l.SectorBytes;
    add(RegionKind::Mbr, 0, unit);
    tablesEnd = unit;
    if (l.Gpt) {
      const GptHeader& h = mbr->Gpt->Header;
      add(RegionKind::GptHeader, unit, unit);
      const uint64_t arrayBytes = RoundUp(uint64_t{h.EntryCount} * h.EntrySize, unit);
      const uint64_t arrayAt = h.EntryLba * unit;
      if (arrayAt >= 2 * unit && arrayAt + arrayBytes <= l.VolumeOffset) {
        add(RegionKind::Gap, 2 * unit, arrayAt - 2 * unit);
        add(RegionKind::GptEntries, arrayAt, arrayBytes);
        tablesEnd = arrayAt + arrayBytes;
      } else {
        tablesEnd = 2 * unit;
      }
    }
    if (l.VolumeOffset > tablesEnd) {
      add(RegionKind::Gap, tablesEnd, l.VolumeOffset - tablesEnd);
      l.Regions.back().HoldsPartitions = PartitionsBefore(*mbr, unit, l.VolumeOffset);
    }
  }

  // The reserved sectors: the boot sector, FSInfo and the backup where
  // they are (exFAT: its boot region and the backup region after it), the
  // rest in runs between them.
  const uint64_t v = l.VolumeOffset;
  const uint64_t reserved = std::max<uint64_t>(g.ReservedSectors, 1);
  struct Named {
    uint64_t Sector, Sectors;
    RegionKind Kind;
  };
  std::vector<Named> named{{0, 1, RegionKind::BootSector}};
  const FatKindRow& row = KindRow(g.Kind);
  if (row.BootRegion) {
    // The FAT offset is at least two regions (the boot step tests it).
    constexpr uint64_t kRegion = layout::exfat::kRegionSectors;
    named.push_back({1, kRegion - 1, RegionKind::BootRegion});
    named.push_back({kRegion, kRegion, RegionKind::BackupBoot});
  } else if (row.FsInfo) {
    if (NamesReservedSector(g.FsInfoSector, static_cast<uint16_t>(reserved)))
      named.push_back({g.FsInfoSector, 1, RegionKind::FsInfo});
    if (NamesReservedSector(g.BackupBootSector, static_cast<uint16_t>(reserved)) &&
        g.BackupBootSector != g.FsInfoSector)
      named.push_back({g.BackupBootSector, 1, RegionKind::BackupBoot});
  }
  std::sort(named.begin(), named.end(),
            [](const Named& x, const Named& y) { return x.Sector < y.Sector; });
  uint64_t next = 0;
  for (const Named& n : named) {
    add(RegionKind::Reserved, v + next * bps, (n.Sector - next) * bps);
    add(n.Kind, v + n.Sector * bps, n.Sectors * bps);
    next = n.Sector + n.Sectors;
  }
  add(RegionKind::Reserved, v + next * bps, (reserved - next) * bps);

  const uint64_t fatBytes = uint64_t{g.SectorsPerFAT} * bps;
  const uint64_t fatsAt = v + reserved * bps;
  for (uint32_t i = 0; i < g.NumberOfFATs; ++i)
    add(RegionKind::Fat, fatsAt + i * fatBytes, fatBytes, i + 1);
  uint64_t fatsEnd = fatsAt + g.NumberOfFATs * fatBytes;
  if (row.RootRegion) {
    add(RegionKind::RootRegion, v + uint64_t{g.RootSector} * bps, uint64_t{g.RootSectors} * bps);
    fatsEnd += uint64_t{g.RootSectors} * bps;
  }
  // exFAT aligns its heap: the sectors between the FATs and it are
  // reserved ones.
  const uint64_t dataAt = l.DataStart;
  if (dataAt > fatsEnd) add(RegionKind::Reserved, fatsEnd, dataAt - fatsEnd);
  const uint64_t dataBytes = uint64_t{g.DataClusters} * g.BytesPerCluster;
  add(RegionKind::Data, dataAt, dataBytes);
  const uint64_t volumeEnd = v + l.VolumeBytes;
  if (volumeEnd > dataAt + dataBytes)
    add(RegionKind::Tail, dataAt + dataBytes, volumeEnd - dataAt - dataBytes);
  if (l.PartitionBytes > l.VolumeBytes)
    add(RegionKind::PastVolume, volumeEnd, l.PartitionBytes - l.VolumeBytes);
  return l;
}

uint64_t SdAllocationUnit(uint64_t cardBytes) {
  // Capacity up to, and the unit; cards of the old standard (up to 2 GiB)
  // align to small units, SDHC to 4 MiB, and larger cards to 16 MiB.
  static constexpr struct {
    uint64_t UpTo;
    uint64_t Unit;
  } kUnits[] = {
      {8 * kMiB, 8 << 10},     {64 * kMiB, 16 << 10},    {256 * kMiB, 32 << 10},
      {4096 * kMiB, 64 << 10}, {32768 * kMiB, 4 * kMiB},
  };
  for (const auto& u : kUnits)
    if (cardBytes <= u.UpTo) return u.Unit;
  return 16 * kMiB;
}

bool AlignmentFacts::FatsOn(uint64_t unit) const {
  for (const uint64_t at : FatStarts)
    if (!Multiple(at, unit)) return false;
  return true;
}

AlignmentFacts AlignmentOf(const VolumeLayout& layout) {
  AlignmentFacts a;
  a.HasTable = layout.HasTable;
  a.SectorBytes = layout.SectorBytes;
  a.PartitionStart = layout.VolumeOffset;
  a.DataStart = layout.DataStart;
  a.ClusterBytes = layout.ClusterBytes;
  for (const LayoutRegion& r : layout.Regions)
    if (r.Kind == RegionKind::Fat) a.FatStarts.push_back(r.FirstByte);
  a.CardBytes = layout.SourceBytes > 0 ? static_cast<uint64_t>(layout.SourceBytes)
                                       : layout.VolumeOffset + layout.VolumeBytes;
  a.SdUnit = SdAllocationUnit(a.CardBytes);
  a.SdPartitionStart = RoundUp(a.PartitionStart, a.SdUnit);
  a.SdDataStart = RoundUp(a.DataStart, a.SdUnit);
  return a;
}

}  // namespace fatscope
