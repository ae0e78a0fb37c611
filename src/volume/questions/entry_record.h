// One entry's own record as --info shows it: the fields decoded from a
// short entry's 32 bytes and its slots, the runs its bytes lie in, and a
// directory's entry counts. Plain values; the console puts them in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "volume/fat/cluster_chain.h"
#include "volume/fat/dos_stamp.h"
#include "volume/fat/long_name.h"
#include "volume/model/file_clusters.h"
#include "volume/questions/path_lookup.h"

namespace fatscope {

// A FAT entry's fields (not the root's).
struct ShortEntryRecord {
  // The 11 name bytes as shown: a stored 0x05 as 0xE5, and a deleted
  // entry's lost first byte the one its slots' checksum names (as the
  // listings recover it; '_' for none).
  uint8_t Name[layout::dir::kNameSize] = {};
  uint8_t Checksum = 0;  // the checksum the entry's slots should carry
  char Long[kLongNameTextMax];
  size_t LongSize = 0;  // 0: no long name
  uint8_t CaseFlags = 0;
  bool LowerBase = false, LowerExtension = false;
  uint8_t Attributes = 0;
  DosStamp Written, Created;
  uint8_t CreatedTenths = 0;  // 10 ms units past Created
  bool HasCreated = false;    // a creation stamp of 0 is none
  uint16_t AccessDate = 0;    // 0: none
};
ShortEntryRecord DecodeShortEntry(const FoundEntry& found);

// The UTF-16 units of a slot's piece of the name, up to its first NUL,
// each unit as UTF-8 on its own (a surrogate as 3 bytes).
std::string SlotPieceText(const LongNameSlot& slot);

// The runs an entry's bytes lie in and how the recovery of a deleted one
// went. FAT: a live directory's chain, held so a loop ends it; a file's,
// or a deleted entry's, as files out find them (a deleted directory from
// its first cluster alone); none for the FAT12/16 root region. exFAT: the
// root's chain to its end mark, or as many as the length needs, contiguous
// or by the FAT; a deleted stream's only when it was contiguous (freeing
// one with a chain left none to trust).
struct EntryRunList {
  std::vector<ClusterRun> Runs;
  uint64_t Clusters = 0;
  bool RootRegion = false;                // the FAT12/16 root: no chain
  std::optional<FileClusters> Recovered;  // a deleted FAT entry's
};
EntryRunList FatEntryRuns(const TVolumeInfo& vi, const FoundEntry& found);
EntryRunList ExFatEntryRuns(const TVolumeInfo& vi, const FoundEntry& found);

// Entries of one live FAT directory, its subdirectories not entered, and
// "." and ".." apart; all 0 for a deleted one.
struct DirectoryCounts {
  uint64_t Live = 0, Deleted = 0, Dots = 0;
};
DirectoryCounts CountDirectory(const TVolumeInfo& vi, const FoundEntry& found);

}  // namespace fatscope
