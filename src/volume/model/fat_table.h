// One copy of the file allocation table, in memory, and what its entries
// mean. The entry widths (12, 16 and 32 bits) and the values each kind
// gives a meaning to live here and only here: every chain and every count
// reads the table through this class.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/fat_kinds.h"

namespace fatscope {

class FatPages;
// exFAT's entry of `cluster` from its pages (fat_pages.h).
uint32_t PagedEntry(const FatPages& pages, uint32_t cluster);

struct FatCensus {
  uint64_t Free = 0, Used = 0, Bad = 0;
};

class FatTable {
 public:
  // Bytes of one FAT32 entry.
  static constexpr size_t kEntryBytes = layout::fat::kEntryBytes;

  FatTable() = default;
  // `bytes` holds `entries` entries of FAT copy `copy` (0 for the first);
  // not owned.
  FatTable(const uint8_t* bytes, uint64_t entries, FatKind kind = FatKind::Fat32, uint8_t copy = 0)
      : bytes_(bytes),
        entries_(entries),
        limit_(std::min<uint64_t>(entries, BadMark(kind))),
        reservedFrom_(KindRow(kind).ReservedFirst),
        kind_(kind),
        copy_(copy) {}
  // exFAT's table of `entries` entries of FAT copy `copy`, read through
  // `pages` (not owned) as chains need them; Bytes() is null.
  FatTable(const FatPages* pages, uint64_t entries, uint8_t copy = 0)
      : pages_(pages),
        entries_(entries),
        limit_(std::min<uint64_t>(entries, BadMark(FatKind::ExFat))),
        reservedFrom_(KindRow(FatKind::ExFat).ReservedFirst),
        kind_(FatKind::ExFat),
        copy_(copy) {}

  // Whole entries in `bytes` bytes of a table: a FAT12 entry takes one and
  // a half bytes.
  static constexpr uint64_t EntriesIn(uint64_t bytes, FatKind kind = FatKind::Fat32) {
    return fatscope::EntriesIn(bytes, kind);
  }
  // The bad mark of each kind; every value above it ends a chain. exFAT's
  // entries have no reserved bits.
  static constexpr uint32_t BadMark(FatKind kind) { return KindRow(kind).BadMark; }

  const uint8_t* Bytes() const { return bytes_; }
  uint64_t Entries() const { return entries_; }
  uint8_t Copy() const { return copy_; }
  FatKind Kind() const { return kind_; }

  // The entry of `cluster` (below Entries()) as stored: all 32 bits of a
  // FAT32 entry, reserved top bits included.
  uint32_t Raw(uint32_t cluster) const {
    if (kind_ == FatKind::Fat32) [[likely]]
      return Load32(bytes_ + static_cast<uint64_t>(cluster) * kEntryBytes);
    if (kind_ == FatKind::ExFat)
      return pages_ ? PagedEntry(*pages_, cluster)
                    : Load32(bytes_ + static_cast<uint64_t>(cluster) * kEntryBytes);
    if (kind_ == FatKind::Fat16) return Load16(bytes_ + static_cast<uint64_t>(cluster) * 2);
    const uint16_t pair = Load16(bytes_ + cluster + cluster / 2);
    return cluster & 1 ? pair >> 4 : pair & 0x0FFFu;
  }

  // To a chain: the next cluster after `cluster`. The link is the whole
  // stored value, reserved top bits included. It ends the chain when it is
  // not an entry of this table, or when it is the bad mark or an end mark,
  // whatever the table's size (a FAT32 table of 2^28 entries holds the
  // marks' numbers as entries).
  uint32_t Next(uint32_t cluster) const { return Raw(cluster); }
  bool Ends(uint32_t link) const { return link >= limit_; }

  // To the census: the whole stored value counts, so 0xFFFFFFF7 is a used
  // entry (a chain's end with reserved bits set), not a bad one; only 0 is
  // free and only the bad mark exactly is bad. A check that follows the
  // rules of the file system masks the top bits instead (Value).
  static constexpr bool IsFree(uint32_t raw) { return raw == layout::fat::kFree; }
  bool IsBad(uint32_t raw) const { return raw == BadMark(kind_); }

  // To a check: the value with FAT32's reserved top bits cleared (the
  // mask as a constant: this runs once a link), and what it means.
  uint32_t Value(uint32_t raw) const {
    return kind_ == FatKind::Fat32 ? raw & layout::fat::kClusterMask : raw;
  }
  uint32_t ClusterMask() const { return KindRow(kind_).ClusterMask; }  // exFAT: all 32 bits
  // The bits above the cluster number: FAT32's reserved four (an entry
  // holds no more bits than its width).
  uint32_t ReservedTopBits() const { return KindRow(kind_).EntryBits == 32 ? ~ClusterMask() : 0; }
  bool IsBadValue(uint32_t value) const { return value == BadMark(kind_); }
  bool IsEndValue(uint32_t value) const { return value > BadMark(kind_); }
  // Values that name no cluster and are neither bad nor an end mark: the
  // seven below the bad mark, less those that number a data cluster.
  bool IsReservedValue(uint32_t value) const {
    return value < BadMark(kind_) && value >= reservedFrom_;
  }
  // `dataEnd` is one past the volume's last data cluster. A FAT12 of 4,079
  // clusters or more numbers its last ones FF0-FF5 (FAT16 FFF0-FFF5), which
  // are links to them, not reserved values.
  void NameDataClusters(uint64_t dataEnd) {
    reservedFrom_ = static_cast<uint32_t>(
        std::clamp<uint64_t>(dataEnd, KindRow(kind_).ReservedFirst, BadMark(kind_)));
  }
  // Entry 1's clean-shutdown and no-hard-error bits; FAT12 has none (0).
  uint32_t CleanShutdownBit() const { return KindRow(kind_).CleanShutdownBit; }
  uint32_t NoHardErrorBit() const { return KindRow(kind_).NoHardErrorBit; }

  // The first cluster of the directory entry at `entry`: FAT32 keeps its
  // high word at kClusterHigh (its four top bits not cleared); FAT12 and
  // FAT16 have the low word only.
  uint32_t FirstCluster(const uint8_t* entry) const {
    const uint32_t low = Load16(entry + layout::dir::kClusterLow);
    if (!KindRow(kind_).HighClusterWord) return low;
    return static_cast<uint32_t>(Load16(entry + layout::dir::kClusterHigh)) << 16 | low;
  }

  // Free, used and bad among the entries: every entry counts, the two
  // reserved ones and any past the volume's last cluster included.
  FatCensus Census() const;

 private:
  const uint8_t* bytes_ = nullptr;
  const FatPages* pages_ = nullptr;
  uint64_t entries_ = 0;
  uint64_t limit_ = 0;         // links from here on end a chain
  uint32_t reservedFrom_ = 0;  // the first reserved value
  FatKind kind_ = FatKind::Fat32;
  uint8_t copy_ = 0;
};

// Entries a zero test spans: 256 bytes of FAT32, 128 of FAT16.
constexpr uint32_t kZeroSpanEntries = 64;

// Free and bad entries among the `n` entries of `kBytes` bytes each from
// `p`, each valued by `value` (from its first byte). A span of
// kZeroSpanEntries whose bytes are all zero is all free whatever `value`
// does with reserved bits, so it is counted by OR-ing its words, with no
// compare per entry: free space is most of a new card's table.
template <size_t kBytes, class Value>
void CountFreeAndBad(const uint8_t* p, uint32_t n, uint32_t badMark, Value value, uint32_t& free,
                     uint32_t& bad) {
  static_assert(kZeroSpanEntries * kBytes % 8 == 0, "a span is whole words");
  uint32_t f = 0, b = 0, i = 0;
  const auto count = [&](const uint8_t* at, uint32_t entries) {
    for (uint32_t j = 0; j < entries; ++j) {
      const uint32_t v = value(at + size_t{j} * kBytes);
      f += FatTable::IsFree(v);
      b += v == badMark;
    }
  };
  for (; i + kZeroSpanEntries <= n; i += kZeroSpanEntries) {
    const uint8_t* span = p + size_t{i} * kBytes;
    uint64_t any = 0;
    for (size_t k = 0; k < kZeroSpanEntries * kBytes; k += 8) any |= Load64(span + k);
    if (any == 0) {
      f += kZeroSpanEntries;
    } else {
      count(span, kZeroSpanEntries);
    }
  }
  // The tail, shorter than a span, is all free at once as well when its
  // bytes are zero.
  const uint8_t* tail = p + size_t{i} * kBytes;
  const size_t tailBytes = size_t{n - i} * kBytes;
  uint64_t any = 0;
  size_t k = 0;
  for (; k + 8 <= tailBytes; k += 8) any |= Load64(tail + k);
  for (; k < tailBytes; ++k) any |= tail[k];
  if (any == 0) {
    f += n - i;
  } else {
    count(tail, n - i);
  }
  free = f;
  bad = b;
}

}  // namespace fatscope
