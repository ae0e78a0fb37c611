// Cluster chains through the in-memory FAT, and reading them in runs.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rtl/memory.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// Clusters that belong to a directory chain already walked in this run. A
// chain stops before a held cluster, so a looping chain ends after one
// pass and no cluster number is read as a directory twice in one run.
class HeldClusters {
 public:
  // One bit per cluster of the FAT's `entries`; the bits of clusters 0 to
  // `dense` - 1 at once, those of the clusters above (past the data region,
  // only on a damaged volume) when one of them is first held.
  HeldClusters(uint64_t dense, uint64_t entries);
  // Sized for `vi`: its data clusters and the two before them.
  explicit HeldClusters(const TVolumeInfo& vi)
      : HeldClusters(std::min<uint64_t>(vi.ClusterCount, uint64_t{vi.DataClusters} + 2),
                     vi.ClusterCount) {}
  bool Has(uint32_t cluster) const {
    if (cluster < dense_) [[likely]]
      return bits_[cluster >> 6] >> (cluster & 63) & 1;
    return cluster < count_ && above_ && Bit(above_.get(), cluster - dense_);
  }
  // `cluster` is below the entries.
  void Hold(uint32_t cluster) {
    if (cluster < dense_) [[likely]] {
      uint64_t& word = bits_[cluster >> 6];
      const uint64_t bit = uint64_t{1} << (cluster & 63);
      held_ += (word & bit) == 0;
      word |= bit;
    } else {
      HoldAbove(cluster);
    }
  }
  void Clear();
  // Clusters held.
  uint64_t Count() const { return held_; }

 private:
  // Zeroed by the system: a large bitmap costs the pages that held clusters
  // touch, not its size.
  using Bits = ZeroedArray<uint64_t>;
  static bool Bit(const uint64_t* bits, uint64_t i) { return bits[i >> 6] >> (i & 63) & 1; }
  void HoldAbove(uint32_t cluster);

  uint64_t dense_;
  uint64_t count_;
  Bits bits_;
  Bits above_;  // made when a cluster above dense_ is first held
  uint64_t held_ = 0;
};

// A chain as HoldChain found it: its first and last cluster and its length
// in clusters (0: no cluster, and First and Last mean nothing). A held
// chain holds no cluster twice, so its last cluster is where it ends.
struct ChainExtent {
  uint32_t First = 0;
  uint32_t Last = 0;
  uint64_t Length = 0;
};

// Walks the chain from `first` by the seed's rule (chain_cursor.h) and
// holds each of its clusters. The chain ends at a link that is not an
// entry of the FAT or at a cluster already held. When `sourceSize` is
// known (not negative), a cluster whose bytes do not all lie below it
// raises EReadError, as its read would: the walk itself reads nothing.
ChainExtent HoldChain(const TVolumeInfo& vi, uint32_t first, HeldClusters& held,
                      int64_t sourceSize);

// Clusters that follow each other both in the chain and on the source, so
// one request reads them all. Their numbers are consecutive.
struct ClusterRun {
  uint32_t First = 0;
  uint32_t Count = 0;
  uint32_t Final() const { return First + Count - 1; }
};

// Position in a chain already held: the runs of its clusters in order.
class ChainCursor {
 public:
  ChainCursor() = default;
  explicit ChainCursor(const ChainExtent& chain)
      : next_(chain.First), last_(chain.Last), atEnd_(chain.Length == 0) {}
  // Resumes a chain at `next`, whose last cluster is `last`.
  ChainCursor(uint32_t next, uint32_t last, bool atEnd) : next_(next), last_(last), atEnd_(atEnd) {}
  bool AtEnd() const { return atEnd_; }
  // The next run, of at most `maxClusters` (at least 1) clusters; the
  // cursor moves past it. Not at the end only.
  ClusterRun NextRun(const TVolumeInfo& vi, uint32_t maxClusters);

 private:
  uint32_t next_ = 0;
  uint32_t last_ = 0;
  bool atEnd_ = true;
};

// Reads the clusters of `run` into `out` with one positioned request (the
// stream's position is left alone, so file writers read at once).
void ReadRun(const TVolumeInfo& vi, ClusterRun run, uint8_t* out);

}  // namespace fatscope
