/*
 * Finds which chains hold a set of queried clusters. FindClusterOwners merges the queries and runs
 * the FAT or exFAT chain pass with an OwnerVisitor. The visitor intersects each run it is handed
 * with the sorted ranges, giving ClusterHits that name a piece of a query, its place in the
 * owner's chain and the owner's index. It records an owner only when one of that owner's runs
 * first hits, and fills the owner's cluster and run counts when its chain ends. With deleted
 * entries asked for, each deleted entry's planned recovery runs are intersected the same way.
 */
#include "volume/questions/cluster_owners.h"

#include <algorithm>
#include <type_traits>

#include "volume/exfat/exfat_chain_pass.h"
#include "volume/exfat/exfat_volume.h"
#include "volume/model/chain_cursor.h"
#include "volume/model/file_clusters.h"
#include "volume/model/free_clusters.h"

namespace fatscope {

namespace {

// Marks that the chain being followed has no owner record yet.
constexpr uint32_t kNoOwner = UINT32_MAX;

// The pass's visitor: intersects each run with the merged queries and
// names an owner the first time one of its runs hits. With kDeleted, the
// deleted entries --extract -D recovers (deleted directories' contents
// too) hold the clusters their recovery would take.
template <bool kDeleted>
class OwnerVisitor {
 public:
  static constexpr bool kWantsRuns = true;
  static constexpr bool kEntersDeleted = kDeleted;
  OwnerVisitor(const TVolumeInfo& vi, const std::vector<ClusterRange>& queries, ClusterOwners& out)
      : vi_(vi), queries_(queries), free_(vi), out_(out) {}

  template <class E, class Owner>
  void Entry(const E& e, VisitKind, const EntryPlace& place, const Owner& owner) {
    // Only deleted entries, or entries inside deleted directories, that have a first cluster are
    // planned. Live chains reach this visitor through Run instead.
    if (kDeleted && (e.IsDeleted() || place.InDeleted) && !e.IsDot() && !e.IsVolumeLabel() &&
        e.FirstCluster() != 0)
      Deleted(e, owner);
  }
  template <class Owner>
  void Run(const Owner& o, ClusterRun r) {
    // pos_ is the chain index where this run starts. Example: after a run of 5 clusters, the next
    // run's hits count from 5.
    Intersect(r.First, r.Count, pos_, [&] { return Current(o); });
    pos_ += r.Count;
    ++runs_;
  }
  template <class Owner>
  void ChainDone(const Owner&, const ChainEnd& end) {
    // ChainEnd's count includes the clusters a cross-linked chain runs on after the link. The
    // reset lets the next chain start at index 0 with no owner.
    if (current_ != kNoOwner) {
      out_.Owners[current_].Clusters = end.Clusters();
      out_.Owners[current_].Runs = end.Runs;
    }
    current_ = kNoOwner;
    pos_ = runs_ = 0;
  }
  template <class Owner>
  bool CrossLink(uint32_t, const Owner&) {
    // Returning false means the pass never makes its second walk to name first holders.
    return false;
  }
  template <class Owner>
  void FirstOwner(uint32_t, const Owner&) {}
  template <class Owner>
  void Leave(const EntryPlace&, const Owner&) {}
  // A lost chain has no ChainEnd, so the run count is the one kept by Run.
  void LostChain(uint32_t, uint64_t clusters) {
    if (current_ != kNoOwner) {
      out_.Owners[current_].Clusters = clusters;
      out_.Owners[current_].Runs = runs_;
    }
    current_ = kNoOwner;
    pos_ = runs_ = 0;
  }

 private:
  // Hands each piece of clusters first..first+count-1 that a query holds
  // to a hit of owner(), the chain's clusters counted from `index`.
  template <class Owner>
  void Intersect(uint32_t first, uint32_t count, uint64_t index, Owner&& owner) {
    const uint32_t last = first + (count - 1);
    // Merged ranges are sorted and disjoint, so their Last values rise too and the search by Last
    // is valid. Example: run 100..109 against queries 95..102 and 105..120 gives hits 100..102 at
    // index and 105..109 at index + 5.
    auto it = std::lower_bound(queries_.begin(), queries_.end(), first,
                               [](const ClusterRange& q, uint32_t c) { return q.Last < c; });
    for (; it != queries_.end() && it->First <= last; ++it) {
      const uint32_t from = std::max(first, it->First), to = std::min(last, it->Last);
      out_.Hits.push_back({from, to - from + 1, index + (from - first), owner()});
    }
  }

  template <class Owner>
  uint32_t Current(const Owner& o) {
    // Chains that miss every query leave no record. Only the root and entries get a path, and only
    // entries get a size.
    if (current_ != kNoOwner) return current_;
    ClusterOwnerInfo info;
    info.Kind = o.Kind();
    info.Head = o.Head();
    info.Stream = o.Stream();
    if (o.Kind() == OwnerKind::Root) {
      info.Path = PathTable::kRoot;
    } else if (const auto* e = o.Entry()) {
      info.Path = o.Node();
      info.Size = e->Size();
    }
    out_.Owners.push_back(std::move(info));
    current_ = static_cast<uint32_t>(out_.Owners.size() - 1);
    return current_;
  }

  // A deleted entry: the clusters its recovery would take (on exFAT, a
  // contiguous stream's run; freeing one with a chain left none to trust).
  template <class E, class Owner>
  void Deleted(const E& e, const Owner& o) {
    // On exFAT only a stream with no FAT chain gets a plan; any other deleted exFAT entry plans
    // nothing and so never hits.
    std::vector<ClusterRun> plan;
    if constexpr (std::is_same_v<E, ExFatEntry>) {
      if (e.NoFatChain())
        plan = ContiguousRuns(
            vi_, e.FirstCluster(),
            e.IsDirectory() ? std::min(e.Size(), layout::exfat::kLargestDirectory) : e.Size());
    } else {
      // A deleted directory is recovered from its first cluster alone.
      FileClusters clusters(
          vi_, {e.FirstCluster(), e.IsDirectory() ? vi_.BytesPerCluster : e.Size(), true}, &free_);
      for (ClusterRun r = clusters.NextRun(UINT32_MAX); r.Count; r = clusters.NextRun(UINT32_MAX))
        plan.push_back(r);
    }
    // The owner index and counts here are local, so a deleted entry leaves current_, pos_ and
    // runs_ of the walk's chain untouched.
    uint32_t owner = kNoOwner;
    uint64_t index = 0, runs = 0;
    for (const ClusterRun& r : plan) {
      Intersect(r.First, r.Count, index, [&] {
        if (owner == kNoOwner) {
          ClusterOwnerInfo info;
          info.Kind = e.IsDirectory() ? OwnerKind::Directory : OwnerKind::File;
          info.Deleted = true;
          info.Head = e.FirstCluster();
          info.Size = e.Size();
          info.Path = o.Node();
          out_.Owners.push_back(std::move(info));
          owner = static_cast<uint32_t>(out_.Owners.size() - 1);
        }
        return owner;
      });
      index += r.Count;
      ++runs;
    }
    if (owner != kNoOwner) {
      // Clusters is the whole plan's size, counted only when some run hit.
      out_.Owners[owner].Clusters = index;
      out_.Owners[owner].Runs = runs;
    }
  }

  const TVolumeInfo& vi_;
  const std::vector<ClusterRange>& queries_;
  FreeClustersOnce free_;  // for the deleted files
  ClusterOwners& out_;
  uint32_t current_ = kNoOwner;
  uint64_t pos_ = 0, runs_ = 0;
};

}  // namespace

// Sorts by First, then by Last, and joins overlapping or adjacent ranges. Example: 5..9, 10..12,
// 11..20 and 30..31 become 5..20 and 30..31.
std::vector<ClusterRange> MergeRanges(std::vector<ClusterRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ClusterRange& a, const ClusterRange& b) {
    return a.First < b.First || (a.First == b.First && a.Last < b.Last);
  });
  std::vector<ClusterRange> merged;
  for (const ClusterRange& r : ranges) {
    if (!merged.empty() && (r.First <= merged.back().Last || r.First - 1 == merged.back().Last)) {
      merged.back().Last = std::max(merged.back().Last, r.Last);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::vector<ClusterRun> EntryRuns(const TVolumeInfo& vi, uint32_t first, uint32_t size,
                                  bool directory, bool deleted, FreeClustersOnce* free) {
  std::vector<ClusterRun> runs;
  // A deleted entry's runs follow the same recovery plan as the visitor's FAT branch, with a
  // directory taken as one cluster.
  if (deleted) {
    FileClusters clusters(vi, {first, directory ? vi.BytesPerCluster : size, true}, free);
    for (ClusterRun r = clusters.NextRun(UINT32_MAX); r.Count; r = clusters.NextRun(UINT32_MAX))
      runs.push_back(r);
    return runs;
  }
  const ChainSpan span = MeasureChain<FileSystemRule>(vi, first, UINT64_MAX);
  ChainRuns<FileSystemRule> chain(vi, first, span);
  for (ClusterRun r = chain.NextRun(UINT32_MAX); r.Count; r = chain.NextRun(UINT32_MAX))
    runs.push_back(r);
  return runs;
}

uint64_t LiveRunCount(const TVolumeInfo& vi, uint32_t first) {
  return MeasureChain<FileSystemRule, true>(vi, first).Runs;
}

std::vector<ClusterRun> ContiguousRuns(const TVolumeInfo& vi, uint32_t first, uint64_t bytes) {
  const uint64_t end = uint64_t{vi.DataClusters} + layout::fat::kFirstDataCluster;
  // A first cluster outside the data region, or zero bytes, yields no run.
  if (first < layout::fat::kFirstDataCluster || first >= end || bytes == 0) return {};
  // Bytes are rounded up to whole clusters, then cut at the data region's end. Example: 5000 bytes
  // in 4096-byte clusters is 2 clusters, but only 1 when first is the last data cluster.
  const uint64_t clusters = (bytes + vi.BytesPerCluster - 1) / vi.BytesPerCluster;
  const uint64_t count = clusters < end - first ? clusters : end - first;
  return {ClusterRun{first, static_cast<uint32_t>(count)}};
}

uint64_t UsedClusters(const TVolumeInfo& vi) {
  if (KindRow(vi.Kind).EntrySets) return ExFatCensus(vi).Used;
  uint64_t used = 0;
  const uint64_t end = uint64_t{vi.DataClusters} + layout::fat::kFirstDataCluster;
  // Counts entries that are neither free nor bad, the same rule by which a chain marks clusters.
  // Lost compares this count with the reached marks.
  for (uint64_t c = layout::fat::kFirstDataCluster; c < end && c < vi.FAT.Entries(); ++c) {
    const uint32_t v = vi.FAT.Value(vi.FAT.Raw(static_cast<uint32_t>(c)));
    used += v != layout::fat::kFree && !vi.FAT.IsBadValue(v);
  }
  return used;
}

ClusterOwners FindClusterOwners(const TVolumeInfo& vi, const ExFatSystemRecord& system,
                                std::vector<ClusterRange> queries, bool deleted, CodePage page) {
  ClusterOwners out;
  const std::vector<ClusterRange> merged = MergeRanges(std::move(queries));
  if (merged.empty()) return out;
  // The pass names the holders in the table it is handed.
  out.Paths = PathTable(page);
  const auto walk = [&](auto& visitor) {
    using Visitor = std::remove_reference_t<decltype(visitor)>;
    if (KindRow(vi.Kind).EntrySets) {
      ExFatChainPass<Visitor> pass(vi, system, visitor, out.Paths);
      pass.Tree();
      pass.Lost(0);
    } else {
      ChainPass<Visitor> pass(vi, visitor, out.Paths);
      pass.Tree();
      pass.Lost(UsedClusters(vi));
    }
  };
  // Each branch instantiates the visitor with kDeleted fixed at compile time.
  if (deleted) {
    OwnerVisitor<true> visitor(vi, merged, out);
    walk(visitor);
  } else {
    OwnerVisitor<false> visitor(vi, merged, out);
    walk(visitor);
  }
  // The sort is stable, so hits starting at the same cluster keep the order in which the walk
  // found their owners.
  std::stable_sort(out.Hits.begin(), out.Hits.end(),
                   [](const ClusterHit& a, const ClusterHit& b) { return a.First < b.First; });
  return out;
}

}  // namespace fatscope
