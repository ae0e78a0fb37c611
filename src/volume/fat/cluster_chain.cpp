/*
 * Records the clusters of walked directory chains in a bitmap and walks chains through vi.FAT by
 * the seed's rule. It then reads a held chain in runs that are consecutive both as cluster numbers
 * and as source positions.
 */
#include "volume/fat/cluster_chain.h"

#include <algorithm>

#include "rtl/exceptions.h"
#include "volume/model/chain_cursor.h"

namespace fatscope {

// dense_ is capped at entries, so count_ - dense_, the size of the upper part, cannot wrap.
HeldClusters::HeldClusters(uint64_t dense, uint64_t entries)
    : dense_(std::min(dense, entries)),
      count_(entries),
      bits_(AllocZeroed<uint64_t>((dense_ + 63) / 64)) {}

void HeldClusters::HoldAbove(uint32_t cluster) {
  // held_ grows only when the bit was clear, so a cluster held twice counts once.
  if (!above_) above_ = AllocZeroed<uint64_t>((count_ - dense_ + 63) / 64);
  const uint64_t i = cluster - dense_;
  uint64_t& word = above_[static_cast<size_t>(i >> 6)];
  const uint64_t bit = uint64_t{1} << (i & 63);
  held_ += (word & bit) == 0;
  word |= bit;
}

// Both parts stay allocated for reuse.
void HeldClusters::Clear() {
  std::fill_n(bits_.get(), static_cast<size_t>((dense_ + 63) / 64), 0);
  if (above_) std::fill_n(above_.get(), static_cast<size_t>((count_ - dense_ + 63) / 64), 0);
  held_ = 0;
}

ChainExtent HoldChain(const TVolumeInfo& vi, uint32_t first, HeldClusters& held,
                      int64_t sourceSize) {
  const uint64_t clusterBytes = vi.BytesPerCluster;
  // A read of no bytes never fails, wherever it is.
  const bool check = sourceSize >= 0 && clusterBytes > 0;
  ChainExtent chain{first, first, 0};
  for (uint32_t cluster = first; !SeedRule::Ends(vi.FAT, cluster) && !held.Has(cluster);
       cluster = SeedRule::Link(vi.FAT, cluster)) {
    // The test comes before Hold: a cluster that throws stays unheld, and those before it stay
    // held.
    if (check && !SourceHolds(sourceSize, ClusterPosition(vi, cluster), clusterBytes))
      throw EReadError();
    held.Hold(cluster);
    chain.Last = cluster;
    ++chain.Length;
  }
  return chain;
}

ClusterRun ChainCursor::NextRun(const TVolumeInfo& vi, uint32_t maxClusters) {
  ClusterRun run{next_, 1};
  uint32_t last = next_;
  uint64_t at = ClusterPosition(vi, last);
  uint32_t link = SeedRule::Link(vi.FAT, last);
  // Each step also checks the source position, so clusters consecutive in number but not on the
  // source start a new run.
  while (last != last_ && run.Count < maxClusters && link == last + 1 &&
         ClusterPosition(vi, link) == at + vi.BytesPerCluster) {
    last = link;
    at += vi.BytesPerCluster;
    link = SeedRule::Link(vi.FAT, last);
    ++run.Count;
  }
  next_ = link;
  atEnd_ = last == last_;
  return run;
}

void ReadRun(const TVolumeInfo& vi, ClusterRun run, uint8_t* out) {
  vi.Stream->ReadBufferAt(ClusterPosition(vi, run.First), out,
                          static_cast<size_t>(run.Count) * vi.BytesPerCluster);
}

}  // namespace fatscope
