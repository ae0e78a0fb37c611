/*
 * Reports each entry in which a FAT copy on the source differs from the table loaded in memory,
 * through a callback. FAT12/16 copies are read whole and compared through a second FatTable; FAT32
 * copies are read piece by piece into one reused buffer.
 */
#include "volume/fat_copies.h"

#include <algorithm>
#include <cstring>

#include "rtl/memory.h"
#include "volume/le.h"

namespace fatscope {

bool CompareFatCopy(const TVolumeInfo& vi, uint8_t copy, const FatDifference& differs) {
  const uint64_t bytes = FatBytes(vi);
  // Checked before any read, so a copy past the source's end returns false with nothing handed.
  if (!vi.Stream->Holds(FatPosition(vi, copy), bytes)) return false;
  if (vi.Kind != FatKind::Fat32) {
    // Packed entries: compared through the table, the whole copy at once.
    const Block whole = AllocBlock(bytes);
    vi.Stream->Seek(FatPosition(vi, copy));
    vi.Stream->ReadBuffer(whole.get(), static_cast<size_t>(bytes));
    const FatTable other(whole.get(), vi.FAT.Entries(), vi.Kind, copy);
    for (uint64_t c = 0; c < vi.FAT.Entries(); ++c) {
      const uint32_t a = vi.FAT.Raw(static_cast<uint32_t>(c)),
                     b = other.Raw(static_cast<uint32_t>(c));
      if (a != b) differs(c, a, b);
    }
    return true;
  }
  constexpr size_t kEntry = FatTable::kEntryBytes;
  const Block piece = AllocBlock(std::min<uint64_t>(bytes, kFatComparePiece));
  for (uint64_t at = 0; at < bytes; at += kFatComparePiece) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kFatComparePiece, bytes - at));
    vi.Stream->Seek(FatPosition(vi, copy) + at);
    vi.Stream->ReadBuffer(piece.get(), n);
    const uint8_t* mine = vi.FAT.Bytes() + at;
    // A piece that matches as a whole is skipped without any per-entry work.
    if (std::memcmp(mine, piece.get(), n) == 0) continue;
    for (size_t i = 0; i + kEntry <= n; i += kEntry)
      if (std::memcmp(mine + i, piece.get() + i, kEntry) != 0)
        differs((at + i) / kEntry, Load32(mine + i), Load32(piece.get() + i));
  }
  return true;
}

}  // namespace fatscope
