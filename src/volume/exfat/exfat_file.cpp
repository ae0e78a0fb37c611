#include "volume/exfat/exfat_file.h"

#include <algorithm>

namespace fatscope {

namespace {

ChainBreak StreamBreak(ChainEndKind end) {
  switch (end) {
    case ChainEndKind::Cut:
      return ChainBreak::None;
    case ChainEndKind::Loop:
      return ChainBreak::Loop;
    case ChainEndKind::PastSource:
      return ChainBreak::PastSource;
    case ChainEndKind::FirstOutside:
      return ChainBreak::BadLink;
    default:
      return ChainBreak::Ends;
  }
}

}  // namespace

ExFatFile::ExFatFile(const TVolumeInfo& vi, const ExFatFileEntry& file)
    : vi_(vi), file_(file), valid_(std::min(file.Valid, file.Size)) {
  if (file.Size == 0) {
    if (file.Deleted) grade_ = Recovery::Empty;
    return;
  }
  if (!IsDataCluster(vi, file.First)) {
    if (file.Deleted) grade_ = Recovery::NoClusters;
    break_ = ChainBreak::BadLink;
    return;
  }
  if (file.Deleted) {
    if (BitmapAllocated(vi, file.First)) {
      grade_ = Recovery::Overwritten;
      return;
    }
    grade_ = Recovery::Contiguous;
  }
  // The clusters the data length needs, found before any is read: along
  // the chain (each once) or the contiguous run, within the heap and the
  // source. Zeros past the valid length come only from clusters found.
  const uint64_t needed = ClustersFor(vi, file.Size);
  span_ = MeasureStream(vi, file.First, file.NoFatChain, needed, vi.Stream->Size());
  if (file.Deleted) {
    ChainRuns<FileSystemRule> runs(vi, file.First, span_, file.NoFatChain);
    for (ClusterRun run = runs.NextRun(UINT32_MAX); run.Count; run = runs.NextRun(UINT32_MAX))
      for (uint32_t i = 0; i < run.Count; ++i) skipped_ += BitmapAllocated(vi, run.First + i);
  }
  if (span_.Clusters < needed) break_ = StreamBreak(span_.End);
  if (skipped_) grade_ = Recovery::Skipped;
  bytes_ = std::min(span_.Clusters * vi.BytesPerCluster, file.Size);
}

}  // namespace fatscope
