// The other copies of the FAT against the scanned one, entry by entry, on
// the pieces of a pass (ScanFat).
#pragma once

#include <cstdint>
#include <cstring>

#include "volume/le.h"
#include "volume/model/fat_scan.h"
#include "volume/model/fat_table.h"

namespace fatscope {

// The source holds every byte of FAT copy `copy` (0: the first).
inline bool SourceHoldsFat(const TVolumeInfo& vi, uint8_t copy) {
  return vi.Stream->Holds(FatPosition(vi, copy), FatBytes(vi));
}

// Hands `differs(entry, mine, other)` each entry of `piece`, in order, in
// which the compared copy (piece.Other) differs from the scanned one, with
// both values as stored. Nothing when the piece has no compared copy.
template <class Differs>
void CompareFatPiece(const FatPiece& piece, Differs&& differs) {
  if (!piece.Other) return;
  const FatTable& mine = piece.Mine;
  const uint64_t entries = mine.Entries();
  if (KindRow(mine.Kind()).EntryBits != 32) {
    // Packed entries: compared through the table.
    const FatTable other(piece.Other, entries, mine.Kind(), mine.Copy());
    for (uint64_t i = 0; i < entries; ++i) {
      const uint32_t a = mine.Raw(static_cast<uint32_t>(i)),
                     b = other.Raw(static_cast<uint32_t>(i));
      if (a != b) differs(piece.FirstEntry + i, a, b);
    }
    return;
  }
  constexpr size_t kEntry = FatTable::kEntryBytes;
  const uint8_t* a = mine.Bytes();
  const uint8_t* b = piece.Other;
  const size_t bytes = static_cast<size_t>(entries) * kEntry;
  if (std::memcmp(a, b, bytes) == 0) return;
  for (size_t i = 0; i < bytes; i += kEntry)
    if (std::memcmp(a + i, b + i, kEntry) != 0)
      differs(piece.FirstEntry + i / kEntry, Load32(a + i), Load32(b + i));
}

}  // namespace fatscope
