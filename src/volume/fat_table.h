// One copy of the file allocation table, in memory, and what its entries
// mean. The entry width lives here and only here: 32 bits today, and the
// place where 12- and 16-bit tables will go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "volume/layout.h"
#include "volume/le.h"

namespace fatscope {

struct FatCensus {
  uint64_t Free = 0, Used = 0, Bad = 0;
};

class FatTable {
 public:
  // Bytes of one entry.
  static constexpr size_t kEntryBytes = layout::fat::kEntryBytes;

  FatTable() = default;
  // `bytes` holds `entries` entries of FAT copy `copy` (0 for the first);
  // not owned.
  FatTable(const uint8_t* bytes, uint64_t entries, uint8_t copy = 0)
      : bytes_(bytes), entries_(entries), copy_(copy) {}

  // Whole entries in `bytes` bytes of a table.
  static constexpr uint64_t EntriesIn(uint64_t bytes) { return bytes / kEntryBytes; }

  const uint8_t* Bytes() const { return bytes_; }
  uint64_t Entries() const { return entries_; }
  uint8_t Copy() const { return copy_; }

  // The entry of `cluster` (below Entries()) with all its 32 bits, as
  // stored.
  uint32_t Raw(uint32_t cluster) const {
    return Load32(bytes_ + static_cast<uint64_t>(cluster) * kEntryBytes);
  }

  // To a chain: the next cluster after `cluster`. The link is the whole
  // stored value, reserved top bits included, and ends the chain when it
  // is not an entry of this table (Ends), which covers the end marks and
  // the bad mark alike.
  uint32_t Next(uint32_t cluster) const { return Raw(cluster); }
  bool Ends(uint32_t link) const { return link >= entries_; }

  // To the census: the whole 32-bit value counts, so 0xFFFFFFF7 is a used
  // entry (a chain's end with reserved bits set), not a bad one; only 0 is
  // free and only 0x0FFFFFF7 is bad. A check that follows the rules of the
  // file system masks the top bits instead (ClusterBits).
  static constexpr bool IsFree(uint32_t raw) { return raw == layout::fat::kFree; }
  static constexpr bool IsBad(uint32_t raw) { return raw == layout::fat::kBad; }
  static constexpr uint32_t ClusterBits(uint32_t raw) { return raw & layout::fat::kClusterMask; }

  // Free, used and bad among the entries: every entry counts, the two
  // reserved ones and any past the volume's last cluster included.
  FatCensus Census() const;

 private:
  const uint8_t* bytes_ = nullptr;
  uint64_t entries_ = 0;
  uint8_t copy_ = 0;
};

}  // namespace fatscope
