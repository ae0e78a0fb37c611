/*
 * Locates clusters on the source and reads directory chains. ClusterPosition turns a cluster
 * number into a byte offset, ReadCluster reads one cluster there, and ReadChain follows FAT links,
 * holding each cluster so that a looping chain stops.
 */
#include "volume/cluster_chain.h"

#include "rtl/memory.h"
#include "volume/le.h"

namespace fatscope {

// One bit per cluster, in 64-bit words rounded up: 100 clusters need 2 words.
HeldClusters::HeldClusters(uint64_t clusterCount)
    : count_(clusterCount), bits_(static_cast<size_t>((clusterCount + 63) / 64)) {}

uint64_t ClusterPosition(const TVolumeInfo& vi, uint32_t cluster) {
  // Cluster 2 is the first in the data region. With 8 sectors per cluster, cluster 5 starts 24
  // sectors after FirstDataSector.
  const uint32_t sector = (cluster - 2) * vi.SectorsPerCluster + vi.FirstDataSector;
  return VolumeOffset(vi) + static_cast<uint64_t>(sector) * vi.BytesPerSector;
}

void ReadCluster(TVolumeInfo vi, uint32_t cluster, uint8_t* buffer) {
  vi.Stream->Seek(ClusterPosition(vi, cluster));
  vi.Stream->ReadBuffer(buffer, vi.BytesPerCluster);
}

void ReadChain(TVolumeInfo vi, uint32_t first, MemoryStream& out, HeldClusters& held,
               std::vector<uint32_t>& chain) {
  const uint32_t clusterBytes = static_cast<uint32_t>(vi.SectorsPerCluster) * vi.BytesPerSector;
  Block buffer = AllocBlock(clusterBytes);
  // Stops at a link not below ClusterCount or at a cluster already held. One buffer is reused for
  // every cluster read.
  for (uint32_t cluster = first; cluster < vi.ClusterCount && !held.Has(cluster);
       cluster = Load32(vi.FAT + static_cast<uint64_t>(cluster) * 4)) {
    held.Hold(cluster);
    chain.push_back(cluster);
    ReadCluster(vi, cluster, buffer.get());
    out.Write(buffer.get(), clusterBytes);
  }
}

}  // namespace fatscope
