// A chain's clusters as one rule of links gives them: first measured (how
// many, and how the chain ends), then handed out in runs. The rule is a
// type chosen at compile time, so a hot loop pays for no choice:
//   SeedRule        the whole stored value is the link; a value that is
//                   not an entry of the table ends the chain (the seed's
//                   report reads its directories so).
//   FileSystemRule  the link is the value with FAT32's reserved top bits
//                   cleared, as Linux, Windows and The Sleuth Kit read it;
//                   free, bad, end and reserved values, and a link to no
//                   data cluster, end the chain.
// The loop test lives here and only here.
#pragma once

#include <cstdint>

#include "volume/fat/cluster_chain.h"
#include "volume/layout.h"
#include "volume/model/fat_table.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// `cluster` numbers a cluster of the data region (clusters 2 to
// DataClusters + 1, which the FAT always has entries for).
inline bool IsDataCluster(const TVolumeInfo& vi, uint64_t cluster) {
  return cluster >= layout::fat::kFirstDataCluster &&
         cluster - layout::fat::kFirstDataCluster < vi.DataClusters;
}

// How a measured chain ends. Cluster and Value in ChainSpan say where.
enum class ChainEndKind : uint8_t {
  NoCluster,     // first cluster 0: no chain
  FirstOutside,  // Cluster, the first, is no data cluster: nothing taken
  EndMark,       // Cluster, the last, links to an end mark
  Free,          // Cluster's entry is free (FAT: Cluster is not taken;
                 // exFAT, whose bitmap tells free: it is the last)
  Bad,           // Cluster's entry is the bad mark (taken as Free is)
  Reserved,      // Cluster, the last, links to the reserved Value
  Outside,       // Cluster, the last, links to Value, no data cluster
  Loop,          // Cluster, the last, links back to Value, taken already
  PastSource,    // Cluster does not lie wholly on the source: not taken
  Cut,           // the caller's count was taken; the chain goes on
};

struct ChainSpan {
  uint64_t Clusters = 0;  // taken, each once
  uint64_t Runs = 0;      // of consecutive cluster numbers among them
  ChainEndKind End = ChainEndKind::NoCluster;
  uint32_t Cluster = 0;
  uint32_t Value = 0;
};

// The file system's reading of a link.
struct FileSystemRule {
  static uint32_t Link(const FatTable& fat, uint32_t cluster) {
    return fat.Value(fat.Raw(cluster));
  }
  // Whether the chain goes on to `link` (a data cluster); if not, how it
  // ends at the cluster that holds `link`.
  static bool GoesOn(const TVolumeInfo& vi, uint32_t link, ChainEndKind& end) {
    const FatTable& fat = vi.FAT;
    // No data cluster's number is a reserved value (FatTable::NameDataClusters).
    if (IsDataCluster(vi, link)) [[likely]]
      return true;
    end = link == layout::fat::kFree  ? ChainEndKind::Free
          : fat.IsBadValue(link)      ? ChainEndKind::Bad
          : fat.IsEndValue(link)      ? ChainEndKind::EndMark
          : fat.IsReservedValue(link) ? ChainEndKind::Reserved
                                      : ChainEndKind::Outside;
    return false;
  }
};

// The seed's: the stored value, top bits and all, is the link, and only a
// value that is no entry of the table (or a mark) ends the chain.
struct SeedRule {
  static uint32_t Link(const FatTable& fat, uint32_t cluster) { return fat.Next(cluster); }
  static bool Ends(const FatTable& fat, uint32_t link) { return fat.Ends(link); }
};

namespace chain_detail {

// The span of the chain from `first` that came back to a cluster it passed
// with a loop of `length` clusters: a cursor that far ahead meets one from
// the start where the loop begins, and the chain's last cluster is the one
// before that meeting. `taken` when the chain holds `most` or more clusters
// before it comes back (no cluster was taken twice).
template <class Rule>
[[gnu::noinline]] ChainSpan LoopSpan(const TVolumeInfo& vi, uint32_t first, uint64_t length,
                                     uint64_t most, const ChainSpan& taken) {
  uint32_t behind = first, ahead = first;
  for (uint64_t i = 0; i < length; ++i) ahead = Rule::Link(vi.FAT, ahead);
  uint64_t start = 0;
  uint32_t last = first;
  while (behind != ahead) {
    behind = Rule::Link(vi.FAT, behind);
    last = ahead;
    ahead = Rule::Link(vi.FAT, ahead);
    ++start;
  }
  if (start + length >= most) return taken;
  if (start == 0) {
    // A loop back to the first cluster: its last is `length` - 1 on.
    last = first;
    for (uint64_t i = 1; i < length; ++i) last = Rule::Link(vi.FAT, last);
  }
  ChainSpan span;
  span.Clusters = start + length;
  span.Runs = 1;
  uint32_t c = first, before = first - 1;
  for (uint64_t i = 0; i < span.Clusters; ++i, c = Rule::Link(vi.FAT, c)) {
    span.Runs += c != before + 1;
    before = c;
  }
  span.End = ChainEndKind::Loop;
  span.Cluster = last;
  span.Value = behind;
  return span;
}

}  // namespace chain_detail

// Measures the chain from `first` under `Rule`: at most `most` clusters,
// each cluster once (a chain that comes back to a cluster it passed ends
// at the link back), and, when `sourceSize` is not negative, only
// clusters that lie wholly below it. Brent's cycle test finds a loop in
// constant memory; the clusters before the loop and one turn are then
// walked again, so a chain costs at most about six times `most` links.
// kWhole: the whole chain, with no count and no source to bound it (a
// count of its runs per listed entry: the bounds' tests cost there).
template <class Rule, bool kWhole = false>
ChainSpan MeasureChain(const TVolumeInfo& vi, uint32_t first, uint64_t most = UINT64_MAX,
                       int64_t sourceSize = -1) {
  ChainSpan span;
  if (first == 0) return span;
  span.Cluster = first;
  if (most == 0) {
    span.End = ChainEndKind::Cut;
    return span;
  }
  if (!IsDataCluster(vi, first)) {
    span.End = ChainEndKind::FirstOutside;
    return span;
  }
  const bool exFat = vi.Kind == FatKind::ExFat;
  const uint64_t clusterBytes = vi.BytesPerCluster;
  const bool onSource = sourceSize >= 0 && clusterBytes > 0;
  uint32_t c = first, link = 0, saved = first, before = first - 1;  // before: taken last
  uint64_t clusters = 0, runs = 1, links = 0, savedAt = 0, power = 1, sinceSaved = 0;
  ChainEndKind end = ChainEndKind::Cut;
  const auto stop = [&](ChainEndKind why) {
    span.Clusters = clusters;
    span.Runs = clusters ? runs : 0;
    span.End = why;
    span.Cluster = c;
    span.Value = link;
    return span;
  };
  // Brent's test: `saved` is a cluster passed, moved on at each power of two.
  const auto onward = [&] {
    if (++sinceSaved == power) {
      saved = c;
      savedAt = links;
      power <<= 1;
      sinceSaved = 0;
    }
  };
  for (;;) {
    link = Rule::Link(vi.FAT, c);
    const bool goesOn = Rule::GoesOn(vi, link, end);
    if (!goesOn && !exFat && (end == ChainEndKind::Free || end == ChainEndKind::Bad))
      return stop(end);
    if (!kWhole && onSource && !SourceHolds(sourceSize, ClusterPosition(vi, c), clusterBytes))
      return stop(ChainEndKind::PastSource);
    ++clusters;
    runs += c != before + 1;
    before = c;
    if (!goesOn) return stop(end);
    if (!kWhole && clusters == most) break;
    ++links;
    c = link;
    if (c == saved) return chain_detail::LoopSpan<Rule>(vi, first, links - savedAt, most, span);
    onward();
  }
  // `most` are taken. The walk goes on for the loop test alone: this form
  // of Brent's test meets a loop of length L after a start of S within
  // 3 (S + L) links, so a loop among the clusters taken shows within
  // 4 `most`.
  const ChainSpan taken = stop(ChainEndKind::Cut);
  const uint64_t lastLink = most < UINT64_MAX / 4 ? 4 * most : UINT64_MAX;
  while (links < lastLink) {
    ++links;
    c = link;
    if (c == saved) return chain_detail::LoopSpan<Rule>(vi, first, links - savedAt, most, taken);
    onward();
    link = Rule::Link(vi.FAT, c);
    if (!Rule::GoesOn(vi, link, end)) break;
  }
  return taken;
}

// A stream's span on exFAT: the FAT chain as the file system reads it,
// or (`contiguous`, NoFatChain) as many clusters from `first` as `most`
// needs, cut where the heap ends, and, with `sourceSize`, at the first
// cluster not wholly on the source.
inline ChainSpan MeasureStream(const TVolumeInfo& vi, uint32_t first, bool contiguous,
                               uint64_t most, int64_t sourceSize = -1) {
  if (!contiguous) return MeasureChain<FileSystemRule>(vi, first, most, sourceSize);
  ChainSpan span;
  if (most == 0) return span;
  span.Cluster = first;
  if (!IsDataCluster(vi, first)) {
    span.End = ChainEndKind::FirstOutside;
    return span;
  }
  const uint64_t inHeap = uint64_t{vi.DataClusters} - (first - layout::fat::kFirstDataCluster);
  span.Clusters = most < inHeap ? most : inHeap;
  span.End = most <= inHeap ? ChainEndKind::Cut : ChainEndKind::Outside;
  if (sourceSize >= 0 && vi.BytesPerCluster) {
    const uint64_t at = ClusterPosition(vi, first);
    const uint64_t size = static_cast<uint64_t>(sourceSize);
    const uint64_t onSource = at < size ? (size - at) / vi.BytesPerCluster : 0;
    if (onSource < span.Clusters) {
      span.Clusters = onSource;
      span.End = ChainEndKind::PastSource;
    }
  }
  span.Value = static_cast<uint32_t>(first + span.Clusters);
  span.Cluster = span.Clusters ? span.Value - 1 : first;
  return span;
}

// The clusters of a measured span in chain order, in runs of consecutive
// numbers.
template <class Rule>
class ChainRuns {
 public:
  ChainRuns() = default;
  ChainRuns(const TVolumeInfo& vi, uint32_t first, const ChainSpan& span, bool contiguous = false)
      : vi_(&vi), next_(first), left_(span.Clusters), contiguous_(contiguous) {}
  bool AtEnd() const { return left_ == 0; }
  uint64_t Left() const { return left_; }
  // The next run of at most `maxClusters` (at least 1) clusters; Count 0
  // at the end. `oneRead`: its clusters also follow each other on the
  // source, so one request reads them (sector numbers wrap at 2^32).
  ClusterRun NextRun(uint32_t maxClusters, bool oneRead = false) {
    if (left_ == 0) return {};
    ClusterRun run{next_, 1};
    --left_;
    if (contiguous_) {
      const uint64_t more = left_ < maxClusters - 1u ? left_ : maxClusters - 1u;
      run.Count += static_cast<uint32_t>(more);
      left_ -= more;
      if (oneRead) SplitAtWrap(run);
      next_ = run.First + run.Count;
      return run;
    }
    uint32_t last = next_;
    uint32_t link = left_ ? Rule::Link(vi_->FAT, last) : 0;
    while (left_ && run.Count < maxClusters && link == last + 1 &&
           (!oneRead ||
            ClusterPosition(*vi_, link) == ClusterPosition(*vi_, last) + vi_->BytesPerCluster)) {
      last = link;
      ++run.Count;
      --left_;
      link = left_ ? Rule::Link(vi_->FAT, last) : 0;
    }
    next_ = link;
    return run;
  }

 private:
  // A contiguous run whose sector numbers wrap is handed out in two.
  void SplitAtWrap(ClusterRun& run) {
    const uint64_t bytes = vi_->BytesPerCluster;
    const uint64_t at = ClusterPosition(*vi_, run.First);
    uint32_t n = 1;
    while (n < run.Count && ClusterPosition(*vi_, run.First + n) == at + n * bytes) ++n;
    left_ += run.Count - n;
    run.Count = n;
  }

  const TVolumeInfo* vi_ = nullptr;
  uint32_t next_ = 0;
  uint64_t left_ = 0;
  bool contiguous_ = false;
};

}  // namespace fatscope
