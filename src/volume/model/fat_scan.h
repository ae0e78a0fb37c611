// One pass over a FAT copy in fixed pieces, by several threads at once:
// the census, the comparison of the copies and the map's counts all read
// the table so. Each piece's result goes to a slot of its own, which the
// caller merges in the pieces' order, or is added at once under a lock
// where the order of adding can't change the sum, so no result depends on
// the number of threads or on which of them took a piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "volume/model/fat_table.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// Bytes of one piece: whole entries of every width (two FAT12 entries take
// three bytes), and small enough that a piece and its copy's stay in one
// core's cache between the read and the count.
constexpr size_t kFatPieceBytes = size_t{3} << 16;  // 192 KiB
static_assert(kFatPieceBytes % (3 * FatTable::kEntryBytes) == 0,
              "a piece holds whole entries of every width");
// Threads that read pieces at once, at most, and the pieces each must have
// at least to be worth its start.
constexpr unsigned kMostFatReaders = 8;
constexpr size_t kPiecesPerReader = 16;

struct FatPiece {
  size_t Index = 0;         // from 0, in the table's order
  uint64_t FirstEntry = 0;  // the table's entry at the piece's first byte
  // The piece's entries of the scanned copy: Mine.Raw(i) is the table's
  // entry FirstEntry + i.
  FatTable Mine;
  // The same bytes of the compared copy, or null.
  const uint8_t* Other = nullptr;
};

// Pieces of vi.FAT: its entries in kFatPieceBytes each, the last shorter.
size_t FatPieces(const TVolumeInfo& vi);

// Hands every piece of vi.FAT to `each`, on one of up to kMostFatReaders
// threads, with the same bytes of FAT copy `other` when given (the caller
// checked that the source holds it). `each` may only write to its piece's
// slot, or add to a shared sum under a lock. Bytes read into memory are used in place; a table seen
// in place (vi.FatInPlace, a mapping) is read again piece by piece, which costs less than touching
// every page of the mapping and leaves its pages unmapped. Raises the exception of the first piece
// that failed (EReadError when the source can't give it), once every thread stopped.
using FatPieceVisit = std::function<void(const FatPiece&)>;
void ScanFat(const TVolumeInfo& vi, std::optional<uint8_t> other, const FatPieceVisit& each);

}  // namespace fatscope
