/*
 * Finds which files and directories own given cluster ranges. FindClusterOwners merges the queries
 * and drives a directory-tree pass, FAT or exFAT, with OwnerVisitor. The visitor is handed each
 * entry, the runs of each chain, the end of each chain, lost chains, and each return from a
 * directory. It intersects each run with the queries; a chain's first hit creates its owner
 * record, whose path is built only then from the open directory levels through OwnerPaths. When
 * asked, deleted entries are matched against the clusters their recovery would take, and the hits
 * come back sorted by first cluster.
 */
#include "volume/cluster_owners.h"

#include <algorithm>
#include <deque>
#include <type_traits>

#include "volume/chain_cursor.h"
#include "volume/exfat_chain_pass.h"
#include "volume/exfat_volume.h"
#include "volume/file_clusters.h"

namespace fatscope {

namespace {

// Marks that the chain in progress has produced no owner yet.
constexpr uint32_t kNoOwner = UINT32_MAX;

// The pass's visitor: intersects each run with the merged queries and
// names an owner the first time one of its runs hits.
class OwnerVisitor {
 public:
  static constexpr bool kWantsRuns = true;
  OwnerVisitor(const TVolumeInfo& vi, const std::vector<ClusterRange>& queries, bool deleted,
               CodePage page, ClusterOwners& out)
      : vi_(vi), queries_(queries), deleted_(deleted), page_(page), out_(out), path_("/") {}

  template <class E, class Owner>
  void Entry(const E& e, VisitKind kind, const EntryPlace&, const Owner&) {
    // The address of an entry that will be entered is kept, so ChainDone can recognise that
    // directory's chain by pointer identity and open a level for it.
    entered_ = kind == VisitKind::Enter ? &e : nullptr;
    if (deleted_ && e.IsDeleted() && !e.IsDot() && !e.IsVolumeLabel() && e.FirstCluster() != 0)
      Deleted(e, kind);
  }
  template <class Owner>
  void Run(const Owner& o, ClusterRun r) {
    // pos_ is the index of the run's first cluster within its chain, so each hit records where in
    // the file its clusters fall.
    Intersect(r.First, r.Count, pos_, [&] { return Current(o); });
    pos_ += r.Count;
    ++runs_;
  }
  template <class Owner>
  void ChainDone(const Owner& o, const ChainEnd& end) {
    // An owner made during this chain gets its totals, and the counters reset for the next chain.
    if (current_ != kNoOwner) {
      out_.Owners[current_].Clusters = end.Clusters();
      out_.Owners[current_].Runs = end.Runs;
    }
    current_ = kNoOwner;
    pos_ = runs_ = 0;
    // For the directory just entered, its decoded name and a '/' extend path_. The level keeps
    // path_'s size from before them so Leave can cut back: path_ "/a/" entering b gives At 3 and
    // path_ "/a/b/".
    if (o.Entry() && o.Entry() == entered_) {
      entry_.Decode(*o.Entry(), VisitKind::Enter, false, true, page_);
      levels_.push_back({path_.size(), kNoNode});
      path_.append(entry_.Name());
      path_ += '/';
    }
  }
  template <class Owner>
  bool CrossLink(uint32_t, const Owner&) {
    return false;
  }
  template <class Owner>
  void FirstOwner(uint32_t, const Owner&) {}
  template <class Owner>
  void Leave(const EntryPlace&, const Owner&) {
    path_.resize(levels_.back().At);
    levels_.pop_back();
  }
  // Like ChainDone, for a chain outside the tree: the cluster count comes from the pass and the
  // run count from the visitor's own tally.
  void LostChain(uint32_t, uint64_t clusters) {
    if (current_ != kNoOwner) {
      out_.Owners[current_].Clusters = clusters;
      out_.Owners[current_].Runs = runs_;
    }
    current_ = kNoOwner;
    pos_ = runs_ = 0;
  }

 private:
  // The node of the directory listed, made with those of the open levels
  // above it that have none yet (each level's once).
  uint32_t OpenNode() {
    // Starts from the deepest level that has a node (or from the root) and makes a node for each
    // level below it, so later hits reuse them. Names are path_ slices without their '/': with
    // path_ "/a/b/" and levels at 1 and 3, this gives "a" under the root, then "b" under "a".
    size_t i = levels_.size();
    while (i > 0 && levels_[i - 1].Node == kNoNode) --i;
    uint32_t node = i ? levels_[i - 1].Node : OwnerPaths::kRoot;
    for (; i < levels_.size(); ++i) {
      const size_t at = levels_[i].At;
      const size_t end = i + 1 < levels_.size() ? levels_[i + 1].At : path_.size();
      node = out_.Paths.Add(node, std::string_view(path_).substr(at, end - 1 - at));
      levels_[i].Node = node;
    }
    return node;
  }

  // Hands each piece of clusters first..first+count-1 that a query holds
  // to a hit of owner(), the chain's clusters counted from `index`.
  template <class Owner>
  void Intersect(uint32_t first, uint32_t count, uint64_t index, Owner&& owner) {
    // count must be at least 1. lower_bound over the merged, sorted, disjoint queries finds the
    // first query whose Last reaches first. E.g. a run 10–19 at index 40, against queries 5–12 and
    // 15–30, gives hits 10–12 at index 40 and 15–19 at index 45.
    const uint32_t last = first + (count - 1);
    auto it = std::lower_bound(queries_.begin(), queries_.end(), first,
                               [](const ClusterRange& q, uint32_t c) { return q.Last < c; });
    for (; it != queries_.end() && it->First <= last; ++it) {
      const uint32_t from = std::max(first, it->First), to = std::min(last, it->Last);
      out_.Hits.push_back({from, to - from + 1, index + (from - first), owner()});
    }
  }

  template <class Owner>
  uint32_t Current(const Owner& o) {
    // One owner per chain: the record made at the chain's first hit is reused for its later hits,
    // and ChainDone or LostChain finishes it.
    if (current_ != kNoOwner) return current_;
    ClusterOwnerInfo info;
    info.Kind = o.Kind();
    info.Head = o.Head();
    info.Stream = o.Stream();
    // The root's chain gets the root path. An entry's owner gets the open directory's path plus
    // its own name, and its size.
    if (o.Kind() == OwnerKind::Root) {
      info.Path = OwnerPaths::kRoot;
    } else if (const auto* e = o.Entry()) {
      entry_.Decode(*e, VisitKind::File, false, true, page_);
      info.Path = out_.Paths.Add(OpenNode(), entry_.Name());
      info.Size = e->Size();
    }
    out_.Owners.push_back(std::move(info));
    current_ = static_cast<uint32_t>(out_.Owners.size() - 1);
    return current_;
  }

  // A deleted entry: the clusters its recovery would take (on exFAT, a
  // contiguous stream's run; freeing one with a chain left none to trust).
  template <class E>
  void Deleted(const E& e, VisitKind kind) {
    std::vector<ClusterRun> plan;
    // On exFAT, only a NoFatChain stream gets a plan, with a directory's size capped at
    // kLargestDirectory. Otherwise the plan stays empty and nothing can hit.
    if constexpr (std::is_same_v<E, ExFatEntry>) {
      if (e.NoFatChain())
        plan = ContiguousRuns(
            vi_, e.FirstCluster(),
            e.IsDirectory() ? std::min(e.Size(), layout::exfat::kLargestDirectory) : e.Size());
    } else {
      // A deleted directory is recovered from its first cluster alone.
      FileClusters clusters(
          vi_, {e.FirstCluster(), e.IsDirectory() ? vi_.BytesPerCluster : e.Size(), true});
      // NextRun returns a run of count 0 at the end.
      for (ClusterRun r = clusters.NextRun(UINT32_MAX); r.Count; r = clusters.NextRun(UINT32_MAX))
        plan.push_back(r);
    }
    // Owners of deleted entries are also made lazily, but counted per entry: index runs over the
    // planned clusters, and the totals come from the plan rather than from a chain end.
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
          entry_.Decode(e, kind, false, true, page_);
          info.Path = out_.Paths.Add(OpenNode(), entry_.Name());
          out_.Owners.push_back(std::move(info));
          owner = static_cast<uint32_t>(out_.Owners.size() - 1);
        }
        return owner;
      });
      index += r.Count;
      ++runs;
    }
    if (owner != kNoOwner) {
      out_.Owners[owner].Clusters = index;
      out_.Owners[owner].Runs = runs;
    }
  }

  const TVolumeInfo& vi_;
  const std::vector<ClusterRange>& queries_;
  bool deleted_;
  CodePage page_;
  ClusterOwners& out_;
  const void* entered_ = nullptr;  // the entry handed last, when it was entered
  uint32_t current_ = kNoOwner;
  uint64_t pos_ = 0, runs_ = 0;
  AnalystEntry entry_;
  // An open level below the root: path_'s size before its name, and its
  // node once a holder below it asked for one.
  struct Level {
    size_t At;
    uint32_t Node;
  };
  static constexpr uint32_t kNoNode = UINT32_MAX;
  std::string path_;          // of the directory listed, ending in "/"
  std::deque<Level> levels_;  // grows without moving, so its peak is what it holds
};

}  // namespace

// Names are appended to one string. A node keeps its parent and its name's size and offset; the
// new node's index is returned.
uint32_t OwnerPaths::Add(uint32_t parent, std::string_view name) {
  nodes_.push_back({parent, static_cast<uint32_t>(name.size()), names_.size()});
  names_.append(name);
  return static_cast<uint32_t>(nodes_.size() - 1);
}

// Walks up the parents twice. The first walk sums a '/' plus the name for each level; the second
// copies names from the end backwards, leaving between them the '/' the string was filled with.
// E.g. "b" under "a": 4 bytes "////", "b" at 3, "a" at 1, giving "/a/b".
std::string OwnerPaths::PathOf(uint32_t node) const {
  if (node == kRoot) return "/";
  size_t bytes = 0;
  for (uint32_t n = node; n != kRoot; n = nodes_[n].Parent) bytes += 1 + nodes_[n].NameSize;
  std::string out(bytes, '/');
  for (uint32_t n = node; n != kRoot; n = nodes_[n].Parent) {
    bytes -= nodes_[n].NameSize;
    names_.copy(&out[bytes], nodes_[n].NameSize, nodes_[n].NameAt);
    --bytes;
  }
  return out;
}

// Sorted by First, then Last. A range that overlaps or directly follows the last merged one
// extends it, so 2–5, 4–9, 10–12 and 20–21 become 2–12 and 20–21. The visitor's binary search
// relies on this sorted, disjoint form.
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

// A deleted entry's runs follow the same plan as the visitor's FAT case, where a directory takes
// one cluster from first. A live entry's chain is measured with no limit and then read back as
// runs.
std::vector<ClusterRun> EntryRuns(const TVolumeInfo& vi, uint32_t first, uint32_t size,
                                  bool directory, bool deleted) {
  std::vector<ClusterRun> runs;
  if (deleted) {
    FileClusters clusters(vi, {first, directory ? vi.BytesPerCluster : size, true});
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

// One run with enough clusters for bytes, rounded up and clipped at the data region's end. With
// 4096-byte clusters, 10000 bytes take 3 clusters, or only 2 when first is the second-last data
// cluster. A first outside the region, or bytes 0, gives no run.
std::vector<ClusterRun> ContiguousRuns(const TVolumeInfo& vi, uint32_t first, uint64_t bytes) {
  const uint64_t end = uint64_t{vi.DataClusters} + layout::fat::kFirstDataCluster;
  if (first < layout::fat::kFirstDataCluster || first >= end || bytes == 0) return {};
  const uint64_t clusters = (bytes + vi.BytesPerCluster - 1) / vi.BytesPerCluster;
  const uint64_t count = clusters < end - first ? clusters : end - first;
  return {ClusterRun{first, static_cast<uint32_t>(count)}};
}

// exFAT's count comes from its census. Otherwise every data cluster whose entry is neither free
// nor bad counts, stopping at the FAT's entry count if that is smaller.
uint64_t UsedClusters(const TVolumeInfo& vi) {
  if (vi.Kind == FatKind::ExFat) return ExFatCensus(vi).Used;
  uint64_t used = 0;
  const uint64_t end = uint64_t{vi.DataClusters} + layout::fat::kFirstDataCluster;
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
  // With no queries there is nothing to find, so no pass runs.
  if (merged.empty()) return out;
  OwnerVisitor visitor(vi, merged, deleted, page, out);
  PathTable paths;
  if (vi.Kind == FatKind::ExFat) {
    ExFatChainPass<OwnerVisitor> pass(vi, system, visitor, paths);
    pass.Tree();
    pass.Lost(0);
  } else {
    ChainPass<OwnerVisitor> pass(vi, visitor, paths);
    pass.Tree();
    pass.Lost(UsedClusters(vi));
  }
  // Stable, so hits with the same first cluster keep the order in which the pass produced them.
  std::stable_sort(out.Hits.begin(), out.Hits.end(),
                   [](const ClusterHit& a, const ClusterHit& b) { return a.First < b.First; });
  return out;
}

}  // namespace fatscope
