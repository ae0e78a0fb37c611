// exFAT beyond its boot region: the clusters of a stream (a FAT chain, or
// contiguous when it has no chain), the system entries of the root
// directory, the allocation bitmap that is the truth for free and used
// clusters, the up-case table that name hashes are taken through, and the
// census of the heap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/memory.h"
#include "volume/fat/cluster_chain.h"
#include "volume/model/chain_cursor.h"
#include "volume/model/fat_table.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// A stream's clusters in file order: `contiguous` (NoFatChain) from
// `first`, or the FAT chain from it as the file system reads it; at most
// `clusters` of them. A contiguous stream ends at the heap's end, a chain
// where the file system's rule ends it or where it comes back to a
// cluster it passed (chain_cursor.h).
class ExFatExtent {
 public:
  ExFatExtent(const TVolumeInfo& vi, uint32_t first, bool contiguous, uint64_t clusters)
      : span_(MeasureStream(vi, first, contiguous, clusters)),
        runs_(vi, first, span_, contiguous),
        early_(span_.Clusters < clusters) {}
  // The next run of at most `maxClusters` (at least 1) clusters that
  // follow each other; Count 0 at the end.
  ClusterRun NextRun(uint32_t maxClusters) { return runs_.NextRun(maxClusters); }
  // The chain ended before `clusters`.
  bool EndedEarly() const { return early_; }
  // How it ended, and where (Loop: the link back is Value).
  const ChainSpan& Span() const { return span_; }

 private:
  ChainSpan span_;
  ChainRuns<FileSystemRule> runs_;
  bool early_;
};

// Bytes of a stream of `length` bytes rounded up to whole clusters, in
// clusters.
inline uint64_t ClustersFor(const TVolumeInfo& vi, uint64_t length) {
  return vi.BytesPerCluster ? (length + vi.BytesPerCluster - 1) / vi.BytesPerCluster : 0;
}

// Reads up to `bytes` bytes of the stream at `first` into `out`; returns
// the bytes read (fewer when its chain ends early).
uint64_t ReadExFatStream(const TVolumeInfo& vi, uint32_t first, bool contiguous, uint64_t bytes,
                         uint8_t* out);

// The root directory's system entries: the allocation bitmap's, the
// up-case table's and the volume label's, as the first of each kind in use
// gives them (the bitmap of the active FAT on a volume of two).
struct ExFatSystemRecord {
  uint32_t Bitmaps = 0;  // bitmap entries found
  uint8_t BitmapFlags = 0;
  uint32_t BitmapCluster = 0;
  uint64_t BitmapLength = 0;
  bool Upcase = false;
  uint32_t UpcaseCluster = 0;
  uint64_t UpcaseLength = 0;
  uint32_t UpcaseChecksum = 0;  // as stored
  bool Label = false;
  uint8_t LabelUnits = 0;  // as stored (at most 11 are read)
  std::string LabelText;   // UTF-8
  bool Guid = false;
  bool Bitmap() const { return Bitmaps != 0; }
};

// Reads the root directory's entries up to its end mark (at most
// layout::exfat::kLargestDirectory bytes, and within the source) and
// gathers its system entries.
ExFatSystemRecord FindExFatSystemEntries(const TVolumeInfo& vi);

// Bytes the bitmap needs for the heap: one bit per cluster.
inline uint64_t BitmapBytesNeeded(const TVolumeInfo& vi) {
  return (uint64_t{vi.DataClusters} + 7) / 8;
}

// Loads the bitmap that `system` names (at most BitmapBytesNeeded bytes; a
// missing or short one gives fewer) and points vi.Bitmap at it.
Block LoadExFatBitmap(TVolumeInfo& vi, const ExFatSystemRecord& system);

// Free, used and bad clusters of the heap: used by the bitmap, bad by the
// FAT's bad mark (a bad cluster is not also used).
FatCensus ExFatCensus(const TVolumeInfo& vi);

// The up-case table: the upper case of each UTF-16 unit. Without a table
// (or a broken one) only a-z have upper cases.
class UpcaseTable {
 public:
  UpcaseTable();
  // Tables larger than this are not read: the whole of one, uncompressed.
  static constexpr uint64_t kLargestBytes = uint64_t{2} << 16;
  // Expands the `bytes` stored bytes (kUpcaseRun runs included).
  void Load(const uint8_t* bytes, uint64_t count);
  uint16_t Up(uint16_t unit) const { return map_[unit]; }
  // The name hash of `units` UTF-16LE units at `name`, up-cased, going on
  // from `hash` (a name split between entries).
  uint16_t NameHash(const uint8_t* name, size_t units, uint16_t hash = 0) const;

 private:
  std::vector<uint16_t> map_;
};

// Reads the table that `system` names into `table` when it is there and
// no larger than UpcaseTable::kLargestBytes; returns its checksum as
// computed (0 when not read) and sets `read`.
uint32_t LoadUpcaseTable(const TVolumeInfo& vi, const ExFatSystemRecord& system, UpcaseTable& table,
                         bool& read);

}  // namespace fatscope
