/*
 * Maps source bytes and sectors to the layout regions they fall in, and splits damaged byte ranges
 * into structure hits, merged data clusters and damaged data byte ranges. PlaceSector turns a
 * sector number into a byte and passes it to PlaceByte, which scans layout.Regions for the region
 * holding it. PlaceDamage builds an ordered list of pieces once and intersects each damage range
 * with it. HitsByOwner, DamageOf and UnheldDamagedBytes then read PlaceDamage's DataBytes with
 * binary searches, so those ranges must stay in source order.
 */
#include "volume/questions/sector_place.h"

#include <algorithm>

namespace fatscope {

namespace {

// The FAT entries that bytes [from, to) of a FAT copy hold, even in part.
void FatEntries(FatKind kind, uint64_t from, uint64_t to, SectorPlace& p) {
  // The last entry is taken at byte `to - 1`, so an entry the range covers only in part still
  // counts; `to` must be greater than `from`.
  p.FirstEntry = EntryAtByte(from, kind), p.LastEntry = LastEntryAtByte(to - 1, kind);
}

}  // namespace

uint32_t SourceSectorBytes(const TVolumeInfo& vi, const MbrRecord* mbr) {
  // With a partition table, sector numbers count in the table's unit, and the MBR default is used
  // when the volume records none.
  if (mbr) return vi.PartitionSectorBytes ? vi.PartitionSectorBytes : layout::mbr::kSectorBytes;
  return vi.BytesPerSector ? vi.BytesPerSector : layout::kSectorSize;
}

SectorPlace PlaceByte(const VolumeLayout& layout, const TVolumeInfo& vi, uint64_t byte,
                      uint32_t bytes) {
  SectorPlace p;
  p.Byte = byte;
  const uint64_t start = layout.VolumeOffset;
  const uint64_t b = vi.BytesPerSector ? vi.BytesPerSector : layout::kSectorSize;
  // VolumeSector is set only for bytes at or after the volume's start; bytes before it keep 0.
  if (byte >= start) p.VolumeSector = (byte - start) / b;
  if (byte >= start && p.VolumeSector >= vi.TotalSectors) return p;  // PastVolume
  // A byte before the volume is Gap and any other byte is PastVolume until a region is matched; a
  // byte in the volume that no region covers stays PastVolume.
  p.Region = byte < start ? RegionKind::Gap : RegionKind::PastVolume;
  const LayoutRegion* in = nullptr;
  for (const LayoutRegion& r : layout.Regions) {
    // Written as a difference so that FirstByte + Bytes cannot overflow.
    if (byte >= r.FirstByte && byte - r.FirstByte < r.Bytes) {
      in = &r;
      break;
    }
  }
  if (!in) return p;
  p.Region = in->Kind;
  const uint64_t at = byte - in->FirstByte;
  const uint64_t within = byte >= start ? (byte - start) % b : 0;
  // The span stops at the end of the volume sector: with 512-byte sectors, 700 bytes into the
  // volume and bytes = 512, within is 188 and span is 324.
  const uint64_t span = std::min<uint64_t>(bytes ? bytes : 1, b - within);
  switch (in->Kind) {
    case RegionKind::Fat:
      p.Copy = in->Copy;
      FatEntries(vi.Kind, at, at + span, p);
      break;
    case RegionKind::RootRegion:
      p.FirstEntry = at / layout::dir::kEntrySize;
      p.LastEntry = (at + span - 1) / layout::dir::kEntrySize;
      break;
    case RegionKind::Data: {
      // A zero cluster size falls back to the sector size, so the division below never divides by
      // zero.
      const uint64_t cb = vi.BytesPerCluster ? vi.BytesPerCluster : b;
      // Example: with 4096-byte clusters and at = 10000, the cluster is 2 past kFirstDataCluster
      // and Offset is 1808.
      p.Cluster = static_cast<uint32_t>(at / cb + layout::fat::kFirstDataCluster);
      p.Offset = static_cast<uint32_t>(at % cb);
      break;
    }
    default:
      break;
  }
  return p;
}

SectorPlace PlaceSector(const VolumeLayout& layout, const TVolumeInfo& vi, const MbrRecord* mbr,
                        uint64_t sector) {
  const uint32_t unit = SourceSectorBytes(vi, mbr);
  // sector * unit would overflow 64 bits, so the result is a PastVolume place with Byte and
  // VolumeSector saturated.
  if (sector > UINT64_MAX / unit) {
    SectorPlace p;
    p.Byte = UINT64_MAX;
    p.VolumeSector = UINT64_MAX;
    return p;
  }
  return PlaceByte(layout, vi, sector * unit, unit);
}

uint64_t VolumeEndByte(const TVolumeInfo& vi) {
  const uint64_t b = vi.BytesPerSector ? vi.BytesPerSector : layout::kSectorSize;
  return VolumeOffset(vi) + vi.TotalSectors * b;
}

DamagePlaces PlaceDamage(const VolumeLayout& layout, const TVolumeInfo& vi,
                         const std::vector<ByteRange>& ranges) {
  DamagePlaces out;
  const uint64_t b = vi.BytesPerSector ? vi.BytesPerSector : layout::kSectorSize;
  const uint64_t v = layout.VolumeOffset;
  const uint64_t clusterBytes = vi.BytesPerCluster ? vi.BytesPerCluster : b;
  // The layout's regions inside the volume as source byte intervals
  // [From, To), in order, after one piece for all that lies before it.
  struct Piece {
    RegionKind Region;
    uint32_t Copy;
    uint64_t From, To;
  };
  std::vector<Piece> pieces;
  // Everything before the volume becomes one Gap piece, whatever layout regions lie there.
  if (v > 0) pieces.push_back({RegionKind::Gap, 0, 0, v});
  const uint64_t volumeEnd = VolumeEndByte(vi);
  for (const LayoutRegion& r : layout.Regions) {
    // Regions that start before the volume or at or past its end are skipped, and the rest are
    // clipped to volumeEnd.
    if (r.FirstByte < v || r.FirstByte >= volumeEnd) continue;
    pieces.push_back({r.Kind, r.Copy, r.FirstByte, std::min(r.FirstByte + r.Bytes, volumeEnd)});
  }

  for (const ByteRange& r : ranges) {
    const uint64_t from = r.First;
    // A Last of UINT64_MAX keeps `to` at UINT64_MAX instead of wrapping to 0.
    const uint64_t to = r.Last == UINT64_MAX ? UINT64_MAX : r.Last + 1;
    // The bytes past the volume are counted once per range, apart from the piece loop.
    if (to > volumeEnd) out.PastVolumeBytes += to - std::max(from, volumeEnd);
    for (const Piece& p : pieces) {
      const uint64_t a = std::max(from, p.From), z = std::min(to, p.To);
      if (a >= z) continue;
      if (p.Region == RegionKind::Data) {
        // Cluster numbers start at 2: with 4096-byte clusters, bytes 0 to 8191 of the piece give
        // clusters 2 and 3.
        const auto c1 = static_cast<uint32_t>((a - p.From) / clusterBytes + 2);
        const auto c2 = static_cast<uint32_t>((z - 1 - p.From) / clusterBytes + 2);
        // Joins the previous cluster range when it touches or overlaps it; this works because
        // ranges and pieces arrive in ascending order.
        if (!out.Clusters.empty() && out.Clusters.back().Last + 1 >= c1)
          out.Clusters.back().Last = std::max(out.Clusters.back().Last, c2);
        else
          out.Clusters.push_back({c1, c2});
        // Kept as inclusive source byte ranges in source order for FileRanges and
        // UnheldDamagedBytes.
        out.DataBytes.push_back({a, z - 1});
        continue;
      }
      if (p.Region == RegionKind::Tail) {
        out.DataTailBytes += z - a;
        continue;
      }
      StructureHit hit;
      hit.Region = p.Region;
      hit.Copy = p.Copy;
      hit.Bytes = z - a;
      if (p.Region == RegionKind::Fat || p.Region == RegionKind::RootRegion) {
        SectorPlace place;
        if (p.Region == RegionKind::Fat) {
          FatEntries(vi.Kind, a - p.From, z - p.From, place);
        } else {
          place.FirstEntry = (a - p.From) / layout::dir::kEntrySize;
          place.LastEntry = (z - 1 - p.From) / layout::dir::kEntrySize;
        }
        hit.First = place.FirstEntry;
        hit.Last = place.LastEntry;
      } else if (p.Region == RegionKind::Gap) {
        hit.First = a;
        hit.Last = z - 1;
      } else {
        // Any other structure is reported as volume sector numbers counted from v.
        hit.First = (a - v) / b;
        hit.Last = (z - 1 - v) / b;
      }
      // One hit per structure: later ranges widen it.
      StructureHit* same = nullptr;
      // Keeps the last matching hit. Reserved hits join only one that touches or overlaps them, so
      // reserved sectors hit far apart stay separate hits; every other Region and Copy pair gets a
      // single hit.
      for (StructureHit& h : out.Structures)
        if (h.Region == hit.Region && h.Copy == hit.Copy &&
            (hit.Region != RegionKind::Reserved || h.Last + 1 >= hit.First))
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

namespace {

// The damaged bytes of a hit's clusters (consecutive in the chain from
// chain index h.Index), as byte ranges of the owner's own bytes.
void FileRanges(const TVolumeInfo& vi, const ClusterHit& h, const DamagePlaces& damage,
                std::vector<ByteRange>& out, uint64_t& bytes) {
  const uint64_t cb = vi.BytesPerCluster;
  const uint64_t from = ClusterByte(vi, h.First);
  // The hit's Count clusters are consecutive on disk as well, so one byte interval covers them.
  const uint64_t to = from + uint64_t{h.Count} * cb;  // exclusive
  // Finds the first damaged range ending at or after `from`.
  auto it = std::lower_bound(damage.DataBytes.begin(), damage.DataBytes.end(), from,
                             [](const ByteRange& r, uint64_t x) { return r.Last < x; });
  for (; it != damage.DataBytes.end() && it->First < to; ++it) {
    const uint64_t a = std::max(from, it->First), z = std::min(to - 1, it->Last);
    // Index clusters of the chain come before this hit: with 4096-byte clusters, Index 3 and a 100
    // bytes into the hit, off is 12388.
    const uint64_t off = h.Index * cb + (a - from);
    out.push_back({off, off + (z - a)});
    bytes += z - a + 1;
  }
}

}  // namespace

std::vector<std::vector<const ClusterHit*>> HitsByOwner(const ClusterOwners& owners) {
  std::vector<std::vector<const ClusterHit*>> byOwner(owners.Owners.size());
  for (const ClusterHit& h : owners.Hits) byOwner[h.Owner].push_back(&h);
  // Sorting by chain index makes DamageOf produce ranges in the owner's byte order.
  for (auto& hits : byOwner)
    std::sort(hits.begin(), hits.end(),
              [](const ClusterHit* a, const ClusterHit* b) { return a->Index < b->Index; });
  return byOwner;
}

OwnerDamage DamageOf(const TVolumeInfo& vi, const ClusterOwnerInfo& owner,
                     const std::vector<const ClusterHit*>& hits, const DamagePlaces& damage) {
  OwnerDamage d;
  for (const ClusterHit* h : hits) FileRanges(vi, *h, damage, d.Ranges, d.Bytes);
  // Within the size for a file: the rest is slack.
  if (owner.Kind == OwnerKind::File) {
    std::vector<ByteRange> kept;
    for (ByteRange r : d.Ranges) {
      // A range lying wholly at or past the size is all slack.
      if (r.First >= owner.Size) {
        d.Slack += r.Last - r.First + 1;
        continue;
      }
      // A range crossing the size is cut: with size 5000 and range 4096 to 8191, slack gains 3192
      // and 4096 to 4999 is kept.
      if (r.Last >= owner.Size) {
        d.Slack += r.Last - owner.Size + 1;
        r.Last = owner.Size - 1;
      }
      kept.push_back(r);
    }
    d.Ranges.swap(kept);
    // Bytes also counted the slack, so subtracting it leaves only the bytes inside the size.
    d.Bytes -= d.Slack;
  }
  return d;
}

uint64_t UnheldDamagedBytes(const TVolumeInfo& vi, const ClusterOwners& owners,
                            const DamagePlaces& damage) {
  std::vector<ClusterRange> held;
  for (const ClusterHit& h : owners.Hits)
    if (!owners.Owners[h.Owner].Deleted) held.push_back({h.First, h.First + h.Count - 1});
  held = MergeRanges(std::move(held));
  uint64_t unallocated = 0;
  const uint64_t cb = vi.BytesPerCluster;
  for (const ByteRange& r : damage.DataBytes) {
    uint64_t inHeld = 0;
    // Skips held ranges whose last byte ends before r.First.
    for (auto it = std::lower_bound(
             held.begin(), held.end(), r.First,
             [&](const ClusterRange&c, uint64_t x) { return ClusterByte(vi, c.Last) + cb <= x; });
         it != held.end() && ClusterByte(vi, it->First) <= r.Last; ++it) {
      const uint64_t a = std::max(r.First, ClusterByte(vi, it->First));
      const uint64_t z = std::min(r.Last, ClusterByte(vi, it->Last) + cb - 1);
      if (a <= z) inHeld += z - a + 1;
    }
    // What the held ranges do not cover counts as unallocated.
    unallocated += r.Last - r.First + 1 - inHeld;
  }
  return unallocated;
}

}  // namespace fatscope
