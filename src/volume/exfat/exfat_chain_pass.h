// The chain pass on exFAT: the FAT pass's visitors (chain_pass.h), handed
// ExFatEntry owners, over the streams of the exFAT tree. A stream's
// clusters are its FAT chain or, without one, its contiguous clusters, as
// many as its length needs; the root directory's chain runs to its end
// mark. The allocation bitmap and the up-case table are system streams.
// Lost clusters are those the bitmap marks used that no stream reached,
// handed in runs of consecutive clusters (exFAT links no chain for most of
// them), each from its first.
#pragma once

#include <algorithm>
#include <cstdint>

#include "volume/exfat/exfat_volume.h"
#include "volume/exfat/exfat_walk.h"
#include "volume/questions/chain_pass.h"

namespace fatscope {

template <class Visitor>
class ExFatChainPass {
 public:
  using Owner = ChainOwnerOf<ExFatEntry>;

  ExFatChainPass(const TVolumeInfo& vi, const ExFatSystemRecord& system, Visitor& visitor,
                 PathTable& paths)
      : vi_(vi), system_(system), visitor_(visitor), paths_(paths), reached_(vi) {}

  // The root's chain, the system streams, then the tree from the root.
  void Tree() {
    Follow(vi_.RootCluster, false, ClustersFor(vi_, layout::exfat::kLargestDirectory),
           Owner::Root());
    if (system_.Bitmap())
      Follow(system_.BitmapCluster, false, ClustersFor(vi_, system_.BitmapLength),
             Owner::System(SystemStream::Bitmap, system_.BitmapCluster));
    if (system_.Upcase)
      Follow(system_.UpcaseCluster, false, ClustersFor(vi_, system_.UpcaseLength),
             Owner::System(SystemStream::Upcase, system_.UpcaseCluster));
    if (!InHeap(vi_.RootCluster)) return;
    Walker walker(*this, vi_.RootCluster);
    WalkExFat(vi_, walker);
  }

  // The clusters the bitmap marks used (bad ones aside) that no stream
  // reached, in runs; `used` is their count with the reached ones. Returns
  // the lost clusters.
  uint64_t Lost(uint64_t /*used*/) {
    // Streams may reach clusters the bitmap calls free, so the counts
    // can't tell: the bitmap is read through once.
    uint64_t lost = 0;
    const uint64_t end = DataEnd();
    for (uint64_t c = layout::fat::kFirstDataCluster; c < end;) {
      if (!IsLost(static_cast<uint32_t>(c))) {
        ++c;
        continue;
      }
      const auto head = static_cast<uint32_t>(c);
      while (c < end && IsLost(static_cast<uint32_t>(c))) reached_.Hold(static_cast<uint32_t>(c++));
      const auto count = static_cast<uint32_t>(c - head);
      if constexpr (Visitor::kWantsRuns) visitor_.Run(Owner::Lost(head), ClusterRun{head, count});
      visitor_.LostChain(head, count);
      lost += count;
    }
    return lost;
  }

  uint64_t Reached() const { return reached_.Count(); }

 private:
  class Walker {
   public:
    // Entries in a deleted directory's tree come marked deleted.
    static constexpr bool kEntersDeleted = EntersDeleted<Visitor>::kValue;
    static constexpr bool kWantsSlots = false;
    Walker(ExFatChainPass& pass, uint32_t root) : pass_(pass), names_(pass.paths_, root) {}
    bool Shows(const ExFatEntry&) const { return true; }
    void Visit(const ExFatEntry& e, VisitKind kind) {
      const EntryPlace place = names_.Next();
      const Owner owner = Owner::Of(names_, e);
      pass_.visitor_.Entry(e, kind, place, owner);
      if (kEntersDeleted && e.IsDeleted() && kind == VisitKind::Enter) {
        pass_.visitor_.ChainDone(owner, ChainEnd{});
        names_.Enter(e);
        return;
      }
      if (e.IsDeleted() || e.IsVolumeLabel()) return;
      const uint64_t bytes =
          e.IsDirectory() ? std::min(e.Size(), layout::exfat::kLargestDirectory) : e.Size();
      pass_.Follow(e.FirstCluster(), e.NoFatChain(), ClustersFor(pass_.vi_, bytes), owner);
      if (kind == VisitKind::Enter) names_.Enter(e);
    }
    void Leave() {
      const EntryPlace place = names_.Top();
      pass_.visitor_.Leave(place, Owner::Listed(names_, place.Directory));
      names_.Leave();
    }

   private:
    ExFatChainPass& pass_;
    PassNames names_;
  };

  uint64_t DataEnd() const { return uint64_t{vi_.DataClusters} + layout::fat::kFirstDataCluster; }
  bool InHeap(uint32_t c) const { return c >= layout::fat::kFirstDataCluster && c < DataEnd(); }
  bool IsLost(uint32_t c) const {
    return BitmapAllocated(vi_, c) && !reached_.Has(c) && !vi_.FAT.IsBad(vi_.FAT.Raw(c));
  }

  // Holds the stream's clusters and hands them on in runs: after a
  // cluster another stream holds, the rest as that one's (Rest), and a
  // chain that comes back to its own clusters ends there (Loop).
  void Follow(uint32_t first, bool contiguous, uint64_t clusters, const Owner& owner) {
    ChainEnd end;
    if (first == 0 && clusters == 0) {
      visitor_.ChainDone(owner, end);
      return;
    }
    if (!InHeap(first)) {
      end.Stop = ChainStop::FirstOutside;
      end.Cluster = first;
      visitor_.ChainDone(owner, end);
      return;
    }
    end.Stop = ChainStop::End;
    ExFatExtent extent(vi_, first, contiguous, clusters);
    ClusterRun open;
    uint32_t last = 0;
    bool crossed = false;
    const auto flush = [&] {
      if constexpr (Visitor::kWantsRuns) {
        if (open.Count) visitor_.Run(owner, open);
      }
      open.Count = 0;
    };
    for (ClusterRun r = extent.NextRun(UINT32_MAX); r.Count && end.Stop == ChainStop::End;
         r = extent.NextRun(UINT32_MAX)) {
      for (uint32_t i = 0; i < r.Count; ++i) {
        const uint32_t c = r.First + i;
        if (!crossed && reached_.Has(c)) {
          flush();
          crossed = true;
          end.Cluster = c;
          visitor_.CrossLink(c, owner);
        }
        if (crossed) {
          ++end.Rest;
        } else {
          reached_.Hold(c);
          ++end.Held;
        }
        end.Runs += c != last + 1;
        last = c;
        if (open.Count && c == open.First + open.Count) {
          ++open.Count;
        } else {
          flush();
          open = {c, 1};
        }
      }
    }
    flush();
    if (end.Stop == ChainStop::End && crossed) end.Stop = ChainStop::CrossLink;
    if (end.Stop == ChainStop::End && extent.Span().End == ChainEndKind::Loop) {
      end.Stop = ChainStop::Loop;
      end.Cluster = extent.Span().Value;
    }
    visitor_.ChainDone(owner, end);
  }

  const TVolumeInfo& vi_;
  const ExFatSystemRecord& system_;
  Visitor& visitor_;
  PathTable& paths_;
  HeldClusters reached_;
};

}  // namespace fatscope
