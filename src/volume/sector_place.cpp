/*
 * Places a source byte or sector by computing the volume's regions straight from boot sector
 * fields and the partition record: partition structures before the volume, then the reserved
 * sectors, the FAT copies, the root region, the clusters and the tail. PlaceSector turns a sector
 * number into a byte and calls PlaceByte, which tests the regions in order, subtracting each
 * region's length. PlaceDamage lays out the same regions as byte pieces and intersects the sorted
 * damage ranges with them, merging cluster hits and keeping one StructureHit per structure.
 */
#include "volume/sector_place.h"

#include <algorithm>

namespace fatscope {

namespace {

// The FAT entries that bytes [from, to) of a FAT copy hold, even in part.
void FatEntries(FatKind kind, uint64_t from, uint64_t to, SectorPlace& p) {
  switch (kind) {
    case FatKind::Fat32:
      // FAT32 entries take 4 bytes: bytes 8 to 15 give entries 2 and 3.
      p.FirstEntry = from / 4, p.LastEntry = (to - 1) / 4;
      break;
    case FatKind::Fat16:
      p.FirstEntry = from / 2, p.LastEntry = (to - 1) / 2;
      break;
    default:  // entry e in bytes e * 3 / 2 and the one after it
      // Example: bytes [0, 3) give entries 0 to 1, since byte 2 holds half of entry 1.
      p.FirstEntry = from * 2 / 3, p.LastEntry = ((to - 1) * 2 + 1) / 3;
      break;
  }
}

}  // namespace

uint32_t SourceSectorBytes(const TVolumeInfo& vi, const MbrRecord* mbr) {
  if (mbr) return vi.PartitionSectorBytes ? vi.PartitionSectorBytes : layout::mbr::kSectorBytes;
  return vi.BytesPerSector ? vi.BytesPerSector : layout::kSectorSize;
}

SectorPlace PlaceByte(const TVolumeInfo& vi, const BootSectorRecord& boot, const MbrRecord* mbr,
                      uint64_t byte, uint32_t bytes) {
  SectorPlace p;
  p.Byte = byte;
  const uint64_t start = VolumeOffset(vi);
  if (byte < start) {
    const uint32_t unit = SourceSectorBytes(vi, mbr);
    // Before the volume, positions count in the source's sector unit.
    const uint64_t lba = byte / unit;
    p.Region = SectorRegion::BeforeVolume;
    if (mbr && lba == 0) p.Region = SectorRegion::Mbr;
    if (mbr && mbr->Gpt) {
      const GptHeader& h = mbr->Gpt->Header;
      const uint32_t lbaBytes = mbr->Gpt->LbaBytes ? mbr->Gpt->LbaBytes : unit;
      const uint64_t gptLba = byte / lbaBytes;
      // The entry array's length in LBAs, rounded up: 128 entries of 128 bytes in 512-byte LBAs
      // take 32.
      const uint64_t arrayLbas = (uint64_t{h.EntryCount} * h.EntrySize + lbaBytes - 1) / lbaBytes;
      if (gptLba == 1) p.Region = SectorRegion::GptHeader;
      // This test comes after the header test, so it takes precedence when both match.
      if (gptLba >= h.EntryLba && gptLba - h.EntryLba < arrayLbas && h.EntryLba > 1)
        p.Region = SectorRegion::GptEntries;
    }
    return p;
  }
  const uint64_t b = boot.BytesPerSector ? boot.BytesPerSector : layout::kSectorSize;
  const uint64_t rel = byte - start;
  const uint64_t vs = rel / b, within = rel % b;
  p.VolumeSector = vs;
  // Region keeps its default PastVolume.
  if (vs >= boot.TotalSectors) return p;  // PastVolume
  const uint64_t span = std::min<uint64_t>(bytes ? bytes : 1, b - within);
  if (vs < boot.ReservedSectors) {
    p.Region = vs == 0 ? SectorRegion::BootSector : SectorRegion::Reserved;
    // FsInfo and BackupBoot apply only on FAT32 and never to sector 0.
    if (vi.Kind == FatKind::Fat32 && vs != 0 && vs == boot.FsInfoSector)
      p.Region = SectorRegion::FsInfo;
    if (vi.Kind == FatKind::Fat32 && vs != 0 && vs == boot.BackupBootSector)
      p.Region = SectorRegion::BackupBoot;
    return p;
  }
  const uint64_t fats = uint64_t{boot.NumberOfFats} * boot.SectorsPerFat;
  const uint64_t inFats = vs - boot.ReservedSectors;
  if (inFats < fats) {
    p.Region = SectorRegion::Fat;
    // Copies count from 1: with 100 sectors per FAT, inFats 250 is copy 3, sector 50 within it.
    p.Copy = static_cast<uint32_t>(inFats / boot.SectorsPerFat) + 1;
    // Byte offset inside this copy, from which FAT entries are derived.
    const uint64_t at = (inFats % boot.SectorsPerFat) * b + within;
    FatEntries(vi.Kind, at, at + span, p);
    return p;
  }
  const uint64_t inRoot = inFats - fats;
  if (inRoot < boot.RootSectors) {
    p.Region = SectorRegion::RootRegion;
    const uint64_t at = inRoot * b + within;
    p.FirstEntry = at / layout::dir::kEntrySize;
    p.LastEntry = (at + span - 1) / layout::dir::kEntrySize;
    return p;
  }
  const uint64_t inData = vs - DataRegionSector(boot);
  const uint64_t spc = boot.SectorsPerCluster ? boot.SectorsPerCluster : 1;
  const uint64_t cluster = inData / spc;
  // Sectors past the last cluster that are still inside the volume.
  if (cluster >= vi.DataClusters) {
    p.Region = SectorRegion::DataTail;
    return p;
  }
  p.Region = SectorRegion::Cluster;
  p.Cluster = static_cast<uint32_t>(cluster + layout::fat::kFirstDataCluster);
  // Example: 4 sectors per cluster of 512 bytes, inData 6 and within 10 give Offset 1034.
  p.Offset = static_cast<uint32_t>((inData % spc) * b + within);
  return p;
}

SectorPlace PlaceSector(const TVolumeInfo& vi, const BootSectorRecord& boot, const MbrRecord* mbr,
                        uint64_t sector) {
  const uint32_t unit = SourceSectorBytes(vi, mbr);
  if (sector > UINT64_MAX / unit) {
    SectorPlace p;
    p.Byte = UINT64_MAX;
    p.VolumeSector = UINT64_MAX;
    return p;
  }
  return PlaceByte(vi, boot, mbr, sector * unit, unit);
}

uint64_t ClusterByte(const TVolumeInfo& vi, const BootSectorRecord& boot, uint32_t cluster) {
  const uint64_t b = boot.BytesPerSector;
  // Cluster 2 begins the data region; the sum is made in 64 bits.
  return VolumeOffset(vi) +
         (DataRegionSector(boot) + uint64_t{cluster - 2u} * boot.SectorsPerCluster) * b;
}

uint64_t VolumeEndByte(const TVolumeInfo& vi, const BootSectorRecord& boot) {
  const uint64_t b = boot.BytesPerSector ? boot.BytesPerSector : layout::kSectorSize;
  return VolumeOffset(vi) + boot.TotalSectors * b;
}

DamagePlaces PlaceDamage(const TVolumeInfo& vi, const BootSectorRecord& boot, const MbrRecord*,
                         const std::vector<ByteRange>& ranges) {
  DamagePlaces out;
  const uint64_t b = boot.BytesPerSector ? boot.BytesPerSector : layout::kSectorSize;
  const uint64_t v = VolumeOffset(vi);
  const uint64_t clusterBytes = uint64_t{boot.SectorsPerCluster} * b;
  // Regions as source byte intervals [from, to), in order.
  struct Piece {
    SectorRegion Region;
    uint32_t Copy;
    uint64_t From, To;
  };
  std::vector<Piece> pieces;
  // Turns count volume sectors from `first` into a source byte interval [from, to).
  const auto sectors = [&](uint64_t first, uint64_t count) {
    return std::pair<uint64_t, uint64_t>{v + first * b, v + (first + count) * b};
  };
  const uint64_t total = boot.TotalSectors;
  const auto add = [&](SectorRegion r, uint32_t copy, std::pair<uint64_t, uint64_t> span) {
    pieces.push_back({r, copy, span.first, span.second});
  };
  if (v > 0) pieces.push_back({SectorRegion::BeforeVolume, 0, 0, v});
  // Each reserved sector gets its own piece, except that runs of plain Reserved sectors are joined
  // into one.
  for (uint64_t s = 0; s < boot.ReservedSectors; ++s) {
    SectorRegion r = s == 0 ? SectorRegion::BootSector : SectorRegion::Reserved;
    if (vi.Kind == FatKind::Fat32 && s != 0 && s == boot.FsInfoSector) r = SectorRegion::FsInfo;
    if (vi.Kind == FatKind::Fat32 && s != 0 && s == boot.BackupBootSector)
      r = SectorRegion::BackupBoot;
    if (!pieces.empty() && pieces.back().Region == r && r == SectorRegion::Reserved)
      pieces.back().To = sectors(s, 1).second;
    else
      add(r, 0, sectors(s, 1));
  }
  for (uint32_t k = 0; k < boot.NumberOfFats; ++k)
    add(SectorRegion::Fat, k + 1,
        sectors(boot.ReservedSectors + uint64_t{k} * boot.SectorsPerFat, boot.SectorsPerFat));
  // A root region piece is added only when RootSectors is nonzero.
  if (boot.RootSectors)
    add(SectorRegion::RootRegion, 0,
        sectors(boot.ReservedSectors + uint64_t{boot.NumberOfFats} * boot.SectorsPerFat,
                boot.RootSectors));
  const uint64_t data = DataRegionSector(boot);
  // The cluster heap covers only DataClusters clusters; the leftover sectors form DataTail.
  const uint64_t dataSectors = uint64_t{vi.DataClusters} * boot.SectorsPerCluster;
  add(SectorRegion::Cluster, 0, sectors(data, dataSectors));
  if (data + dataSectors < total)
    add(SectorRegion::DataTail, 0, sectors(data + dataSectors, total - data - dataSectors));
  const uint64_t volumeEnd = sectors(total, 0).first;

  for (const ByteRange& r : ranges) {
    const uint64_t from = r.First;
    // A Last of UINT64_MAX keeps `to` at UINT64_MAX instead of wrapping to 0.
    const uint64_t to = r.Last == UINT64_MAX ? UINT64_MAX : r.Last + 1;
    if (to > volumeEnd) out.PastVolumeBytes += to - std::max(from, volumeEnd);
    for (const Piece& p : pieces) {
      const uint64_t a = std::max(from, p.From), z = std::min(to, p.To);
      if (a >= z) continue;
      if (p.Region == SectorRegion::Cluster) {
        const auto c1 = static_cast<uint32_t>((a - p.From) / clusterBytes + 2);
        const auto c2 = static_cast<uint32_t>((z - 1 - p.From) / clusterBytes + 2);
        // Joins the previous cluster range when it touches or overlaps it, which relies on the
        // ranges being sorted.
        if (!out.Clusters.empty() && out.Clusters.back().Last + 1 >= c1)
          out.Clusters.back().Last = std::max(out.Clusters.back().Last, c2);
        else
          out.Clusters.push_back({c1, c2});
        out.DataBytes.push_back({a, z - 1});
        continue;
      }
      if (p.Region == SectorRegion::DataTail) {
        out.DataTailBytes += z - a;
        continue;
      }
      StructureHit hit;
      hit.Region = p.Region;
      hit.Copy = p.Copy;
      hit.Bytes = z - a;
      if (p.Region == SectorRegion::Fat || p.Region == SectorRegion::RootRegion) {
        SectorPlace place;
        if (p.Region == SectorRegion::Fat) {
          FatEntries(vi.Kind, a - p.From, z - p.From, place);
        } else {
          place.FirstEntry = (a - p.From) / layout::dir::kEntrySize;
          place.LastEntry = (z - 1 - p.From) / layout::dir::kEntrySize;
        }
        hit.First = place.FirstEntry;
        hit.Last = place.LastEntry;
      } else if (p.Region == SectorRegion::BeforeVolume) {
        hit.First = a;
        hit.Last = z - 1;
      } else {
        // Any other structure is reported as volume sector numbers counted from v.
        hit.First = (a - v) / b;
        hit.Last = (z - 1 - v) / b;
      }
      // One hit per structure: later ranges widen it.
      StructureHit* same = nullptr;
      // Keeps the last match. Reserved hits join only one they touch, so reserved sectors hit far
      // apart stay separate; every other Region and Copy pair collects into one hit.
      for (StructureHit& h : out.Structures)
        if (h.Region == hit.Region && h.Copy == hit.Copy &&
            (hit.Region != SectorRegion::Reserved || h.Last + 1 >= hit.First))
          same = &h;
      if (same) {
        same->Last = std::max(same->Last, hit.Last);
        same->First = std::min(same->First, hit.First);
        same->Bytes += hit.Bytes;
      } else {
        out.Structures.push_back(hit);
      }
    }
  }
  return out;
}

}  // namespace fatscope
