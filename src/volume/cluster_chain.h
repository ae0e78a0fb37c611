// Reading cluster chains through the in-memory FAT.
#pragma once

#include <cstdint>
#include <vector>

#include "rtl/streams.h"
#include "volume/volume_info.h"

namespace fatscope {

// Clusters whose bytes are in memory along the directory path being listed.
// A chain stops before a held cluster, so a looping chain ends after one
// pass and no cluster is read twice on one path.
class HeldClusters {
 public:
  explicit HeldClusters(uint64_t clusterCount);
  bool Has(uint32_t cluster) const {
    return cluster < count_ && (bits_[cluster >> 6] >> (cluster & 63) & 1);
  }
  void Hold(uint32_t cluster) { bits_[cluster >> 6] |= uint64_t{1} << (cluster & 63); }
  void Release(uint32_t cluster) { bits_[cluster >> 6] &= ~(uint64_t{1} << (cluster & 63)); }

 private:
  uint64_t count_;
  std::vector<uint64_t> bits_;
};

// Byte offset of cluster `cluster` on the source. Sector numbers inside the
// volume wrap modulo 2^32, so clusters 0 and 1 are the two blocks before
// cluster 2.
uint64_t ClusterPosition(const TVolumeInfo& vi, uint32_t cluster);

// Reads one cluster (BytesPerCluster bytes) into `buffer`.
void ReadCluster(TVolumeInfo vi, uint32_t cluster, uint8_t* buffer);

// Appends every cluster of the chain from `first` to `out`, in chain order,
// holding each one in `held` and recording it in `chain`. The chain ends at
// a link not below ClusterCount or at a cluster already held.
void ReadChain(TVolumeInfo vi, uint32_t first, MemoryStream& out, HeldClusters& held,
               std::vector<uint32_t>& chain);

}  // namespace fatscope
