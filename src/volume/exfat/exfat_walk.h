// The walk of an exFAT tree: the same rules as the FAT walk (depth first
// in entry order; a cluster is listed at most once per run, so loops end;
// a read budget; bounded memory) over entry sets instead of 32-byte
// entries. A directory is read (exFAT caps one at 256 MiB) from its chain
// or, without one, its contiguous clusters, up to the run that holds its
// end mark; the directories above
// the one being listed keep their bytes while they hold no more than
// kKeptBytes in all, and are read again past that.
//
// The consumer is the FAT walk's (directory_walk.h), its Shows and Visit
// taking an ExFatEntry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "rtl/memory.h"
#include "volume/exfat/exfat_entry.h"
#include "volume/exfat/exfat_volume.h"
#include "volume/fat/cluster_chain.h"
#include "volume/fat/directory_walk.h"
#include "volume/model/volume_info.h"

namespace fatscope {

class ExFatWalkBase {
 public:
  explicit ExFatWalkBase(const TVolumeInfo& vi);
  // The FAT walk's bounds: parents' windows kept up to this much, and a
  // directory read in runs of at most kRunBytes (and at least one cluster),
  // up to the run that holds its end mark.
  static constexpr size_t kKeptBytes = DirectoryWalkBase::kKeptWindowBytes;
  static constexpr size_t kRunBytes = DirectoryWalkBase::kRunBytes;

 protected:
  struct Level {
    uint32_t First = 0;
    bool Contiguous = false;
    bool Deleted = false;   // a deleted directory's
    uint64_t Clusters = 0;  // held for it, in order
    std::vector<ClusterRun> Runs;
    UnsetVector<uint8_t> Bytes;  // empty while dropped; read right after it grows
    size_t Size = 0;             // of the bytes read: up to the end mark's run, once read
    size_t Next = 0;             // offset of the next entry
  };

  // Holds and reads the directory of `clusters` clusters from `first` (a
  // chain, or contiguous) as a new level; it stops before a cluster held
  // already or past the source. The read budget counts its bytes.
  void Enter(uint32_t first, bool contiguous, uint64_t clusters, bool deleted);
  // Reads the top level's bytes again if they were dropped.
  void Resume();
  void Pop();
  // A deleted directory's clusters, all free in the bitmap and none held:
  // it may still be what it was.
  bool MayEnterDeleted(uint32_t first, bool contiguous, uint64_t clusters) const;
  bool Held(uint32_t cluster) const { return held_.Has(cluster); }
  bool BudgetSpent() const { return read_ >= budget_; }
  EntryLocation LocationOf(const Level& l, size_t offset) const;

  const TVolumeInfo vi_;
  std::deque<Level> levels_;
  char name_[kExFatNameTextMax];

 private:
  void ReadLevel(Level& l);

  HeldClusters held_;
  int64_t sourceSize_;
  uint64_t budget_;
  uint64_t read_ = 0;
  size_t kept_ = 0;  // bytes of the levels below the top
};

template <class Consumer>
class ExFatWalk : private ExFatWalkBase {
 public:
  ExFatWalk(const TVolumeInfo& vi, Consumer& consumer) : ExFatWalkBase(vi), consumer_(consumer) {}

  void Run() {
    Enter(vi_.RootCluster, false, ClustersFor(vi_, layout::exfat::kLargestDirectory), false);
    while (!levels_.empty()) {
      Resume();
      if (WalkLevel()) continue;
      Pop();
      if (!levels_.empty()) consumer_.Leave();
    }
  }

 private:
  // Walks the top level from its next entry on until a subdirectory to
  // enter (true, entered) or the end.
  bool WalkLevel() {
    namespace en = layout::exfat::entry;
    Level& l = levels_.back();
    const uint8_t* data = l.Bytes.data();
    ExFatSet set;
    while (l.Next + en::kSize <= l.Size) {
      const uint8_t* raw = data + l.Next;
      if (raw[en::kType] == en::kEndOfDirectory) break;
      const size_t at = l.Next;
      const size_t entries = DecodeExFatSet(raw, l.Size - at, set);
      l.Next += (entries ? entries : 1) * en::kSize;
      if constexpr (requires(uint8_t t, EntryLocation w) { consumer_.UnknownCritical(t, w); }) {
        if (!entries && IsUnknownCriticalPrimary(raw[en::kType]))
          consumer_.UnknownCritical(raw[en::kType], LocationOf(l, at));
      }
      // An empty label entry names no label (mkfs writes one without -L).
      if (!entries || (set.Kind == ExFatSetKind::Label && set.NameUnits == 0)) continue;
      set.Deleted |= l.Deleted;
      const size_t n = PutExFatName(name_, set);
      const ExFatEntry e(set, name_, n, LocationOf(l, at));
      if (!consumer_.Shows(e)) continue;
      if (!e.IsDirectory() || e.IsVolumeLabel()) {
        consumer_.Visit(e, VisitKind::File);
        continue;
      }
      const uint64_t clusters =
          ClustersFor(vi_, std::min(e.Size(), layout::exfat::kLargestDirectory));
      const uint32_t first = e.FirstCluster();
      if (e.IsDeleted()) {
        if constexpr (Consumer::kEntersDeleted) {
          if (!BudgetSpent() && MayEnterDeleted(first, e.NoFatChain(), clusters)) {
            consumer_.Visit(e, VisitKind::Enter);
            Enter(first, e.NoFatChain(), clusters, true);
            return true;
          }
        }
        consumer_.Visit(e, VisitKind::Directory);
      } else if (clusters == 0 || first < 2 || first - 2 >= vi_.DataClusters) {
        consumer_.Visit(e, VisitKind::Directory);  // nothing to enter
      } else if (Held(first) || BudgetSpent()) {
        consumer_.Visit(e, VisitKind::Loop);
      } else {
        consumer_.Visit(e, VisitKind::Enter);
        Enter(first, e.NoFatChain(), clusters, false);
        return true;
      }
    }
    return false;
  }

  Consumer& consumer_;
};

// Walks the exFAT tree from its root and hands every set to `consumer`.
template <class Consumer>
void WalkExFat(const TVolumeInfo& vi, Consumer& consumer) {
  ExFatWalk<Consumer>(vi, consumer).Run();
}

// The tree of `vi` by its format: the exFAT walk, or the FAT walk from
// `root`, chosen once per run.
template <class Consumer>
void WalkVolume(const TVolumeInfo& vi, DirectoryExtent root, Consumer& consumer) {
  if (KindRow(vi.Kind).EntrySets) {
    WalkExFat(vi, consumer);
  } else {
    WalkDirectory(vi, root, consumer);
  }
}

}  // namespace fatscope
