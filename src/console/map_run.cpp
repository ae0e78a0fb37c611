#include "console/map_run.h"

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "console/cluster_map.h"
#include "console/map_writer.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "volume/exfat/exfat_chain_pass.h"
#include "volume/model/fat_scan.h"
#include "volume/model/file_clusters.h"
#include "volume/model/free_clusters.h"
#include "volume/model/volume_layout.h"
#include "volume/questions/chain_pass.h"
#include "volume/questions/cluster_facts.h"
#include "volume/questions/cluster_owners.h"
#include "volume/questions/fat_copies.h"

namespace fatscope {

namespace {

// exFAT's free and used clusters are the bitmap's; its FAT names only
// the bad ones and the chains of streams that have one.
void CountBitmap(const TVolumeInfo& vi, ClusterMap& map) {
  ClusterMap::FatCounts counts = map.PieceCells(0, DataEnd(vi));
  for (size_t k = 0; k < counts.Cells.size(); ++k) {
    const uint32_t cell = counts.First + static_cast<uint32_t>(k);
    ClusterMap::FatCounts::Cell& c = counts.Cells[k];
    CountBitmapUse(vi, map.FirstCluster(cell), map.FirstCluster(cell + 1), c.Free, c.Bad, c.Used);
  }
  map.AddFat(counts);
}

// The FAT's counts by cell, on one pass that also compares the second copy
// with the first; any further copy on a pass of its own. Without mirroring
// only the active copy counts. A piece's counts are added as soon as they
// are made: adding is the same in any order, so none is kept for a merge.
void CountFat(const TVolumeInfo& vi, const BootSectorRecord& boot, ClusterMap& map) {
  const uint8_t copies = vi.FatsMirrored ? boot.NumberOfFats : 1;
  const auto held = [&vi](uint8_t copy) { return SourceHoldsFat(vi, copy); };
  std::mutex adding;
  const auto add = [&](const FatPiece& p, ClusterMap::FatCounts counts) {
    CompareFatPiece(p, [&](uint64_t entry, uint32_t, uint32_t) {
      if (IsDataCluster(vi, entry)) map.CountDiffers(counts, static_cast<uint32_t>(entry));
    });
    const std::lock_guard<std::mutex> lock(adding);
    map.AddFat(counts);
  };
  const bool second = copies > 1 && held(1);
  ScanFat(vi, second ? std::optional<uint8_t>(1) : std::nullopt,
          [&](const FatPiece& p) { add(p, map.CountFat(p.Mine, p.FirstEntry)); });
  for (uint8_t copy = 2; copy < copies; ++copy) {
    if (!held(copy)) continue;
    ScanFat(vi, copy,
            [&](const FatPiece& p) { add(p, map.PieceCells(p.FirstEntry, p.Mine.Entries())); });
  }
}

// The map as the chain pass's visitor: each chain's runs go to the cells
// with their owner, runs after a cross-link as cross-linked, a deleted
// file's recoverable clusters as deleted residue. The deleted files are
// those --extract -D recovers, deleted directories' contents too, and
// each of their clusters counts once: a cluster two of them would take,
// or one a live chain holds, is not counted again.
class MapVisitor {
 public:
  static constexpr bool kWantsRuns = true;
  static constexpr bool kEntersDeleted = true;
  MapVisitor(const TVolumeInfo& vi, ClusterMap& map) : vi_(vi), map_(map), free_(vi) {}

  // Most entries are live: their test stays in the walk's loop.
  template <class E, class Owner>
  [[gnu::always_inline]] void Entry(const E& e, VisitKind, const EntryPlace& place,
                                    const Owner& owner) {
    if (!(e.IsDeleted() || place.InDeleted)) [[likely]]
      return;
    if (e.IsDot() || e.IsVolumeLabel() || e.IsDirectory()) return;
    DeletedFile(e, owner);
  }

  template <class Owner>
  void Run(const Owner& owner, ClusterRun run) {
    const bool lost = owner.Kind() == OwnerKind::Lost;
    // A chain's jump to another run, into another chain's clusters too.
    if (runs_ > 0 && !lost) map_.MarkFragment(run.First);
    ++runs_;
    if (node_ == ClusterMap::kNoOwner && map_.WantsOwner(run.First, run.Count))
      node_ = lost ? ClusterMap::LostOwner(owner.Head()) : owner.Node();
    // Lost clusters are what the chains leave of the used ones: counted
    // already, only their owner is new.
    if (lost) {
      map_.Own(run.First, run.Count, node_);
      return;
    }
    // exFAT's system streams are drawn as the files they are stored as.
    const CellState state = crossed_ ? CellState::CrossLinked
                            : owner.Kind() == OwnerKind::File || owner.Kind() == OwnerKind::System
                                ? CellState::File
                                : CellState::Directory;
    map_.Add(run.First, run.Count, state, node_);
  }

  template <class Owner>
  void ChainDone(const Owner& owner, const ChainEnd& end) {
    if (end.Runs > 1 && owner.Kind() == OwnerKind::File) map_.CountFragmentedFile();
    Reset();
  }
  template <class Owner>
  bool CrossLink(uint32_t, const Owner&) {
    crossed_ = true;
    return false;  // the first holder is the cell's first owner already
  }
  template <class Owner>
  void FirstOwner(uint32_t, const Owner&) {}
  template <class Owner>
  void Leave(const EntryPlace&, const Owner&) {}
  void LostChain(uint32_t, uint64_t) { Reset(); }

 private:
  template <class E, class Owner>
  [[gnu::noinline]] void DeletedFile(const E& e, const Owner& owner) {
    uint32_t node = ClusterMap::kNoOwner;
    if constexpr (std::is_same_v<E, ExFatEntry>) {
      // A contiguous deleted file is recovered from its one run; one that
      // had a chain is not: freeing it left no chain to trust.
      if (!e.NoFatChain()) return;
      for (const ClusterRun& run : ContiguousRuns(vi_, e.FirstCluster(), e.Size()))
        Deleted(run, owner, node);
    } else {
      FileClusters clusters(vi_, FileEntry{e.FirstCluster(), e.Size(), true}, &free_);
      if (clusters.Grade() != Recovery::Contiguous && clusters.Grade() != Recovery::Skipped) return;
      for (ClusterRun run = clusters.NextRun(kRunClusters); run.Count;
           run = clusters.NextRun(kRunClusters))
        Deleted(run, owner, node);
    }
  }

  // A cluster of a deleted file's plan that is counted already: another
  // deleted file's, or (on exFAT, where a contiguous run is taken whole)
  // one in use or bad now.
  bool Counted(uint32_t c) const {
    if (c >= vi_.ClusterCount || claimed_->Has(c)) return true;
    return vi_.Kind == FatKind::ExFat && (BitmapAllocated(vi_, c) || vi_.FAT.IsBad(vi_.FAT.Raw(c)));
  }
  // The clusters of `run` not counted yet go to the cells as deleted, with
  // the file's node (made once, when a cell has room for it).
  template <class Owner>
  void Deleted(const ClusterRun& run, const Owner& owner, uint32_t& node) {
    if (!claimed_) claimed_.emplace(vi_);
    const uint64_t end = uint64_t{run.First} + run.Count;
    for (uint64_t c = run.First; c < end;) {
      while (c < end && Counted(static_cast<uint32_t>(c))) ++c;
      const uint64_t from = c;
      for (; c < end && !Counted(static_cast<uint32_t>(c)); ++c)
        claimed_->Hold(static_cast<uint32_t>(c));
      if (c == from) continue;
      const auto first = static_cast<uint32_t>(from);
      const auto count = static_cast<uint32_t>(c - from);
      if (node == ClusterMap::kNoOwner && map_.WantsOwner(first, count)) node = owner.Node();
      map_.Add(first, count, CellState::Deleted, node);
    }
  }
  // Clusters handed at a time from a deleted file's plan.
  static constexpr uint32_t kRunClusters = 1u << 16;
  void Reset() {
    runs_ = 0;
    crossed_ = false;
    node_ = ClusterMap::kNoOwner;
  }
  const TVolumeInfo& vi_;
  ClusterMap& map_;
  // The free clusters deleted files are recovered from, and (made at the
  // first) the clusters of deleted files counted already.
  FreeClustersOnce free_;
  std::optional<HeldClusters> claimed_;
  // The chain being followed.
  uint64_t runs_ = 0;
  bool crossed_ = false;
  uint32_t node_ = ClusterMap::kNoOwner;
};

void WriteSvg(const std::string& path, const std::string& source, const VolumeLayout& layout,
              const AlignmentFacts& facts, const ClusterMap& map, const std::string& title) {
  // The source is read-only to us, whatever name it is given by and
  // whatever it is stored in.
  platform::Refused refused = platform::Refused::NotRefused;
  platform::HostFile file = platform::HostFile::Replace(path, source, refused);
  const char* why = nullptr;
  switch (refused) {
    case platform::Refused::NotRefused:
      break;
    case platform::Refused::Link:
      why = "is a link";
      break;
    case platform::Refused::Device:
      why = "is a device";
      break;
    case platform::Refused::Source:
      why = "is the source";
      break;
    case platform::Refused::Holds:
      why = "holds the source";
      break;
    case platform::Refused::StoredOn:
      why = "lies on the source";
      break;
  }
  if (why) throw Exception("The map's file \"" + path + "\" " + why + "; it is not written");
  const auto failed = [&path] {
    const uint32_t code = platform::LastErrorCode();
    return Exception("Cannot write file \"" + path + "\". " + platform::SystemErrorText(code));
  };
  if (!file.IsOpen()) throw failed();
  // The writer's pieces (a block of cells each) go out a few hundred KiB at
  // a time: most maps are then one write.
  constexpr size_t kSvgWriteBytes = size_t{256} << 10;
  std::string pending;
  const auto flush = [&] {
    if (!file.Write(pending.data(), pending.size())) throw failed();
    pending.clear();
  };
  WriteMapSvg(layout, facts, map, title, [&](std::string_view piece) {
    pending.append(piece);
    if (pending.size() >= kSvgWriteBytes) flush();
  });
  flush();
  if (!file.EndHere() || !file.Close()) throw failed();
}

}  // namespace

void DrawMap(const TVolumeInfo& vi, const VolumeFound& found, const MapRequest& request) {
  const VolumeLayout layout = LayoutOf(vi, found.Mbr ? &*found.Mbr : nullptr, vi.Stream->Size());
  const AlignmentFacts facts = AlignmentOf(layout);
  const bool text = !request.Json;
  const TerminalForm form = text ? TerminalFormNow() : TerminalForm{};
  if (form.Colour) platform::SetStdoutUtf8();  // the block characters
  // The terminal's grid, or the SVG's and the JSON's bound.
  const uint32_t cells = text && request.Svg.empty() ? form.Columns * kTerminalRows : kMostSvgCells;
  ClusterMap map(vi.DataClusters, cells);
  MapVisitor visitor(vi, map);
  if (vi.Kind == FatKind::ExFat) {
    CountBitmap(vi, map);
    ExFatChainPass<MapVisitor> pass(vi, found.System, visitor, map.Paths());
    pass.Tree();
    pass.Lost(map.UsedClusters());
  } else {
    CountFat(vi, found.Boot, map);
    ChainPass<MapVisitor> pass(vi, visitor, map.Paths());
    pass.Tree();
    pass.Lost(map.UsedClusters());
  }

  if (!request.Svg.empty()) {
    std::string title = "fatscope map of " + request.Source;
    const std::string& label =
        vi.Kind == FatKind::ExFat ? found.System.LabelText : found.Boot.VolumeLabel;
    if (!label.empty()) title += ", volume " + label;
    title += " (" + std::string(FatKindName(vi.Kind)) + ")";
    WriteSvg(request.Svg, request.Source, layout, facts, map, title);
  }
  if (request.Json) {
    WriteMapJson(layout, facts, map);
    return;
  }
  WriteLayout(layout, form);
  WriteAlignment(facts);
  if (request.Svg.empty()) {
    WriteClusterMap(map, form);
  } else {
    Con().WriteLine("Map: " + Con().DiskText(request.Svg));
  }
}

}  // namespace fatscope
