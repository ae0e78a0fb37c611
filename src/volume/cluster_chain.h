// Cluster chains through the in-memory FAT, and reading them in runs.
#pragma once

#include <cstdint>
#include <vector>

#include "volume/le.h"
#include "volume/volume_info.h"

namespace fatscope {

// Clusters that belong to a directory chain already walked in this run. A
// chain stops before a held cluster, so a looping chain ends after one
// pass and no cluster number is read as a directory twice in one run.
class HeldClusters {
 public:
  explicit HeldClusters(uint64_t clusterCount);
  bool Has(uint32_t cluster) const {
    return cluster < count_ && (bits_[cluster >> 6] >> (cluster & 63) & 1);
  }
  void Hold(uint32_t cluster) { bits_[cluster >> 6] |= uint64_t{1} << (cluster & 63); }

 private:
  uint64_t count_;
  std::vector<uint64_t> bits_;
};

// The FAT link of `cluster`, which must be below ClusterCount.
inline uint32_t NextCluster(const TVolumeInfo& vi, uint32_t cluster);

// Walks the chain from `first` and holds each of its clusters; returns its
// length in clusters. The chain ends at a link not below ClusterCount or at
// a cluster already held. When `sourceSize` is known (not negative), a
// cluster whose bytes do not all lie below it raises EReadError, as its
// read would: the walk itself reads nothing.
uint64_t HoldChain(const TVolumeInfo& vi, uint32_t first, HeldClusters& held, int64_t sourceSize);

// Clusters that follow each other both in the chain and on the source, so
// one request reads them all.
struct ClusterRun {
  uint32_t First = 0;
  uint32_t Count = 0;
};

// Position in a chain already held: the runs of its clusters in order.
class ChainCursor {
 public:
  ChainCursor() = default;
  ChainCursor(uint32_t first, uint64_t length) : next_(first), left_(length) {}
  bool AtEnd() const { return left_ == 0; }
  // The next run, of at most `maxClusters` (at least 1) clusters; the
  // cursor moves past it. Not at the end only.
  ClusterRun NextRun(const TVolumeInfo& vi, uint32_t maxClusters);

 private:
  uint32_t next_ = 0;
  uint64_t left_ = 0;
};

// Reads the clusters of `run` into `out` with one request.
void ReadRun(const TVolumeInfo& vi, ClusterRun run, uint8_t* out);

inline uint32_t NextCluster(const TVolumeInfo& vi, uint32_t cluster) {
  return Load32(vi.FAT + static_cast<uint64_t>(cluster) * layout::fat::kEntryBytes);
}

}  // namespace fatscope
