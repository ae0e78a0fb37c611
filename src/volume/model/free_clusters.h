// The data region's free clusters (FAT entry 0), one bit per cluster,
// with the count of free ones before every block of kFreeBlockClusters:
// built in one pass over the FAT, it finds the next free cluster, and the
// n-th one after a cluster, without stepping over the clusters in use
// between them. A deleted file's recovery (its first cluster, then the
// next free ones) then costs its own clusters, whatever lies between.
#pragma once

#include <cstdint>
#include <optional>

#include "rtl/memory.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// Clusters whose free count is kept once: 8 words of bits. A lookup
// counts at most these bits after a binary search of the blocks.
constexpr uint32_t kFreeBlockWords = 8;
constexpr uint32_t kFreeBlockClusters = kFreeBlockWords * 64;

class FreeClusters {
 public:
  // Clusters 2 up to End() of `vi`'s FAT.
  explicit FreeClusters(const TVolumeInfo& vi);

  // One past the last data cluster the FAT has an entry for.
  uint32_t End() const { return end_; }
  bool Free(uint32_t c) const {
    if (c < kFirst || c >= end_) return false;
    const uint32_t i = c - kFirst;
    return bits_[i >> 6] >> (i & 63) & 1;
  }
  // Free clusters in [2, c).
  uint64_t FreeBefore(uint32_t c) const;
  // The free cluster that has `n` free ones before it (from cluster 2);
  // End() when there are no more.
  uint32_t NthFree(uint64_t n) const;
  // The first free cluster at or after `c`; End() when none.
  uint32_t NextFree(uint32_t c) const;
  uint64_t FreeCount() const { return free_; }

 private:
  static constexpr uint32_t kFirst = 2;
  uint32_t end_;
  uint64_t words_;
  uint64_t blocks_;
  uint64_t free_ = 0;
  ZeroedArray<uint64_t> bits_;    // bit i: cluster 2 + i is free
  ZeroedArray<uint64_t> before_;  // free clusters before each block
};

// One FreeClusters for a run that recovers many deleted files, made the
// first time one of them passes over more than a few clusters in use: a
// volume whose deleted files all lie in free gaps pays no pass over the FAT.
class FreeClustersOnce {
 public:
  explicit FreeClustersOnce(const TVolumeInfo& vi) : vi_(vi) {}
  bool Built() const { return free_.has_value(); }
  const FreeClusters& Get() {
    if (!free_) free_.emplace(vi_);
    return *free_;
  }

 private:
  const TVolumeInfo& vi_;
  std::optional<FreeClusters> free_;
};

}  // namespace fatscope
