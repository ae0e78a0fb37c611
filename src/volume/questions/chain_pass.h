// The chain pass: one walk of the tree that follows every chain it reaches
// through the in-memory FAT, with who owns it, and then finds the chains
// no entry reaches (lost ones). Reached clusters are marked in one bit per
// cluster; nothing is kept per cluster beyond that bit, so a question about
// clusters is answered by a visitor that intersects each chain's runs with
// its own sorted queries.
//
// A visitor is bound at compile time and provides:
//   static constexpr bool kWantsRuns;  // hand each chain's runs
//   void Entry(const DirEntry&, VisitKind, const EntryPlace&, const ChainOwner&);
//       every entry of the walk ("." and "..", deleted ones and labels
//       included), before its chain is followed
//   void Run(const ChainOwner&, ClusterRun);  // a run of the chain being
//       followed, in chain order (only with kWantsRuns)
//   void ChainDone(const ChainOwner&, const ChainEnd&);  // a chain's end
//   bool CrossLink(uint32_t cluster, const ChainOwner&);  // the owner's
//       chain reaches a cluster that another chain holds; true asks for
//       the first holder, handed to FirstOwner after the walk
//   void FirstOwner(uint32_t cluster, const ChainOwner&);
//   void Leave(const EntryPlace&, const ChainOwner&);  // a directory
//       entered is done (the owner names that directory)
//   void LostChain(uint32_t head, uint64_t clusters);  // after its runs
// and may provide:
//   static constexpr bool kEntersDeleted;  // the walk enters deleted
//       directories whose cluster is not reused, as --extract -D does:
//       their entries come to Entry with EntryPlace::InDeleted, entered
//       ones with a ChainDone of no clusters and a Leave; no chain of
//       theirs is followed
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "volume/exfat/exfat_entry.h"
#include "volume/fat/cluster_chain.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/directory_walk.h"
#include "volume/layout.h"
#include "volume/model/chain_cursor.h"
#include "volume/model/path_table.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// Whose chain it is.
enum class OwnerKind : uint8_t {
  Root,       // the FAT32 or exFAT root directory
  File,       // a file's entry (a volume label or a deleted entry in Entry)
  Directory,  // a directory's entry, or the directory being left
  Lost,       // a lost chain: no entry reaches it
  System,     // exFAT: the allocation bitmap or the up-case table
};

// exFAT's system streams, which no directory entry of the tree names.
enum class SystemStream : uint8_t { None, Bitmap, Upcase };

class PassNames;

// The owner of a chain or the subject of an entry (a DirEntry on FAT, an
// ExFatEntry on exFAT), valid during the callback only. Its path-table
// node is made on first use of Node().
template <class E>
class ChainOwnerOf {
 public:
  static ChainOwnerOf Root() { return ChainOwnerOf(OwnerKind::Root, nullptr, nullptr, 0); }
  static ChainOwnerOf Lost(uint32_t head) {
    return ChainOwnerOf(OwnerKind::Lost, nullptr, nullptr, head);
  }
  static ChainOwnerOf System(SystemStream which, uint32_t head) {
    ChainOwnerOf o(OwnerKind::System, nullptr, nullptr, head);
    o.system_ = which;
    return o;
  }
  static ChainOwnerOf Of(PassNames& names, const E& e) {
    return ChainOwnerOf(e.IsDirectory() ? OwnerKind::Directory : OwnerKind::File, &names, &e,
                        e.FirstCluster());
  }
  // The directory whose entries are being listed.
  static ChainOwnerOf Listed(PassNames& names, uint32_t first) {
    return ChainOwnerOf(OwnerKind::Directory, &names, nullptr, first);
  }

  OwnerKind Kind() const { return kind_; }
  // The entry; null for the root, a lost chain, a system stream and the
  // directory listed.
  const E* Entry() const { return e_; }
  // The chain's first cluster (a lost chain's head).
  uint32_t Head() const { return head_; }
  SystemStream Stream() const { return system_; }
  // Its node in the pass's path table (named in the one form); kNoEntry
  // for a lost chain and a system stream. Each call on an entry adds a node.
  uint32_t Node() const;

 private:
  ChainOwnerOf(OwnerKind kind, PassNames* names, const E* e, uint32_t head)
      : names_(names), e_(e), head_(head), kind_(kind) {}
  PassNames* names_;
  const E* e_;
  uint32_t head_;
  OwnerKind kind_;
  SystemStream system_ = SystemStream::None;
};

using ChainOwner = ChainOwnerOf<DirEntry>;

// Where an entry lies in the tree.
struct EntryPlace {
  uint32_t Directory;  // the listed directory's first cluster (0: a FAT12/16 root)
  uint32_t Parent;     // its parent's
  uint64_t Index;      // of the entry in the directory, from 0 (at most 2^24 - 1)
  size_t Depth;        // 1 in the root directory
  // In a deleted directory's tree (kEntersDeleted): deleted too.
  bool InDeleted = false;
};

// Whether visitor V asks for deleted directories to be entered.
template <class V, class = void>
struct EntersDeleted {
  static constexpr bool kValue = false;
};
template <class V>
struct EntersDeleted<V, std::void_t<decltype(V::kEntersDeleted)>> {
  static constexpr bool kValue = V::kEntersDeleted;
};

// How a chain ended.
enum class ChainStop : uint8_t {
  NoCluster,     // first cluster 0: no chain
  End,           // an end mark
  FirstOutside,  // Cluster (the first) is no data cluster: nothing held
  IntoFree,      // Cluster, whose entry is free, is not held
  IntoBad,       // Cluster, marked bad, is not held
  Loop,          // Cluster was held already by this chain
  CrossLink,     // Cluster was held by another chain; Rest clusters from it on
  ToReserved,    // Cluster links to the reserved Value
  Outside,       // Cluster links to Value, no data cluster
};

struct ChainEnd {
  ChainStop Stop = ChainStop::NoCluster;
  uint32_t Cluster = 0;
  uint32_t Value = 0;
  uint64_t Held = 0;  // clusters this chain held
  uint64_t Rest = 0;  // after a cross-link: the other chain's clusters it runs on
  // Runs of consecutive cluster numbers over Held and Rest clusters: 1
  // for a chain in one piece, 0 for none.
  uint64_t Runs = 0;
  uint64_t Clusters() const { return Held + Rest; }
};

// The open directories' names, turned into path-table nodes only on
// demand, and each level's place.
class PassNames {
 public:
  PassNames(PathTable& paths, uint32_t root);
  // A directory entered: `e` in the directory on top.
  template <class E>
  void Enter(const E& e) {
    EnterNamed(e.FirstCluster(), namer_.NameWithin(e, names_.size() + paths_.NameBytes()));
  }
  void Leave();
  // The next entry's place in the directory on top (counts it).
  EntryPlace Next() {
    Level& l = *top_;
    const EntryPlace place{l.First, parent_, l.Seen, depth_};
    l.Seen += l.Seen < kMostSeen;
    return place;
  }
  EntryPlace Top() const { return {top_->First, parent_, top_->Seen, depth_}; }
  uint32_t DirectoryNode();
  template <class E>
  uint32_t EntryNode(const E& e) {
    const uint32_t directory = DirectoryNode();
    return paths_.Add(directory, namer_.NameWithin(e, paths_.NameBytes()));
  }

 private:
  void EnterNamed(uint32_t first, std::string_view name);
  // A level's name stands in names_ as it is; one of kLongNameMark bytes
  // or more stands between two copies of its size (kSizeBytes each, low
  // byte first), so that the names can be stepped through from either end.
  static constexpr size_t kSizeBytes = 2;
  static constexpr uint8_t kLongNameMark = UINT8_MAX;
  void PutSize(size_t n);
  size_t SizeAt(size_t at) const;
  // Three words a level, since a damaged tree can be hundreds of thousands
  // of levels deep: the parent is the level below, and each name's place
  // in names_ follows from the sizes of the names above it.
  struct Level {
    uint32_t First;
    uint32_t Node;          // kNoEntry until asked for
    uint32_t Seen : 24;     // entries counted, up to kMostSeen
    uint32_t NameSize : 8;  // kLongNameMark: stored in names_
  };
  static_assert(sizeof(Level) == 12, "a level stays three words");
  // Bytes level `l`'s name takes in names_, which end at `end`.
  size_t BytesBefore(const Level& l, size_t end) const;
  static constexpr uint32_t kMostSeen = (1u << 24) - 1;
  // The top level, its parent's first cluster and the depth, kept as the
  // levels change: Next() is asked for every entry of the tree.
  void Settle();
  PathTable& paths_;
  EntryNamer namer_;          // in the table's code page
  std::deque<Level> levels_;  // grows without moving, so its peak is what it holds
  Level* top_ = nullptr;      // levels_.back(): a deque's ends keep their places
  uint32_t parent_ = 0;
  size_t depth_ = 0;
  std::string names_;  // the open levels' names, one after the other
};

template <class E>
uint32_t ChainOwnerOf<E>::Node() const {
  if (kind_ == OwnerKind::Root) return PathTable::kRoot;
  if (!names_) return kNoEntry;
  return e_ ? names_->EntryNode(*e_) : names_->DirectoryNode();
}

// Two visitors on one pass, each handed every callback in turn (the
// first's before the second's); runs only to those that want them.
template <class First, class Second>
class BothVisitors {
 public:
  static constexpr bool kWantsRuns = First::kWantsRuns || Second::kWantsRuns;
  BothVisitors(First& a, Second& b) : a_(a), b_(b) {}
  template <class E, class Owner>
  void Entry(const E& e, VisitKind kind, const EntryPlace& place, const Owner& owner) {
    a_.Entry(e, kind, place, owner);
    b_.Entry(e, kind, place, owner);
  }
  template <class Owner>
  void Run(const Owner& owner, ClusterRun run) {
    if constexpr (First::kWantsRuns) a_.Run(owner, run);
    if constexpr (Second::kWantsRuns) b_.Run(owner, run);
  }
  template <class Owner>
  void ChainDone(const Owner& owner, const ChainEnd& end) {
    a_.ChainDone(owner, end);
    b_.ChainDone(owner, end);
  }
  template <class Owner>
  bool CrossLink(uint32_t cluster, const Owner& owner) {
    const bool a = a_.CrossLink(cluster, owner);
    return b_.CrossLink(cluster, owner) || a;
  }
  // A first holder asked for by either is handed to both.
  template <class Owner>
  void FirstOwner(uint32_t cluster, const Owner& owner) {
    a_.FirstOwner(cluster, owner);
    b_.FirstOwner(cluster, owner);
  }
  template <class Owner>
  void Leave(const EntryPlace& place, const Owner& owner) {
    a_.Leave(place, owner);
    b_.Leave(place, owner);
  }
  void LostChain(uint32_t head, uint64_t clusters) {
    a_.LostChain(head, clusters);
    b_.LostChain(head, clusters);
  }

 private:
  First& a_;
  Second& b_;
};

template <class Visitor>
class ChainPass {
 public:
  // `paths` receives the nodes that owners are asked for.
  ChainPass(const TVolumeInfo& vi, Visitor& visitor, PathTable& paths)
      : vi_(vi),
        visitor_(visitor),
        paths_(paths),
        reached_(vi),
        dataEnd_(
            static_cast<uint32_t>(uint64_t{vi.DataClusters} + layout::fat::kFirstDataCluster)) {}

  // Walks the tree from the root with every chain it reaches; then, when
  // the visitor asked for first holders of cross-linked clusters, the
  // same walk again to find them (handing nothing else).
  void Tree() {
    Walk();
    if (crossLinks_.empty()) return;
    naming_ = true;
    reached_.Clear();
    Walk();
    naming_ = false;
    crossLinks_.clear();
  }

  // The lost chains: clusters neither free nor bad that no chain reached.
  // `used` is the count of such clusters (data clusters less free and
  // bad ones), so a volume without lost clusters costs one count of the
  // marks. Returns the lost clusters.
  uint64_t Lost(uint64_t used);

  // Clusters a chain reached (lost ones too, once Lost ran).
  uint64_t Reached() const { return reached_.Count(); }
  uint32_t DataEnd() const { return dataEnd_; }

 private:
  // The walk's consumer.
  class Walker {
   public:
    static constexpr bool kEntersDeleted = EntersDeleted<Visitor>::kValue;
    static constexpr bool kWantsSlots = true;
    Walker(ChainPass& pass, uint32_t root) : pass_(pass), names_(pass.paths_, root) {}
    bool Shows(const DirEntry&) const { return true; }
    void Visit(const DirEntry& e, VisitKind kind) {
      EntryPlace place = names_.Next();
      const ChainOwner owner = ChainOwner::Of(names_, e);
      const bool naming = pass_.naming_;
      if constexpr (kEntersDeleted) {
        if (deletedLevels_ || e.IsDeleted()) {
          place.InDeleted = deletedLevels_ > 0;
          if (!naming) pass_.visitor_.Entry(e, kind, place, owner);
          if (kind == VisitKind::Enter) {
            if (!naming) pass_.visitor_.ChainDone(owner, ChainEnd{});
            names_.Enter(e);
            ++deletedLevels_;
          }
          return;
        }
      }
      if (e.IsDot()) {
        if (!naming) pass_.visitor_.Entry(e, kind, place, owner);
        return;
      }
      if (naming && e.IsDeleted()) return;
      if (!naming) pass_.visitor_.Entry(e, kind, place, owner);
      if (e.IsDeleted() || e.IsVolumeLabel()) return;
      pass_.Follow(e.FirstCluster(), owner);
      if (kind == VisitKind::Enter) names_.Enter(e);
    }
    void Leave() {
      if (!pass_.naming_) {
        const EntryPlace place = names_.Top();
        pass_.visitor_.Leave(place, ChainOwner::Listed(names_, place.Directory));
      }
      names_.Leave();
      // Deleted levels lie on top of the live ones.
      if (deletedLevels_) --deletedLevels_;
    }

   private:
    ChainPass& pass_;
    PassNames names_;
    size_t deletedLevels_ = 0;  // deleted directories open
  };

  void Walk() {
    // FAT12 and FAT16 keep the root in its region, which no chain holds.
    const DirectoryExtent rootDir = RootDirectory(vi_);
    if (!rootDir.Region) {
      Follow(vi_.RootCluster, ChainOwner::Root());
      if (!InData(vi_.RootCluster)) return;
    }
    Walker walker(*this, rootDir.Region ? 0 : vi_.RootCluster);
    WalkDirectory(vi_, rootDir, walker);
  }

  bool InData(uint32_t c) const { return c >= layout::fat::kFirstDataCluster && c < dataEnd_; }
  // Entry `c`'s value with FAT32's reserved top bits cleared.
  uint32_t Value(uint32_t c) const { return vi_.FAT.Value(vi_.FAT.Raw(c)); }
  bool IsLostCandidate(uint32_t c) const {
    const uint32_t v = Value(c);
    return v != layout::fat::kFree && !vi_.FAT.IsBadValue(v) && !reached_.Has(c);
  }

  // Coalesces a chain's clusters into runs for the visitor.
  struct Runs {
    ClusterRun Open;
    void Add(ChainPass& pass, const ChainOwner& owner, uint32_t c) {
      if constexpr (Visitor::kWantsRuns) {
        if (Open.Count && c == Open.First + Open.Count) {
          ++Open.Count;
          return;
        }
        Flush(pass, owner);
        Open = {c, 1};
      }
    }
    void Flush(ChainPass& pass, const ChainOwner& owner) {
      if constexpr (Visitor::kWantsRuns) {
        if (Open.Count) pass.visitor_.Run(owner, Open);
        Open.Count = 0;
      }
    }
  };

  bool InChain(uint32_t first, uint32_t cluster, uint64_t steps) const {
    uint32_t c = first;
    for (uint64_t i = 0; i < steps; ++i) {
      if (c == cluster) return true;
      c = Value(c);
    }
    return false;
  }

  // Clusters of a chain from `c` on, as far as it runs (at most one pass
  // over the data region), for a chain that joins another: its own length
  // still counts for its size.
  // `last` is the chain's last held cluster, for counting its runs in `end`.
  uint64_t CountRest(uint32_t c, uint32_t last, const ChainOwner& owner, ChainEnd& end) {
    uint64_t n = 0;
    Runs runs;
    for (uint64_t steps = 0; steps < vi_.DataClusters; ++steps) {
      const uint32_t v = FileSystemRule::Link(vi_.FAT, c);
      ChainEndKind kind = ChainEndKind::Cut;
      const bool goesOn = FileSystemRule::GoesOn(vi_, v, kind);
      if (!goesOn && (kind == ChainEndKind::Free || kind == ChainEndKind::Bad)) break;
      ++n;
      end.Runs += c != last + 1;
      last = c;
      runs.Add(*this, owner, c);
      if (!goesOn) break;
      c = v;
    }
    runs.Flush(*this, owner);
    return n;
  }

  // Follows the chain from `first`, holds its clusters and hands them on.
  // Inlined into the entry loop, where most entries of a large tree have
  // no cluster or one: a call per entry costs the check a twentieth.
  [[gnu::always_inline]] uint64_t Follow(uint32_t first, const ChainOwner& owner) {
    ChainEnd end;
    if (first != 0) FollowFrom(first, owner, end);
    if (!naming_) visitor_.ChainDone(owner, end);
    return end.Clusters();
  }

  [[gnu::noinline]] void FollowFrom(uint32_t first, const ChainOwner& owner, ChainEnd& end) {
    if (!InData(first)) {
      end.Stop = ChainStop::FirstOutside;
      end.Cluster = first;
      return;
    }
    Runs runs;
    uint64_t n = 0;
    uint32_t last = 0;  // the cluster held before c (none is 0 + 1)
    uint64_t pieces = 0;
    const auto stop = [&](ChainStop why, uint32_t c, uint32_t v) {
      runs.Flush(*this, owner);
      end.Stop = why;
      end.Cluster = c;
      end.Value = v;
      end.Held = n;
      end.Runs = pieces;
    };
    for (uint32_t c = first;;) {
      const uint32_t v = FileSystemRule::Link(vi_.FAT, c);
      ChainEndKind kind = ChainEndKind::Cut;
      const bool goesOn = FileSystemRule::GoesOn(vi_, v, kind);
      if (!goesOn && kind == ChainEndKind::Free) return stop(ChainStop::IntoFree, c, v);
      if (!goesOn && kind == ChainEndKind::Bad) return stop(ChainStop::IntoBad, c, v);
      if (reached_.Has(c)) {
        if (naming_) return stop(ChainStop::CrossLink, c, v);
        if (InChain(first, c, n)) return stop(ChainStop::Loop, c, v);
        stop(ChainStop::CrossLink, c, v);
        if (visitor_.CrossLink(c, owner)) crossLinks_.insert(c);
        end.Rest = CountRest(c, last, owner, end);
        return;
      }
      reached_.Hold(c);
      ++n;
      pieces += c != last + 1;
      last = c;
      if (naming_) {
        if (crossLinks_.count(c)) visitor_.FirstOwner(c, owner);
      } else {
        runs.Add(*this, owner, c);
      }
      if (goesOn) [[likely]] {
        c = v;
        continue;
      }
      return stop(kind == ChainEndKind::EndMark    ? ChainStop::End
                  : kind == ChainEndKind::Reserved ? ChainStop::ToReserved
                                                   : ChainStop::Outside,
                  c, v);
    }
  }

  const TVolumeInfo& vi_;
  Visitor& visitor_;
  PathTable& paths_;
  HeldClusters reached_;
  uint32_t dataEnd_;  // one past the last data cluster
  // Cross-linked clusters whose first holder the visitor asked for.
  std::unordered_set<uint32_t> crossLinks_;
  bool naming_ = false;
};

template <class Visitor>
uint64_t ChainPass<Visitor>::Lost(uint64_t used) {
  // A chain marks only clusters whose entry is neither free nor bad, so
  // the marks tell at once whether any used entry went unreached.
  if (reached_.Count() == used) return 0;
  uint32_t firstLost = layout::fat::kFirstDataCluster;
  while (firstLost < dataEnd_ && !IsLostCandidate(firstLost)) ++firstLost;
  if (firstLost == dataEnd_) return 0;
  // Clusters that some lost cluster links to: the others start lost chains.
  // A second bit per cluster, on a volume with lost clusters only.
  HeldClusters linked(vi_);
  for (uint32_t c = firstLost; c < dataEnd_; ++c) {
    if (!IsLostCandidate(c)) continue;
    const uint32_t v = Value(c);
    if (InData(v)) linked.Hold(v);
  }
  uint64_t lost = 0;
  // Heads first, then what is left: lost loops, each from its lowest cluster.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t head = firstLost; head < dataEnd_; ++head) {
      if (!IsLostCandidate(head) || (pass == 0 && linked.Has(head))) continue;
      const ChainOwner owner = ChainOwner::Lost(head);
      Runs runs;
      uint64_t n = 0;
      for (uint32_t c = head; InData(c) && IsLostCandidate(c); c = Value(c)) {
        reached_.Hold(c);
        runs.Add(*this, owner, c);
        ++n;
      }
      runs.Flush(*this, owner);
      lost += n;
      visitor_.LostChain(head, n);
    }
  }
  return lost;
}

}  // namespace fatscope
