// Who holds a set of clusters: the queried ranges are sorted and merged
// once, and each chain's runs from the chain pass are intersected with
// them, so one walk answers every query in the bitmap's memory plus the
// queries and their answers; no owner is kept per cluster.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "volume/fat/code_page.h"
#include "volume/model/analyst_entry.h"
#include "volume/model/free_clusters.h"
#include "volume/model/volume_info.h"
#include "volume/questions/chain_pass.h"

namespace fatscope {

// Clusters First to Last, both included.
struct ClusterRange {
  uint32_t First = 0;
  uint32_t Last = 0;
};

// One holder of queried clusters.
struct ClusterOwnerInfo {
  uint32_t Path = 0;  // its node in ClusterOwners' paths (the root's: 0)
  OwnerKind Kind = OwnerKind::File;
  bool Deleted = false;   // a deleted entry whose recovery would take these clusters
  SystemStream Stream = SystemStream::None;  // Kind System: which
  uint32_t Head = 0;                         // first cluster
  uint64_t Size = 0;                         // the entry's size field (files)
  uint64_t Clusters = 0;  // in its chain (a deleted file's: those recovery takes)
  uint64_t Runs = 0;      // pieces of consecutive clusters
};

// Queried clusters First..First+Count-1 that owner Owner holds as its
// clusters Index..Index+Count-1 (from 0, in chain order).
struct ClusterHit {
  uint32_t First = 0;
  uint32_t Count = 0;
  uint64_t Index = 0;
  uint32_t Owner = 0;
};

struct ClusterOwners {
  std::vector<ClusterOwnerInfo> Owners;
  std::vector<ClusterHit> Hits;  // sorted by First, then by owner
  PathTable Paths;               // the holders' paths, in the one name form
  std::string PathOf(const ClusterOwnerInfo& o) const { return Paths.PathOf(o.Path); }
};

struct ExFatSystemRecord;

// Which chains hold the clusters of `queries` (any order, overlaps
// allowed), on FAT or exFAT (whose system streams `system` names). With
// `deleted`, the deleted entries count too, with the clusters their
// recovery would take: on FAT those --extract -D finds, deleted
// directories' contents included; on exFAT those of live directories.
ClusterOwners FindClusterOwners(const TVolumeInfo& vi, const ExFatSystemRecord& system,
                                std::vector<ClusterRange> queries, bool deleted, CodePage page);

// The queries sorted and merged into disjoint ranges.
std::vector<ClusterRange> MergeRanges(std::vector<ClusterRange> ranges);

// The runs of consecutive clusters an entry's bytes lie in, in file
// order: a live chain as the FAT links it (at most one pass over the data
// region, ending at a link to no used data cluster), a deleted file's as
// its recovery would take them (a deleted directory's first cluster),
// through `free` when given (see FileClusters).
std::vector<ClusterRun> EntryRuns(const TVolumeInfo& vi, uint32_t first, uint32_t size,
                                  bool directory, bool deleted, FreeClustersOnce* free = nullptr);

// How many runs EntryRuns gives a live chain from `first`, with nothing
// kept: the count the listing's JSON carries for every entry.
uint64_t LiveRunCount(const TVolumeInfo& vi, uint32_t first);

// The run of a contiguous extent of `bytes` from `first` (an exFAT file
// without a FAT chain), cut at the end of the data region; none when it
// starts outside it.
std::vector<ClusterRun> ContiguousRuns(const TVolumeInfo& vi, uint32_t first, uint64_t bytes);

// Data clusters of `vi` neither free nor bad (exFAT: the bitmap's used ones).
uint64_t UsedClusters(const TVolumeInfo& vi);

}  // namespace fatscope
