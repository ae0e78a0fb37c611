/*
 * Builds the plain fields that an entry's record shows. It decodes a short entry's 32 bytes and
 * its long-name slots, turns one slot's UTF-16 piece into UTF-8, lists the cluster runs an entry's
 * bytes lie in (FAT or exFAT), and counts one directory's entries. Each run list is filled by
 * asking its source for runs until one comes back with a count of 0, and Clusters is then summed
 * over the runs.
 */
#include "volume/questions/entry_record.h"

#include <algorithm>
#include <cstring>

#include "volume/exfat/exfat_volume.h"
#include "volume/fat/directory_walk.h"
#include "volume/model/chain_cursor.h"

namespace fatscope {

namespace {

using namespace layout::dir;

// Entries of one directory, its subdirectories not entered.
struct EntryCounter {
  static constexpr bool kWantsSlots = false;
  static constexpr bool kEntersDeleted = false;
  DirectoryCounts Counts;
  // Each entry lands in exactly one count, with dot entries checked before the deleted mark.
  bool Shows(const DirEntry& e) {
    if (e.IsDot())
      ++Counts.Dots;
    else if (e.IsDeleted())
      ++Counts.Deleted;
    else
      ++Counts.Live;
    return false;  // so nothing is entered
  }
  void Visit(const DirEntry&, VisitKind) {}
  void Leave() {}
};

}  // namespace

// The 11 name bytes as shown, the checksum the slots should carry and
// the long name they give. A deleted entry's lost first byte is the one
// its slots' checksum names, as the listings recover it ("_" for none).
ShortEntryRecord DecodeShortEntry(const FoundEntry& found) {
  ShortEntryRecord r;
  const uint8_t* raw = found.Raw.data();
  std::memcpy(r.Name, raw + kName, kNameSize);
  LongNameSlots slots{found.Slots.data(), found.Slots.size(), found.SlotsSeen};
  // The deleted mark has overwritten the first byte, so it is taken from whatever the slots'
  // checksum names. When no byte is recovered, the checksum stays the one over the bytes as
  // stored, mark included.
  if (raw[0] == kDeleted) {
    uint8_t first = 0;
    r.LongSize = PutDeletedLongName(r.Long, slots, raw, first);
    r.Name[0] = first ? first : '_';
    r.Checksum = first ? ShortNameChecksum(r.Name) : ShortNameChecksum(raw);
  } else {
    r.Checksum = ShortNameChecksum(raw);  // over the bytes as stored, 0x05 kept
    // This runs after the checksum, so the checksum still covers the stored 0x05 and not the shown
    // 0xE5.
    if (raw[0] == kKanjiE5) r.Name[0] = kDeleted;
    if (!found.Slots.empty()) r.LongSize = PutLongName(r.Long, slots, r.Checksum);
  }
  r.CaseFlags = raw[kCaseFlags];
  r.LowerBase = (r.CaseFlags & kLowerBase) != 0;
  r.LowerExtension = (r.CaseFlags & kLowerExtension) != 0;
  r.Attributes = raw[kAttributes];
  r.Written = {Load16(raw + kWriteDate), Load16(raw + kWriteTime)};
  r.Created = {Load16(raw + kCreateDate), Load16(raw + kCreateTime)};
  r.CreatedTenths = raw[kCreateTenths];
  r.HasCreated = (r.Created.Date | r.Created.Time) != 0;
  r.AccessDate = Load16(raw + kAccessDate);
  return r;
}

// Stops at the first 0 unit; a full piece with no NUL gives all kUnitsPerSlot units. For example,
// unit 0x00E9 gives 0xC3 (0xC0|0xE9>>6) then 0xA9 (0x80|0x29).
std::string SlotPieceText(const LongNameSlot& s) {
  std::string out;
  for (size_t i = 0; i < layout::lfn::kUnitsPerSlot; ++i) {
    const uint16_t u = s.Unit(i);
    if (u == 0) return out;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | u >> 12);
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

EntryRunList FatEntryRuns(const TVolumeInfo& vi, const FoundEntry& found) {
  EntryRunList out;
  const bool root = found.Root;
  // No length cap, so each run is one whole stretch of consecutive clusters.
  const uint32_t perRun = UINT32_MAX;
  out.RootRegion = root && vi.Kind != FatKind::Fat32;
  if (found.Directory && !found.File.Deleted) {
    const uint32_t first = root ? vi.RootCluster : found.File.First;
    if (!out.RootRegion) {
      // The chain is measured first, and the run walk reads only the span that was measured.
      const ChainSpan span = MeasureChain<FileSystemRule>(vi, first, UINT64_MAX);
      ChainRuns<FileSystemRule> chain(vi, first, span);
      for (ClusterRun r = chain.NextRun(perRun, true); r.Count; r = chain.NextRun(perRun, true))
        out.Runs.push_back(r);
    }
  } else {
    FileEntry file = found.File;
    // A deleted directory is recovered from its first cluster alone.
    if (found.Directory) file.Size = vi.BytesPerCluster;
    FileClusters& clusters = out.Recovered.emplace(vi, file);
    for (ClusterRun r = clusters.NextRun(perRun); r.Count; r = clusters.NextRun(perRun))
      out.Runs.push_back(r);
    // The runs are already copied, so only a deleted entry keeps its FileClusters.
    if (!found.File.Deleted) out.Recovered.reset();
  }
  for (const ClusterRun& r : out.Runs) out.Clusters += r.Count;
  return out;
}

EntryRunList ExFatEntryRuns(const TVolumeInfo& vi, const FoundEntry& found) {
  EntryRunList out;
  const bool root = found.Root;
  const uint32_t first = root ? vi.RootCluster : found.File.First;
  // A directory's length is capped at the largest a directory may be. The root ignores its length
  // and always asks for the cap's worth of clusters.
  const uint64_t length = found.Directory
                              ? std::min(found.DataLength, layout::exfat::kLargestDirectory)
                              : found.DataLength;
  const uint64_t clusters =
      root ? ClustersFor(vi, layout::exfat::kLargestDirectory) : ClustersFor(vi, length);
  // A deleted stream that used the FAT gets no runs, so Clusters stays 0. The root never counts as
  // contiguous, so its chain is read through the FAT.
  if (root || !found.File.Deleted || found.NoFatChain) {
    ExFatExtent extent(vi, first, !root && found.NoFatChain, clusters);
    for (ClusterRun r = extent.NextRun(UINT32_MAX); r.Count; r = extent.NextRun(UINT32_MAX))
      out.Runs.push_back(r);
  }
  for (const ClusterRun& r : out.Runs) out.Clusters += r.Count;
  return out;
}

DirectoryCounts CountDirectory(const TVolumeInfo& vi, const FoundEntry& found) {
  EntryCounter count;
  const DirectoryExtent dir = found.Root ? RootDirectory(vi) : DirectoryExtent(found.File.First);
  // A deleted directory is not walked, so its counts all stay 0.
  if (!found.File.Deleted) WalkDirectory(vi, dir, count);
  return count.Counts;
}

}  // namespace fatscope
