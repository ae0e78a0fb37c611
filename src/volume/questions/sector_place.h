// What a sector of the source holds: a partition structure, a reserved
// sector, a piece of a FAT copy or of the root region, or a cluster. A
// lookup into the volume's layout (the regions the map draws), computed
// in 64 bits so that no sector outside the data region gets a cluster
// number.
#pragma once

#include <cstdint>
#include <vector>

#include "volume/disk/bad_map.h"
#include "volume/disk/mbr.h"
#include "volume/model/volume_info.h"
#include "volume/model/volume_layout.h"
#include "volume/questions/cluster_owners.h"

namespace fatscope {

// The layout's regions, with Gap for every byte before the volume that
// no table holds; Data is a cluster of the heap and Tail the unused
// sectors after its last.
struct SectorPlace {
  RegionKind Region = RegionKind::PastVolume;
  uint64_t Byte = 0;          // the sector's first byte on the source
  uint64_t VolumeSector = 0;  // of the volume's sectors, when inside it
  uint32_t Copy = 0;          // FAT copy, from 1
  uint64_t FirstEntry = 0, LastEntry = 0;
  uint32_t Cluster = 0;
  uint32_t Offset = 0;  // bytes into the cluster
};

// The source's sector size that sector numbers count: the partition
// table's unit when one was read, else the volume's own sector.
uint32_t SourceSectorBytes(const TVolumeInfo& vi, const MbrRecord* mbr);

// Where the source's bytes [byte, byte + bytes) begin, in `layout`
// (LayoutOf(vi, mbr, ...)).
SectorPlace PlaceByte(const VolumeLayout& layout, const TVolumeInfo& vi, uint64_t byte,
                      uint32_t bytes);

// Where source sector `sector` (of SourceSectorBytes) lies; a sector past
// 2^64 bytes is past the volume.
SectorPlace PlaceSector(const VolumeLayout& layout, const TVolumeInfo& vi, const MbrRecord* mbr,
                        uint64_t sector);

// A structure that damaged bytes hit: Region with, for a FAT copy or the
// root region, the entries First to Last; for the others, the volume's
// sectors First to Last (source bytes before the volume: the source's
// bytes).
struct StructureHit {
  RegionKind Region = RegionKind::BootSector;
  uint32_t Copy = 0;
  uint64_t First = 0, Last = 0;
  uint64_t Bytes = 0;  // damaged
};

// Damaged source bytes split by what they hit.
struct DamagePlaces {
  std::vector<StructureHit> Structures;  // in the source's order
  std::vector<ClusterRange> Clusters;    // data clusters hit, merged
  std::vector<ByteRange> DataBytes;      // the damaged bytes inside clusters
  uint64_t DataTailBytes = 0;
  uint64_t PastVolumeBytes = 0;
};

// One holder's damaged bytes as ranges of its own bytes (from 0, in chain
// order); a file's bytes past its size are slack, counted apart.
struct OwnerDamage {
  std::vector<ByteRange> Ranges;
  uint64_t Bytes = 0;  // in Ranges
  uint64_t Slack = 0;
};

// Each owner's hits (by owner index), in chain order.
std::vector<std::vector<const ClusterHit*>> HitsByOwner(const ClusterOwners& owners);

// What `damage` hit of `owner`, whose hits in chain order are `hits`.
OwnerDamage DamageOf(const TVolumeInfo& vi, const ClusterOwnerInfo& owner,
                     const std::vector<const ClusterHit*>& hits, const DamagePlaces& damage);

// Damaged data bytes in clusters that no live chain of `owners` holds.
uint64_t UnheldDamagedBytes(const TVolumeInfo& vi, const ClusterOwners& owners,
                            const DamagePlaces& damage);

// One past the volume's last byte on the source.
uint64_t VolumeEndByte(const TVolumeInfo& vi);

// `ranges`: sorted and disjoint (ReadBadMap's).
// Bytes before the volume count as one Gap, whatever tables lie there.
DamagePlaces PlaceDamage(const VolumeLayout& layout, const TVolumeInfo& vi,
                         const std::vector<ByteRange>& ranges);

}  // namespace fatscope
