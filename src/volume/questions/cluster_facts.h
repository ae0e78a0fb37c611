// One cluster as the lookups see it: whether it is used, free, bad or no
// data cluster at all, what its FAT entry means, and where its bytes lie
// on the source. Plain values; the console puts them in words.
#pragma once

#include <cstdint>
#include <optional>

#include "volume/model/chain_cursor.h"
#include "volume/model/volume_info.h"
#include "volume/questions/cluster_owners.h"

namespace fatscope {

// One past the volume's last data cluster.
inline uint64_t DataEnd(const TVolumeInfo& vi) {
  return uint64_t{vi.DataClusters} + layout::fat::kFirstDataCluster;
}
// Clusters first..last cut to the data region; none when nothing is left.
std::optional<ClusterRange> DataClustersOf(const TVolumeInfo& vi, uint64_t first, uint64_t last);

// A cluster's state: entries 0 and 1 are no cluster's, numbers past the
// data region lie past the volume; exFAT's bitmap tells used from free.
enum class ClusterUse : uint8_t { Reserved, PastVolume, Used, Free, Bad };

// What a FAT entry's value says.
enum class FatMeaning : uint8_t {
  None,             // no entry, or nothing to say
  MediaAndFill,     // entry 0
  EndMarkAndState,  // FAT entry 1
  Fill,             // exFAT entry 1
  Free,             // FAT: 0
  NoLink,           // exFAT: 0 (a contiguous stream's clusters and free ones alike)
  Bad,
  EndOfChain,
  ReservedValue,
  LinkOutside,  // Link names no data cluster
  Next,         // Link is the next cluster
};

struct ClusterFacts {
  ClusterUse Use = ClusterUse::Reserved;
  FatMeaning Meaning = FatMeaning::None;
  bool HasEntry = false;  // false past the FAT
  uint32_t Raw = 0;       // the entry as stored
  uint32_t Link = 0;      // LinkOutside and Next: the value
};

// Cluster `c`'s state and its FAT entry's meaning. FAT values are read with
// FAT32's reserved top bits cleared, as a check reads them; exFAT's whole.
ClusterFacts ClusterFactsOf(const TVolumeInfo& vi, uint64_t c);

// The state alone, for runs of clusters: FAT's census rule for free and bad
// (the masked value), exFAT's bitmap with the FAT's bad mark.
ClusterUse ClusterUseOf(const TVolumeInfo& vi, uint64_t c);

// exFAT's clusters [first, end) by the bitmap: used, else bad by the FAT's
// mark, else free. Adds to the counts.
void CountBitmapUse(const TVolumeInfo& vi, uint32_t first, uint32_t end, uint32_t& free,
                    uint32_t& bad, uint32_t& used);

// Hex digits that show a whole FAT entry of `kind`: 3, 4 or 8.
constexpr int FatEntryDigits(FatKind kind) {
  return kind == FatKind::Fat32 || kind == FatKind::ExFat ? 8 : kind == FatKind::Fat16 ? 4 : 3;
}

// Source sectors (of `unit` bytes) that data cluster `c`'s bytes touch,
// and its first byte.
struct SourceSpan {
  uint64_t FirstSector = 0, LastSector = 0;
  uint64_t Byte = 0;
};
SourceSpan ClusterSpan(const TVolumeInfo& vi, uint32_t unit, uint32_t c);
// A run's sectors counted in the volume's sectors (512 when unknown) from
// the source's start: its first one and the run's clusters' worth after it.
SourceSpan RunSectors(const TVolumeInfo& vi, const ClusterRun& run);

// Bytes that `clusters` clusters hold past `size`: the slack of a file.
inline uint64_t SlackBytes(const TVolumeInfo& vi, uint64_t clusters, uint64_t size) {
  const uint64_t allocated = clusters * vi.BytesPerCluster;
  return allocated > size ? allocated - size : 0;
}

}  // namespace fatscope
