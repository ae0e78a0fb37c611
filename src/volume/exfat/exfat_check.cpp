#include "volume/exfat/exfat_check.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <vector>

#include "rtl/memory.h"
#include "volume/exfat/exfat_entry.h"
#include "volume/exfat/exfat_walk.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/chain_cursor.h"
#include "volume/model/fat_scan.h"

namespace fatscope {

namespace {

namespace ex = layout::exfat;
namespace en = layout::exfat::entry;

// One bit per cluster of the heap (cluster 2 is bit 0).
class ClusterBits {
 public:
  explicit ClusterBits(uint32_t clusters) : bits_((uint64_t{clusters} + 63) / 64) {}
  bool Has(uint32_t c) const { return bits_[(c - 2) >> 6] >> ((c - 2) & 63) & 1; }
  void Set(uint32_t c) { bits_[(c - 2) >> 6] |= uint64_t{1} << ((c - 2) & 63); }
  // Clusters 2 + 64 w to 2 + 64 w + 63, bit 0 first.
  uint64_t Word(uint64_t w) const { return bits_[w]; }
  // The first of the `n` clusters from `c` whose bit is set; 0 for none.
  uint32_t FirstSet(uint32_t c, uint64_t n) const {
    for (uint64_t b = c - 2, end = b + n; b < end;) {
      const uint64_t take = Take(b, end);
      if (const uint64_t w = bits_[b >> 6] & Mask(b, take))
        return static_cast<uint32_t>((b & ~uint64_t{63}) + std::countr_zero(w) + 2);
      b += take;
    }
    return 0;
  }
  // Sets the bits of the `n` clusters from `c`, a word at a time.
  void SetRun(uint32_t c, uint64_t n) {
    for (uint64_t b = c - 2, end = b + n; b < end;) {
      const uint64_t take = Take(b, end);
      bits_[b >> 6] |= Mask(b, take);
      b += take;
    }
  }

 private:
  // The bits from bit `b` to the end of its word or to `end`, the fewer.
  static uint64_t Take(uint64_t b, uint64_t end) { return std::min(64 - (b & 63), end - b); }
  static uint64_t Mask(uint64_t b, uint64_t take) {
    return (take == 64 ? ~uint64_t{0} : (uint64_t{1} << take) - 1) << (b & 63);
  }

  std::vector<uint64_t> bits_;
};

class Checks {
 public:
  static constexpr bool kEntersDeleted = false;

  Checks(const TVolumeInfo& vi, ConsistencyRecord& r, const UpcaseTable& upcase, bool upcaseRead)
      : vi_(vi),
        r_(r),
        upcase_(upcase),
        upcaseRead_(upcaseRead),
        owned_(vi.DataClusters),
        namer_(r.Paths.Page()) {
    nodes_.push_back(PathTable::kRoot);
  }

  bool Shows(const ExFatEntry& e) const { return !e.IsDeleted(); }

  void Visit(const ExFatEntry& e, VisitKind visit) {
    if (e.IsVolumeLabel()) return;
    // Named in the one form only when a finding is kept.
    const ExFatEntry* name = &e;
    const ExFatSet& set = e.Set();
    // A set that counts its secondaries wrong has no checksum to judge.
    if (set.CountWrong)
      Add(FindingCode::ExFatSecondaryCount, 0, name, set.StoredSecondaries, set.Entries - 1);
    else if (!set.ChecksumSound)
      Add(FindingCode::ExFatSetChecksum, 0, name, Load16(set.Raw + en::kSetChecksum),
          ExFatSetChecksum(set.Raw, set.Entries));
    if (upcaseRead_) {
      const uint16_t hash = Hash(set);
      if (hash != e.NameHash()) Add(FindingCode::ExFatNameHash, 0, name, e.NameHash(), hash);
    }
    if (e.ValidLength() > e.Size())
      Add(FindingCode::ExFatValidLength, 0, name, e.ValidLength(), e.Size());
    const uint64_t size = e.IsDirectory() ? std::min(e.Size(), ex::kLargestDirectory) : e.Size();
    // A directory the walk listed already (a loop) names clusters another
    // entry owns: following it again reports the cross-link.
    const Held held = Own(e.FirstCluster(), e.NoFatChain(), size, name);
    if (!e.IsDirectory()) {
      Fragmentation& frag = r_.Fragments;
      ++frag.Files;
      if (held.Runs > 1) AddFragmented(frag, held.Runs, held.Clusters, NodeOf(e));
    }
    if (visit == VisitKind::Enter) nodes_.push_back(NodeOf(e));
  }

  void Leave() { nodes_.pop_back(); }

  // An entry the walk passes over that the format forbids it to: the
  // finding names its directory.
  void UnknownCritical(uint8_t type, const EntryLocation& at) {
    if (!r_.Count(FindingCode::ExFatUnknownCritical)) return;
    Finding f;
    f.Code = FindingCode::ExFatUnknownCritical;
    f.Cluster = at.Cluster;
    f.Entry = nodes_.back();
    f.Values[0] = type;
    f.Values[1] = at.Offset;
    r_.Findings.push_back(f);
  }

  // What a stream holds: its clusters in runs of consecutive ones.
  struct Held {
    uint64_t Clusters = 0, Runs = 0;
  };

  // Owns the clusters of a stream of `size` bytes from `first`, and
  // reports what is wrong with them. A FAT chain is followed for as many
  // clusters as the size needs, then to its end mark.
  // `name`: the stream's entry (none for the root and the system streams).
  Held Own(uint32_t first, bool contiguous, uint64_t size, const ExFatEntry* name,
           bool untilEnd = false) {
    Held held;
    const uint64_t needed = ClustersFor(vi_, size);
    if (first == 0 && needed == 0 && !untilEnd) return held;
    if (!InHeap(first)) {
      Add(FindingCode::FirstClusterOutside, first, name);
      return held;
    }
    if (contiguous) {
      const uint64_t inHeap = uint64_t{vi_.DataClusters} - (first - 2);
      if (needed > inHeap) Add(FindingCode::ExFatStreamPastHeap, first, name, needed);
      const uint64_t n = std::min(needed, inHeap);
      // A word of 64 clusters at a time; the first one held already is
      // the cross-link.
      if (const uint32_t c = owned_.FirstSet(first, n)) Add(FindingCode::CrossLink, c, name);
      owned_.SetRun(first, n);
      held.Clusters = n;
      held.Runs = n != 0;
      return held;
    }
    uint64_t count = 0;
    bool crossed = false;
    // Where the chain comes back to a cluster it passed, found once it
    // meets a cluster owned already: that is a loop or a cross-link.
    uint64_t loopAt = kNotFound;
    bool loopKnown = false;
    uint32_t last = 0;  // the cluster before c (none is 0 + 1)
    for (uint32_t c = first;;) {
      if (owned_.Has(c)) {
        if (!loopKnown) {
          loopAt = LoopAt(first);
          loopKnown = true;
        }
        if (count == loopAt) {
          Add(FindingCode::ChainLoop, c, name);
          break;
        }
        if (!crossed) {
          Add(FindingCode::CrossLink, c, name);
          crossed = true;
        }
      }
      owned_.Set(c);
      ++count;
      held.Runs += c != last + 1;
      last = c;
      const uint32_t link = FileSystemRule::Link(vi_.FAT, c);
      ChainEndKind end = ChainEndKind::Cut;
      if (FileSystemRule::GoesOn(vi_, link, end)) [[likely]] {
        c = link;
        continue;
      }
      if (end == ChainEndKind::EndMark) {
        if (!untilEnd && count < needed)
          Add(FindingCode::FileChainShort, 0, name, size, count, needed);
      } else if (end == ChainEndKind::Free) {
        Add(FindingCode::ChainIntoFree, c, name);
      } else if (end == ChainEndKind::Bad) {
        Add(FindingCode::ChainIntoBad, c, name);
      } else {
        Add(FindingCode::ChainOutside, c, name, link);  // reserved values among them
      }
      break;
    }
    if (!untilEnd && count > needed) Add(FindingCode::FileChainLong, 0, name, size, count, needed);
    held.Clusters = count;
    return held;
  }

  const ClusterBits& Owned() const { return owned_; }

  void Add(FindingCode code, uint32_t cluster, const ExFatEntry* name, uint64_t v0 = 0,
           uint64_t v1 = 0, uint64_t v2 = 0) {
    if (!r_.Count(code)) return;
    Finding f;
    f.Code = code;
    f.Cluster = cluster;
    f.Entry = name ? NodeOf(*name) : kNoEntry;
    f.Values[0] = v0;
    f.Values[1] = v1;
    f.Values[2] = v2;
    r_.Findings.push_back(f);
  }

 private:
  // The entry's node below the open directory, its whole name in the one
  // form.
  uint32_t NodeOf(const ExFatEntry& e) {
    return r_.Paths.Add(nodes_.back(), namer_.NameWithin(e, r_.Paths.NameBytes()));
  }
  bool InHeap(uint32_t c) const { return c >= 2 && c - 2 < vi_.DataClusters; }

  static constexpr uint64_t kNotFound = UINT64_MAX;
  // The place in the chain from `first` (0 for `first`) of the first
  // cluster it has passed already, or kNotFound when it ends (the
  // cursor's loop test, which keeps no memory of the chain).
  uint64_t LoopAt(uint32_t first) const {
    const ChainSpan span = MeasureChain<FileSystemRule>(vi_, first, UINT64_MAX);
    return span.End == ChainEndKind::Loop ? span.Clusters : kNotFound;
  }

  uint16_t Hash(const ExFatSet& set) const {
    uint16_t hash = 0;
    size_t left = set.NameUnits;
    for (size_t i = 0; i < set.NameEntryCount && left; ++i) {
      const size_t units = std::min<size_t>(left, en::kNameUnits);
      hash = upcase_.NameHash(set.NameEntries[i] + en::kNameText, units, hash);
      left -= units;
    }
    return hash;
  }

  const TVolumeInfo& vi_;
  ConsistencyRecord& r_;
  const UpcaseTable& upcase_;
  const bool upcaseRead_;
  ClusterBits owned_;
  std::vector<uint32_t> nodes_;  // of the open directories
  EntryNamer namer_;
};

void Volume(ConsistencyRecord& r, FindingCode code, uint64_t v0 = 0, uint64_t v1 = 0,
            uint64_t v2 = 0) {
  if (!r.Count(code)) return;
  Finding f;
  f.Code = code;
  f.Values[0] = v0;
  f.Values[1] = v1;
  f.Values[2] = v2;
  r.Findings.push_back(f);
}

// The other FAT against the active one on a volume of two (TexFAT), over
// the heap's entries. The finding names the pair as FAT 1 and FAT 2
// whichever is active: a count of differing entries is the same both ways.
void CompareFats(const TVolumeInfo& vi, ConsistencyRecord& r) {
  const uint8_t other = vi.ActiveFat == 0 ? 1 : 0;
  const uint64_t bytes = vi.ClusterCount * 4;
  if (!vi.Stream->Holds(FatPosition(vi, other), bytes)) {
    Volume(r, FindingCode::FatCopyPastSource, other + 1u);
    return;
  }
  // Both copies read in pieces side by side; each piece's count and first
  // differences in a slot of its own, merged in the table's order.
  struct Differences {
    uint64_t Count = 0;
    uint64_t First[kFirstDifferences] = {};
  };
  std::vector<Differences> pieces(FatPieces(vi));
  ScanFat(vi, other, [&](const FatPiece& p) {
    Differences& d = pieces[p.Index];
    for (uint64_t i = 0; i < p.Mine.Entries(); ++i) {
      if (p.Mine.Raw(static_cast<uint32_t>(i)) == Load32(p.Other + i * 4)) continue;
      if (d.Count < kFirstDifferences) d.First[d.Count] = p.FirstEntry + i;
      ++d.Count;
    }
  });
  Finding f;
  f.Code = FindingCode::FatCopiesDiffer;
  f.Values[0] = 2;
  for (const Differences& d : pieces) {
    for (uint64_t i = 0; i < d.Count && f.Values[1] + i < kFirstDifferences; ++i)
      f.Values[2 + f.Values[1] + i] = d.First[i];
    f.Values[1] += d.Count;
  }
  if (f.Values[1] && r.Count(f.Code)) r.Findings.push_back(f);
}

}  // namespace

ConsistencyRecord CheckExFat(const TVolumeInfo& vi, const ExFatBootRecord& b,
                             const ExFatSystemRecord& system, uint64_t partitionBytes,
                             const std::optional<FatCensus>& taken) {
  ConsistencyRecord r;
  CheckLayout& l = r.Layout;
  l.ReservedSectors = b.FatOffset;
  l.NumberOfFats = b.NumberOfFats;
  l.SectorsPerFat = b.FatLength;
  l.TotalSectors = b.VolumeLength;
  l.DataFirstSector = b.ClusterHeapOffset;
  l.DataClusters = b.ClusterCount;
  l.DataLastSector = l.DataFirstSector + uint64_t{b.ClusterCount} * b.SectorsPerCluster - 1;

  // The volume within its partition and its source.
  const uint64_t volumeBytes = b.VolumeLength * b.BytesPerSector;
  if (partitionBytes && volumeBytes > partitionBytes)
    Volume(r, FindingCode::VolumePastPartition, b.VolumeLength, volumeBytes, partitionBytes);
  const int64_t size = vi.Stream->Size();
  if (size >= 0 && !SourceHolds(size, b.VolumeOffset, volumeBytes))
    Volume(r, FindingCode::VolumePastSource, b.VolumeLength, volumeBytes,
           static_cast<uint64_t>(size) - std::min<uint64_t>(b.VolumeOffset, size));

  // The boot region.
  if (!b.MustBeZeroClean) Volume(r, FindingCode::ExFatMustBeZero);
  if (b.StoredChecksum != b.Checksum || !b.ChecksumSectorUniform)
    Volume(r, FindingCode::ExFatBootChecksum, 1, b.StoredChecksum, b.Checksum);
  if (b.ExtendedSignatures != ex::kExtendedSectors)
    Volume(r, FindingCode::ExFatExtendedSignatures, b.ExtendedSignatures);
  if (!b.BackupRead) {
    Volume(r, FindingCode::ExFatBackupMissing);
  } else {
    if (b.BackupStoredChecksum != b.BackupChecksum)
      Volume(r, FindingCode::ExFatBootChecksum, 2, b.BackupStoredChecksum, b.BackupChecksum);
    if (!b.BackupSame) Volume(r, FindingCode::ExFatBackupDiffers);
  }
  if (b.Dirty()) Volume(r, FindingCode::ExFatVolumeDirty);
  if (b.MediaFailure()) Volume(r, FindingCode::ExFatMediaFailure);
  if (b.NumberOfFats == 2) CompareFats(vi, r);

  // The system entries.
  if (!system.Bitmap()) {
    Volume(r, FindingCode::ExFatBitmapMissing);
  } else if (vi.BitmapBits < vi.DataClusters) {
    Volume(r, FindingCode::ExFatBitmapShort, (vi.BitmapBits + 7) / 8, BitmapBytesNeeded(vi));
  }
  UpcaseTable upcase;
  bool upcaseRead = false;
  if (!system.Upcase) {
    Volume(r, FindingCode::ExFatUpcaseMissing);
  } else {
    const uint32_t sum = LoadUpcaseTable(vi, system, upcase, upcaseRead);
    if (!upcaseRead) {
      Volume(r, FindingCode::ExFatUpcaseUnread, system.UpcaseLength);
    } else if (sum != system.UpcaseChecksum) {
      Volume(r, FindingCode::ExFatUpcaseChecksum, system.UpcaseChecksum, sum);
    }
  }
  if (!system.Label) Volume(r, FindingCode::ExFatLabelMissing);

  // The tree: every stream's clusters owned; the root's, the bitmap's and
  // the up-case table's first.
  Checks checks(vi, r, upcase, upcaseRead);
  checks.Own(vi.RootCluster, false, 0, {}, true);
  if (system.Bitmap()) checks.Own(system.BitmapCluster, false, system.BitmapLength, {});
  if (system.Upcase) checks.Own(system.UpcaseCluster, false, system.UpcaseLength, {});
  WalkExFat(vi, checks);

  // The bitmap against what is owned, in runs; the census as the bitmap
  // gives it.
  const FatCensus census = taken ? *taken : ExFatCensus(vi);
  l.Free = census.Free;
  l.Used = census.Used;
  l.Bad = census.Bad;
  const ClusterBits& owned = checks.Owned();
  const uint64_t end = uint64_t{vi.DataClusters} + 2;
  // The bitmap's word for clusters 2 + 64 w on: its bits past the bitmap's
  // end are free.
  const auto bitmapWord = [&](uint64_t w) -> uint64_t {
    if ((w + 1) * 64 <= vi.BitmapBits) return Load64(vi.Bitmap + w * 8);
    uint64_t word = 0;
    for (uint64_t b = w * 64; b < vi.BitmapBits && b < (w + 1) * 64; ++b)
      word |= uint64_t{vi.Bitmap[b >> 3] >> (b & 7) & 1u} << (b - w * 64);
    return word;
  };
  // Runs of clusters for which `wrong` holds; `candidates(w)` has a bit set
  // for every cluster of word w that may be wrong, so words with none are
  // passed over whole.
  const auto runs = [&](FindingCode code, auto candidates, auto wrong) {
    for (uint64_t c = 2; c < end;) {
      if (((c - 2) & 63) == 0 && candidates((c - 2) >> 6) == 0) {
        c += 64;
        continue;
      }
      if (!wrong(static_cast<uint32_t>(c))) {
        ++c;
        continue;
      }
      const uint64_t from = c;
      while (c < end && wrong(static_cast<uint32_t>(c))) ++c;
      if (code == FindingCode::ExFatUsedNotOwned) {
        l.Lost += c - from;
        ++l.LostChains;
      }
      if (r.Count(code)) {
        Finding f;
        f.Code = code;
        f.Cluster = static_cast<uint32_t>(from);
        f.Values[0] = c - from;
        r.Findings.push_back(f);
      }
    }
  };
  runs(
      FindingCode::ExFatUsedNotOwned, [&](uint64_t w) { return bitmapWord(w) & ~owned.Word(w); },
      [&](uint32_t c) {
        return BitmapAllocated(vi, c) && !owned.Has(c) && !vi.FAT.IsBad(vi.FAT.Raw(c));
      });
  runs(
      FindingCode::ExFatOwnedFree, [&](uint64_t w) { return owned.Word(w) & ~bitmapWord(w); },
      [&](uint32_t c) { return owned.Has(c) && !BitmapAllocated(vi, c); });
  return r;
}

}  // namespace fatscope
