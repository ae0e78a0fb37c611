/*
 * Finds where a file's bytes lie and hands them out in runs. For a live file, the constructor
 * follows its chain under FileSystemRule. For a deleted file, it takes free clusters from the
 * first one on, stepping over in-use ones until too many were passed, then switches to a
 * free-cluster index. NextRun gives runs of clusters adjacent on the source. FilePieces cuts these
 * runs into pieces that point into the source's view, or into the shared buffer for small or
 * unviewable runs.
 */
#include "volume/model/file_clusters.h"

namespace fatscope {

// A Cut end gives no break; links to free, reserved or outside clusters fall through to BadLink.
ChainBreak LiveBreak(ChainEndKind end) {
  switch (end) {
    case ChainEndKind::Cut:
      return ChainBreak::None;
    case ChainEndKind::NoCluster:
    case ChainEndKind::EndMark:
    case ChainEndKind::Bad:
      return ChainBreak::Ends;
    case ChainEndKind::Loop:
      return ChainBreak::Loop;
    case ChainEndKind::PastSource:
      return ChainBreak::PastSource;
    case ChainEndKind::FirstOutside:
    case ChainEndKind::Free:
    case ChainEndKind::Reserved:
    case ChainEndKind::Outside:
      break;
  }
  return ChainBreak::BadLink;
}

FileClusters::FileClusters(const TVolumeInfo& vi, const FileEntry& file, FreeClustersOnce* index)
    : vi_(vi),
      index_(index),
      sourceSize_(vi.Stream->Size()),
      first_(file.First),
      size_(file.Size),
      deleted_(file.Deleted) {
  if (deleted_) {
    FindDeleted();
  } else {
    FindLive();
  }
  const uint64_t held = clusters_ * vi_.BytesPerCluster;
  // Bytes is the smaller of what the found clusters hold and the size: 3 clusters of 4 KiB for a
  // 20,000-byte file give 12,288.
  bytes_ = held < size_ ? held : size_;
  next_ = first_;
}

bool FileClusters::OnSource(uint32_t cluster) const {
  return SourceHolds(sourceSize_, ClusterPosition(vi_, cluster), vi_.BytesPerCluster);
}

uint32_t FileClusters::After(uint32_t c) const {
  if (free_) return free_->NextFree(c + 1);
  do ++c;
  while (InData(c) && !Free(c));
  return c;
}

void FileClusters::FindLive() {
  const uint64_t clusterBytes = vi_.BytesPerCluster;
  if (size_ == 0) return;
  // A size of 0 has no break. A first cluster of 0 reads as an early end, and any other cluster
  // outside the data region reads as a bad link.
  if (clusterBytes == 0 || !IsDataCluster(vi_, first_)) {
    break_ = first_ == 0 ? ChainBreak::Ends : ChainBreak::BadLink;
    return;
  }
  const uint64_t need = (size_ + clusterBytes - 1) / clusterBytes;
  const ChainSpan span = MeasureChain<FileSystemRule>(vi_, first_, need, sourceSize_);
  clusters_ = span.Clusters;
  live_ = ChainRuns<FileSystemRule>(vi_, first_, span);
  break_ = clusters_ == need ? ChainBreak::None : LiveBreak(span.End);
}

void FileClusters::FindDeleted() {
  const uint64_t clusterBytes = vi_.BytesPerCluster;
  if (size_ == 0) {
    grade_ = Recovery::Empty;
    return;
  }
  if (!InData(first_) || clusterBytes == 0) {
    grade_ = Recovery::NoClusters;
    return;
  }
  if (!Free(first_)) {
    grade_ = Recovery::Overwritten;
    return;
  }
  const uint64_t need = (size_ + clusterBytes - 1) / clusterBytes;
  // A built index is used at once. Otherwise stepping comes first, and only when stepping gives up
  // is the shared index built, or a private one when none was given.
  if (index_ && index_->Built()) free_ = &index_->Get();
  if (!free_ && !StepDeleted(need)) {
    if (index_) {
      free_ = &index_->Get();
    } else {
      own_ = std::make_shared<const FreeClusters>(vi_);
      free_ = own_.get();
    }
  }
  if (free_) TakeDeleted(need);
  grade_ = skipped_ ? Recovery::Skipped : Recovery::Contiguous;
}

bool FileClusters::StepDeleted(uint64_t need) {
  uint32_t c = first_;
  for (;;) {
    if (!OnSource(c)) {
      break_ = ChainBreak::PastSource;
      break;
    }
    if (++clusters_ == need) break;
    for (++c; InData(c) && !Free(c); ++c)
      if (++skipped_ > kDeletedStepsBeforeIndex) {
        // The counts reset because TakeDeleted starts again from the first cluster.
        clusters_ = skipped_ = 0;
        return false;
      }
    if (!InData(c)) {
      break_ = ChainBreak::Ends;  // the data region ends first
      break;
    }
  }
  return true;
}

void FileClusters::TakeDeleted(uint64_t need) {
  // StepDeleted's loop, each step to the next free cluster at once.
  const uint32_t end = free_->End();
  for (uint32_t c = first_;;) {
    if (!OnSource(c)) {
      break_ = ChainBreak::PastSource;
      break;
    }
    if (++clusters_ == need) break;
    const uint32_t next = free_->NextFree(c + 1);
    // Every cluster between two free ones is in use: from 10 to the next free 14, three are
    // skipped.
    skipped_ += next - c - 1;
    if (next >= end) {
      break_ = ChainBreak::Ends;  // the data region ends first
      break;
    }
    c = next;
  }
}

ClusterRun FileClusters::NextRun(uint32_t maxClusters) {
  if (!deleted_) return live_.NextRun(maxClusters, true);
  return NextDeletedRun(maxClusters);
}

ClusterRun FileClusters::NextDeletedRun(uint32_t maxClusters) {
  if (handed_ == clusters_) return {};
  ClusterRun run{next_, 1};
  uint32_t last = next_;
  uint32_t after = After(last);
  const uint64_t bytes = vi_.BytesPerCluster;
  // A run grows while the next free cluster follows in number and lies right after on the source,
  // within maxClusters and the clusters found.
  while (run.Count < maxClusters && handed_ + run.Count < clusters_ && after == last + 1 &&
         ClusterPosition(vi_, after) == ClusterPosition(vi_, last) + bytes) {
    last = after;
    after = After(last);
    ++run.Count;
  }
  handed_ += run.Count;
  next_ = after;
  return run;
}

FilePieces::FilePieces(const TVolumeInfo& vi, FileClusters& clusters, RunBuffer& buffer,
                       const SourceView& whole, uint64_t wholeBytes)
    : vi_(vi),
      clusters_(clusters),
      buffer_(buffer),
      whole_(whole),
      wholeBytes_(whole.Data() ? wholeBytes : 0),
      left_(vi.BytesPerCluster ? clusters.Bytes() : 0) {
  const uint32_t clusterBytes = vi.BytesPerCluster;
  // perRun_ stays 1 for clusters of kFileRunBytes or more; 4 KiB clusters give 256 a run.
  if (clusterBytes && clusterBytes < kFileRunBytes)
    perRun_ = static_cast<uint32_t>(kFileRunBytes / clusterBytes);
}

FilePieces::~FilePieces() { LetRunGo(); }

void FilePieces::LetRunGo() {
  if (runBytes_) whole_.Release(runAt_, runBytes_);
  runBytes_ = 0;
}

bool FilePieces::NextRun() {
  if (runBytes_) {
    LetRunGo();
    // The previous viewed run goes before a new one is fetched, and a view no longer intact raises
    // EReadError before more pieces go out.
    if (!whole_.Intact()) throw EReadError();
  }
  if (left_ == 0) return false;
  const ClusterRun run = clusters_.NextRun(perRun_);
  if (!run.Count) return false;
  const uint64_t at = ClusterPosition(vi_, run.First);
  const uint64_t got = static_cast<uint64_t>(run.Count) * vi_.BytesPerCluster;
  const size_t n = static_cast<size_t>(got < left_ ? got : left_);
  left_ -= n;
  runLeft_ = n;
  // A run is read when it is small, lies past the view, or Touch can't bring it in; testing at
  // first keeps wholeBytes_ - at from wrapping.
  if (n < kInPlaceMinBytes || at > wholeBytes_ || got > wholeBytes_ - at ||
      !whole_.Touch(static_cast<size_t>(at), n)) {
    uint8_t* const data = buffer_.Get(got);
    ReadRun(vi_, run, data);
    at_ = data;
    piece_ = n;  // read: the run whole
  } else {
    at_ = whole_.Data() + at;
    piece_ = kInPlacePieceBytes;
    runAt_ = static_cast<size_t>(at);
    runBytes_ = n;
  }
  return true;
}

bool FilePieces::Next(const uint8_t*& data, size_t& n) {
  if (runLeft_ == 0 && !NextRun()) return false;
  n = runLeft_ < piece_ ? runLeft_ : piece_;
  data = at_;
  at_ += n;
  runLeft_ -= n;
  return true;
}

}  // namespace fatscope
