#include "volume/exfat/exfat_walk.h"

#include <algorithm>

#include "rtl/exceptions.h"

namespace fatscope {

ExFatWalkBase::ExFatWalkBase(const TVolumeInfo& vi)
    : vi_(vi), held_(vi), sourceSize_(vi.Stream->Size()) {
  budget_ = sourceSize_ >= 0 ? static_cast<uint64_t>(sourceSize_)
                             : uint64_t{vi.DataClusters} * vi.BytesPerCluster;
}

void ExFatWalkBase::Enter(uint32_t first, bool contiguous, uint64_t clusters, bool deleted) {
  if (!levels_.empty()) {
    Level& parent = levels_.back();
    kept_ += parent.Bytes.size();
    if (kept_ > kKeptBytes) {
      // Read again when its listing resumes.
      kept_ -= parent.Bytes.size();
      parent.Bytes = {};
    }
  }
  Level l;
  l.First = first;
  l.Contiguous = contiguous;
  l.Deleted = deleted || (!levels_.empty() && levels_.back().Deleted);
  ExFatExtent extent(vi_, first, contiguous, clusters);
  const uint32_t bytes = vi_.BytesPerCluster;
  for (ClusterRun run = extent.NextRun(1); run.Count; run = extent.NextRun(1)) {
    const uint32_t c = run.First;
    if (held_.Has(c)) break;
    if (sourceSize_ >= 0 && !SourceHolds(sourceSize_, ClusterPosition(vi_, c), bytes))
      throw EReadError();
    held_.Hold(c);
    if (!l.Runs.empty() && l.Runs.back().Final() + 1 == c &&
        ClusterPosition(vi_, c) == ClusterPosition(vi_, l.Runs.back().Final()) + bytes) {
      ++l.Runs.back().Count;
    } else {
      l.Runs.push_back({c, 1});
    }
    ++l.Clusters;
  }
  l.Size = static_cast<size_t>(l.Clusters * bytes);
  levels_.push_back(std::move(l));
  ReadLevel(levels_.back());  // sets Size to the bytes up to the end mark's run
  read_ += levels_.back().Size;
}

void ExFatWalkBase::ReadLevel(Level& l) {
  // In runs of at most kRunBytes, up to the run that holds the end mark: a
  // directory's length is mostly clusters of zeros past it, which are
  // neither read nor kept.
  namespace en = layout::exfat::entry;
  // A run's bytes go in pieces of at most kRunBytes, so a cluster larger
  // than that (exFAT's reach 32 MiB) is read only up to its end mark too.
  const uint64_t bytes = vi_.BytesPerCluster;
  l.Bytes.clear();
  for (const ClusterRun& whole : l.Runs) {
    const uint64_t runBytes = whole.Count * bytes;
    const uint64_t position = ClusterPosition(vi_, whole.First);
    for (uint64_t done = 0; done < runBytes && l.Bytes.size() < l.Size;) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(kRunBytes, runBytes - done));
      const size_t at = l.Bytes.size();
      l.Bytes.resize(at + n);
      vi_.Stream->ReadBufferAt(position + done, l.Bytes.data() + at, n);
      done += n;
      for (size_t i = at; i < l.Bytes.size(); i += en::kSize) {
        if (l.Bytes[i] == en::kEndOfDirectory) {
          l.Size = l.Bytes.size();
          return;
        }
      }
    }
  }
  l.Size = l.Bytes.size();
}

void ExFatWalkBase::Resume() {
  Level& l = levels_.back();
  if (l.Bytes.size() != l.Size) ReadLevel(l);
}

void ExFatWalkBase::Pop() {
  levels_.pop_back();
  if (!levels_.empty()) {
    const size_t kept = levels_.back().Bytes.size();
    kept_ = kept_ > kept ? kept_ - kept : 0;
  }
}

bool ExFatWalkBase::MayEnterDeleted(uint32_t first, bool contiguous, uint64_t clusters) const {
  // Only a contiguous one: a deleted chain's links can't be trusted.
  if (!contiguous || clusters == 0 || first < 2 || first - 2 >= vi_.DataClusters ||
      clusters > vi_.DataClusters - (first - 2))
    return false;
  for (uint64_t i = 0; i < clusters; ++i) {
    const auto c = static_cast<uint32_t>(first + i);
    if (held_.Has(c) || BitmapAllocated(vi_, c)) return false;
  }
  return true;
}

EntryLocation ExFatWalkBase::LocationOf(const Level& l, size_t offset) const {
  EntryLocation at;
  const uint64_t bytes = vi_.BytesPerCluster;
  uint64_t cluster = offset / bytes;
  for (const ClusterRun& run : l.Runs) {
    if (cluster < run.Count) {
      at.Cluster = run.First + static_cast<uint32_t>(cluster);
      break;
    }
    cluster -= run.Count;
  }
  at.Offset = static_cast<uint32_t>(offset % bytes);
  at.SourceOffset = ClusterPosition(vi_, at.Cluster) + at.Offset;
  return at;
}

}  // namespace fatscope
