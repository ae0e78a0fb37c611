/*
 * Grades an exFAT file and finds how many bytes it can give, all before any read. The grade is
 * Empty without data, and a bad or reused first cluster stops it. Otherwise the clusters for the
 * valid length are checked against the source, and against the bitmap if the file is deleted.
 */
#include "volume/exfat_file.h"

#include <algorithm>

namespace fatscope {

ExFatFile::ExFatFile(const TVolumeInfo& vi, const ExFatFileEntry& file)
    : vi_(vi), file_(file), valid_(std::min(file.Valid, file.Size)) {
  if (file.Size == 0) {
    if (file.Deleted) grade_ = Recovery::Empty;
    return;
  }
  // Only the valid length needs clusters, so a file whose valid length is 0 may lack a first
  // cluster.
  const uint64_t needed = ClustersFor(vi, valid_);
  if (needed && (file.First < 2 || file.First - 2 >= vi.DataClusters)) {
    if (file.Deleted) grade_ = Recovery::NoClusters;
    break_ = ChainBreak::BadLink;
    return;
  }
  if (file.Deleted) {
    if (needed && BitmapAllocated(vi, file.First)) {
      grade_ = Recovery::Overwritten;
      return;
    }
    grade_ = Recovery::Contiguous;
  }
  // The clusters, found before any is read: within the heap and the source.
  const int64_t sourceSize = vi.Stream->Size();
  ExFatExtent extent(vi, file.First, file.NoFatChain, needed);
  uint64_t found = 0;
  for (ClusterRun run = extent.NextRun(UINT32_MAX); run.Count; run = extent.NextRun(UINT32_MAX)) {
    const uint64_t bytes = uint64_t{run.Count} * vi.BytesPerCluster;
    if (!SourceHolds(sourceSize, ClusterPosition(vi, run.First), bytes)) {
      break_ = ChainBreak::PastSource;
      break;
    }
    if (file.Deleted)
      for (uint32_t i = 0; i < run.Count; ++i) skipped_ += BitmapAllocated(vi, run.First + i);
    found += run.Count;
  }
  if (break_ == ChainBreak::None && extent.EndedEarly()) break_ = ChainBreak::Ends;
  if (skipped_) grade_ = Recovery::Skipped;
  bytes_ = std::min(found * vi.BytesPerCluster, valid_);
  // Valid 4096, Size 10000: all valid bytes were found, so bytes_ becomes 10000.
  if (bytes_ == valid_) bytes_ = file.Size;  // zeros past the valid length
}

}  // namespace fatscope
