/*
 * Answers per-cluster questions for the lookups. ClusterFactsOf sorts a cluster number into
 * reserved, past the volume, used, free or bad, and decodes its FAT entry. exFAT takes used or
 * free from the allocation bitmap and reads its entries whole; FAT reads the masked entry value.
 * ClusterUseOf gives the state alone by the same rules, and CountBitmapUse tallies an exFAT range.
 * ClusterSpan and RunSectors turn cluster numbers into source bytes and sectors.
 */
#include "volume/questions/cluster_facts.h"

#include <algorithm>

namespace fatscope {

namespace {

namespace fat = layout::fat;

// exFAT: the bitmap tells free from used; the FAT entry holds a link, the
// end mark, the bad mark or 0 (no link: a contiguous stream's clusters
// and free ones alike).
ClusterFacts ExFatFactsOf(const TVolumeInfo& vi, uint64_t c) {
  ClusterFacts s;
  // Entries 0 and 1 get a fixed meaning and keep it: their raw value is stored below but never
  // decoded.
  if (c < fat::kFirstDataCluster) {
    s.Use = ClusterUse::Reserved;
    s.Meaning = c == 0 ? FatMeaning::MediaAndFill : FatMeaning::Fill;
  } else if (c >= DataEnd(vi)) {
    s.Use = ClusterUse::PastVolume;
  } else {
    s.Use = BitmapAllocated(vi, static_cast<uint32_t>(c)) ? ClusterUse::Used : ClusterUse::Free;
  }
  // A number at or past the FAT's entries keeps HasEntry false and Raw 0; past the data region its
  // Meaning stays None.
  if (c >= vi.FAT.Entries()) return s;
  s.HasEntry = true;
  s.Raw = vi.FAT.Raw(static_cast<uint32_t>(c));
  if (c < fat::kFirstDataCluster) return s;
  // exFAT's entry is compared whole, with no bits masked.
  const uint32_t v = s.Raw;
  if (v == fat::kFree) {
    s.Meaning = FatMeaning::NoLink;
  } else if (v == layout::exfat::kBad) {
    s.Meaning = FatMeaning::Bad;
    // A bad mark changes the use only inside the data region; an entry past DataEnd stays
    // PastVolume.
    if (c < DataEnd(vi)) s.Use = ClusterUse::Bad;
  } else if (v > layout::exfat::kBad) {
    s.Meaning =
        v == layout::exfat::kEndOfChain ? FatMeaning::EndOfChain : FatMeaning::ReservedValue;
  } else if (v < fat::kFirstDataCluster || v >= DataEnd(vi)) {
    s.Meaning = FatMeaning::LinkOutside;
    s.Link = v;
  } else {
    s.Meaning = FatMeaning::Next;
    s.Link = v;
  }
  return s;
}

}  // namespace

// Example: first 0 and last 10 on a volume whose DataEnd is 8 give 2..7. With no data clusters,
// last becomes 1 and the result is nullopt.
std::optional<ClusterRange> DataClustersOf(const TVolumeInfo& vi, uint64_t first, uint64_t last) {
  first = std::max<uint64_t>(first, fat::kFirstDataCluster);
  last = std::min<uint64_t>(last, DataEnd(vi) - 1);
  if (first > last) return std::nullopt;
  return ClusterRange{static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
}

ClusterFacts ClusterFactsOf(const TVolumeInfo& vi, uint64_t c) {
  if (vi.Kind == FatKind::ExFat) return ExFatFactsOf(vi, c);
  ClusterFacts s;
  if (c < fat::kFirstDataCluster) {
    s.Use = ClusterUse::Reserved;
    s.Meaning = c == 0 ? FatMeaning::MediaAndFill : FatMeaning::EndMarkAndState;
  } else if (c >= DataEnd(vi)) {
    s.Use = ClusterUse::PastVolume;
  } else {
    s.Use = ClusterUse::Used;
  }
  if (c >= vi.FAT.Entries()) return s;
  s.HasEntry = true;
  s.Raw = vi.FAT.Raw(static_cast<uint32_t>(c));
  if (c < fat::kFirstDataCluster) return s;
  // The order of checks matters: free, then bad, then end, then reserved, and only then a link.
  const uint32_t v = vi.FAT.Value(s.Raw);
  if (v == fat::kFree) {
    s.Meaning = FatMeaning::Free;
    if (c < DataEnd(vi)) s.Use = ClusterUse::Free;
  } else if (vi.FAT.IsBadValue(v)) {
    s.Meaning = FatMeaning::Bad;
    if (c < DataEnd(vi)) s.Use = ClusterUse::Bad;
  } else if (vi.FAT.IsEndValue(v)) {
    s.Meaning = FatMeaning::EndOfChain;
  } else if (vi.FAT.IsReservedValue(v)) {
    s.Meaning = FatMeaning::ReservedValue;
  } else if (v < fat::kFirstDataCluster || v >= DataEnd(vi)) {
    s.Meaning = FatMeaning::LinkOutside;
    s.Link = v;
  } else {
    s.Meaning = FatMeaning::Next;
    s.Link = v;
  }
  return s;
}

// On exFAT the FAT's bad mark is checked before the bitmap, so a bad cluster whose bitmap bit is
// set still reports Bad.
ClusterUse ClusterUseOf(const TVolumeInfo& vi, uint64_t c) {
  if (c < fat::kFirstDataCluster) return ClusterUse::Reserved;
  if (c >= DataEnd(vi)) return ClusterUse::PastVolume;
  if (vi.Kind == FatKind::ExFat) {
    const auto cluster = static_cast<uint32_t>(c);
    if (cluster < vi.FAT.Entries() && vi.FAT.Raw(cluster) == layout::exfat::kBad)
      return ClusterUse::Bad;
    return BitmapAllocated(vi, cluster) ? ClusterUse::Used : ClusterUse::Free;
  }
  const uint32_t v = vi.FAT.Value(vi.FAT.Raw(static_cast<uint32_t>(c)));
  if (v == fat::kFree) return ClusterUse::Free;
  return vi.FAT.IsBadValue(v) ? ClusterUse::Bad : ClusterUse::Used;
}

// Counts are added to and never reset, so a caller can sum several ranges. A cluster set in the
// bitmap counts as used even when its FAT entry is marked bad.
void CountBitmapUse(const TVolumeInfo& vi, uint32_t first, uint32_t end, uint32_t& free,
                    uint32_t& bad, uint32_t& used) {
  for (uint32_t cluster = first; cluster < end; ++cluster) {
    if (BitmapAllocated(vi, cluster))
      ++used;
    else if (vi.FAT.IsBad(vi.FAT.Raw(cluster)))
      ++bad;
    else
      ++free;
  }
}

// LastSector is the sector holding the cluster's last byte. Example: byte 4096, 2048-byte clusters
// and unit 512 give sectors 8..11.
SourceSpan ClusterSpan(const TVolumeInfo& vi, uint32_t unit, uint32_t c) {
  const uint64_t byte = ClusterByte(vi, c);
  const uint64_t bytes = vi.BytesPerCluster;
  return {byte / unit, (byte + bytes - 1) / unit, byte};
}

// Example: a run of 3 clusters of 4 sectors each, at byte 1048576 with 512-byte sectors, gives
// sectors 2048..2059.
SourceSpan RunSectors(const TVolumeInfo& vi, const ClusterRun& run) {
  const uint32_t unit = vi.BytesPerSector ? vi.BytesPerSector : 512;
  const uint64_t byte = ClusterByte(vi, run.First);
  const uint64_t at = byte / unit;
  const uint64_t n = uint64_t{run.Count} * vi.SectorsPerCluster;
  return {at, at + n - 1, byte};
}

}  // namespace fatscope
