// The walk of a directory tree: depth first in entry order, every entry
// handed to a consumer that filters and shows it. The walk owns the rules
// of what is read: each directory's chain is held before it is listed (a
// cluster is listed at most once per run, so loops end), directories are
// read in windows of one run of clusters each, a read budget bounds the
// bytes read, and the state of each open level is a few words, the windows
// of the levels above the one being listed sharing one pool.
//
// A consumer is bound at compile time (no virtual call per entry) and
// provides:
//   static constexpr bool kWantsSlots;  // hand on the long-name slots
//   static constexpr bool kEntersDeleted;  // enter deleted directories
//                                          // whose cluster is not reused
//   bool Shows(const DirEntry&);        // the filter
//   void Visit(const DirEntry&, VisitKind);  // an entry it shows
//   void Leave();                       // a directory entered is done
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "rtl/memory.h"
#include "volume/fat/cluster_chain.h"
#include "volume/fat/directory_entry.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// What the walk does with an entry the consumer shows.
enum class VisitKind {
  File,       // not a directory (a volume label among them)
  Directory,  // a directory entry that has no directory of its own to enter:
              // "." and "..", or deleted (unless entered, see kEntersDeleted)
  Enter,      // a directory the walk enters next: its entries follow, then Leave;
              // a deleted one is entered for its first cluster alone
  Loop,       // a directory not entered: its clusters were listed already, or
              // the read budget is spent
};

// Where a directory's entries lie: the chain from a first cluster, or the
// fixed root region of a FAT12/16 volume (TVolumeInfo::RootSector and
// RootEntries).
struct DirectoryExtent {
  DirectoryExtent(uint32_t firstCluster) : Cluster(firstCluster) {}  // NOLINT: a chain
  static DirectoryExtent RootRegion() {
    DirectoryExtent e(0);
    e.Region = true;
    return e;
  }
  uint32_t Cluster = 0;
  bool Region = false;
};

// The root directory of the volume.
inline DirectoryExtent RootDirectory(const TVolumeInfo& vi) {
  return HasRootRegion(vi.Kind) ? DirectoryExtent::RootRegion() : DirectoryExtent(vi.RootCluster);
}

// The state and reads of the walk, apart from the entry loop.
class DirectoryWalkBase {
 public:
  explicit DirectoryWalkBase(const TVolumeInfo& vi);

  // One read request takes at most this many bytes of a directory (and at
  // least one cluster): a window's size.
  static constexpr size_t kRunBytes = size_t{1} << 20;
  // Windows of the directories above the one being listed are kept while
  // they hold no more than this in all; past it a parent's window is freed
  // and read again when its listing resumes, so a deep tree of large
  // clusters costs one window per level only up to this much.
  static constexpr size_t kKeptWindowBytes = size_t{4} << 20;

 protected:
  // One open directory: where its window's run lies in its chain and the
  // next entry there. Kept to 16 bytes, since a damaged tree can be
  // hundreds of thousands of levels deep.
  struct Level {
    // First cluster of the run in the window; before the first run, the
    // chain's first cluster.
    uint32_t RunFirst;
    uint32_t RunCount;       // 0 before the first run
    uint32_t Last;           // the chain's last cluster
    uint32_t Next : 25;      // offset of the next entry in the window
    uint32_t CarrySize : 5;  // bytes before the run: the start of an entry the last run cut
    uint32_t Empty : 1;      // the chain has no cluster
    uint32_t Dropped : 1;    // the window was freed while a subdirectory was listed
  };
  static_assert(sizeof(Level) == 16, "a level stays four words");
  static_assert(layout::dir::kEntrySize <= 32, "a carry fits CarrySize");

  // The largest window: a carry and the largest run (kRunBytes, or one
  // cluster of up to 255 sectors of 65535 bytes). Next must hold its size.
  static constexpr size_t kLargestWindow =
      layout::dir::kEntrySize - 1 + (kRunBytes > 255u * 65535u ? kRunBytes : 255u * 65535u);
  static_assert(kLargestWindow < (size_t{1} << 25), "Next holds any offset in a window");

  // The root region's level holds its bytes in RunCount (no carry).
  bool IsRegion(const Level& l) const { return rootRegion_ && &l == &levels_.front(); }
  size_t WindowSize(const Level& l) const {
    if (IsRegion(l)) [[unlikely]]
      return l.RunCount;
    return l.CarrySize + static_cast<size_t>(l.RunCount) * vi_.BytesPerCluster;
  }
  // The window of the level on top, which is never dropped.
  uint8_t* TopWindow() { return pool_.get() + poolTop_ - WindowSize(levels_.back()); }

  // A new directory on top, from `cluster`. Its chain is walked through
  // the FAT first, so a cluster past the end of the source fails before
  // any of its entries is handed on.
  void Enter(uint32_t cluster);
  // The FAT12/16 root region as the first level: one window of the whole
  // region, read under the same budget. Cluster 0, which a ".." entry names
  // for the root, is held with it, so an entry naming it is not entered.
  void EnterRootRegion();
  // Reads the top level's window again if it was dropped.
  void Resume();
  // Moves the top level's window to the next run of its chain; false at
  // the end of the chain or once the walk has read its budget.
  bool NextWindow();
  void Pop();
  // For a deleted directory whose first cluster is `cluster`: reads that
  // cluster once (it is held from then on, entered or not) and tells
  // whether it is still the directory's: its FAT entry is free and it
  // begins with a "." entry that names it. Its chain is gone, so only that
  // cluster can be listed.
  bool ReadDeletedDirectory(uint32_t cluster);
  // A new level on top of the cluster ReadDeletedDirectory accepted last.
  void EnterDeleted(uint32_t cluster);
  // The top level lies in a deleted directory's tree. Every entry there is
  // deleted in its path, so a subdirectory is entered only as a deleted one
  // is: a cluster that a live chain holds belongs to the live tree, which
  // lists it where it stands.
  bool InDeletedTree() const { return levels_.size() >= deletedDepth_; }

  const TVolumeInfo vi_;
  std::deque<Level> levels_;  // grows without moving, so its peak is what it holds
  WindowPlace place_;         // of the top level's window

 private:
  void Drop(Level& l);
  void ReadChainAhead(const ChainExtent& chain);
  static uint64_t ReadBudget(const TVolumeInfo& vi, int64_t sourceSize);

  void ReadWindow(const Level& l, uint8_t* out);

  HeldClusters held_;
  bool rootRegion_ = false;
  int64_t sourceSize_;
  uint64_t budget_;
  uint32_t runClusters_;
  uint64_t read_ = 0;
  // The windows: the kept ones of the open levels, in level order, then the
  // top level's, which ends at poolTop_.
  Block pool_;
  size_t poolTop_ = 0;
  size_t poolCapacity_ = 0;
  size_t poolLimit_ = 0;
  // The pool's first size: a tree of small directories never needs more.
  static constexpr size_t kFirstPool = size_t{64} << 10;
  // The pool's bytes from `offset`, grown first so that `bytes` fit there
  // (the windows held move with it).
  uint8_t* PoolAt(size_t offset, size_t bytes);
  // The carry bytes of dropped levels, in level order.
  std::vector<uint8_t> carries_;
  // The cluster of a deleted directory being checked (one cluster, made
  // on first use).
  Block deleted_;
  // Levels on the stack when the outermost deleted directory open was
  // entered; SIZE_MAX while none is open.
  size_t deletedDepth_ = SIZE_MAX;

 protected:
  bool Held(uint32_t cluster) const { return held_.Has(cluster); }
  bool BudgetSpent() const { return read_ >= budget_; }
};

template <class Consumer>
class DirectoryWalk : private DirectoryWalkBase {
 public:
  DirectoryWalk(const TVolumeInfo& vi, Consumer& consumer)
      : DirectoryWalkBase(vi), consumer_(consumer) {}

  void Run(DirectoryExtent root) {
    if (root.Region) {
      EnterRootRegion();
    } else {
      Enter(root.Cluster);
    }
    while (!levels_.empty()) {
      Resume();
      if (WalkLevel()) {
        if (pendingDeleted_) {
          EnterDeleted(pending_);
          pendingDeleted_ = false;
        } else {
          Enter(pending_);
        }
        continue;
      }
      ClearSlots();  // slots before the end belong to no entry
      Pop();
      if (!levels_.empty()) consumer_.Leave();
    }
  }

 private:
  // Walks the top level from its next entry on, window by window, until a
  // subdirectory to enter (true, with its cluster in pending_), the end
  // mark or the end of the chain. A final piece shorter than an entry is
  // ignored.
  bool WalkLevel() {
    for (;;) {
      bool endMark = false;
      if (WalkWindow(endMark)) return true;
      if (endMark || !NextWindow()) return false;
    }
  }

  // The entry loop over the top window. Keeps its state in locals: the
  // consumer's stores could otherwise alias every member it reads.
  bool WalkWindow(bool& endMark) {
    using namespace layout::dir;
    Level& l = levels_.back();
    const uint8_t* const data = TopWindow();
    const size_t size = WindowSize(l);
    const WindowPlace* const place = &place_;
    size_t next = l.Next;
    while (next + kEntrySize <= size) {
      const uint8_t* raw = data + next;
      if (raw[kName] == kEndOfDirectory) {
        endMark = true;
        break;
      }
      const size_t at = next;
      next += kEntrySize;
      if ((raw[kAttributes] & kLongName) == kLongName) {
        if constexpr (Consumer::kWantsSlots) AddSlot(raw);
        continue;
      }
      const DirEntry e(raw, place, at, Consumer::kWantsSlots ? SlotsHeld() : LongNameSlots{});
      if (!consumer_.Shows(e)) {
        ClearSlots();
        continue;
      }
      if (!e.IsDirectory()) {
        consumer_.Visit(e, VisitKind::File);
      } else if (e.IsDeleted() || e.IsDot() || (Consumer::kEntersDeleted && InDeletedTree())) {
        if constexpr (Consumer::kEntersDeleted) {
          if (!e.IsDot() && ReadDeletedDirectory(e.FirstCluster())) {
            consumer_.Visit(e, VisitKind::Enter);
            ClearSlots();
            l.Next = static_cast<uint32_t>(next);
            pending_ = e.FirstCluster();
            pendingDeleted_ = true;
            return true;
          }
        }
        consumer_.Visit(e, VisitKind::Directory);
      } else if (Held(e.FirstCluster()) || BudgetSpent()) {
        consumer_.Visit(e, VisitKind::Loop);
      } else {
        consumer_.Visit(e, VisitKind::Enter);
        ClearSlots();
        l.Next = static_cast<uint32_t>(next);
        pending_ = e.FirstCluster();
        return true;
      }
      ClearSlots();
    }
    l.Next = static_cast<uint32_t>(next);  // the start of an entry that the run cuts, if any
    return false;
  }

  void AddSlot(const uint8_t* raw) {
    if (slotCount_ == layout::lfn::kMaxSlots) {
      std::memmove(slots_, slots_ + 1, sizeof slots_ - sizeof slots_[0]);
      --slotCount_;
    }
    std::memcpy(slots_[slotCount_++].Raw, raw, layout::dir::kEntrySize);
    ++slotsSeen_;
  }
  LongNameSlots SlotsHeld() const { return {slots_, slotCount_, slotsSeen_}; }
  void ClearSlots() {
    if constexpr (Consumer::kWantsSlots) slotCount_ = 0, slotsSeen_ = 0;
  }

  Consumer& consumer_;
  uint32_t pending_ = 0;
  bool pendingDeleted_ = false;  // pending_ is a deleted directory's cluster
  LongNameSlot slots_[layout::lfn::kMaxSlots];
  size_t slotCount_ = 0;
  uint64_t slotsSeen_ = 0;
};

// Walks the tree from `root` (RootDirectory(vi), usually) and hands every
// entry to `consumer`.
template <class Consumer>
void WalkDirectory(const TVolumeInfo& vi, DirectoryExtent root, Consumer& consumer) {
  DirectoryWalk<Consumer>(vi, consumer).Run(root);
}

}  // namespace fatscope
