/*
 * Splits a FAT copy into fixed pieces and hands each one to a visitor, optionally with the same
 * bytes of a second copy, from a small pool of threads. Workers claim piece numbers from a shared
 * atomic counter until every piece is taken or one piece fails. Each worker keeps its own first
 * exception with that piece's number, and after the join the failure of the lowest-numbered piece
 * is rethrown.
 */
#include "volume/model/fat_scan.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "rtl/memory.h"

namespace fatscope {

namespace {

// The table's entries that its copy's bytes hold.
uint64_t ScannedEntries(const TVolumeInfo& vi) {
  // The entry count the table reports may exceed what the copy's bytes hold, so the smaller bounds
  // the scan.
  return std::min(vi.FAT.Entries(), FatTable::EntriesIn(FatBytes(vi), vi.Kind));
}

// One reader's buffers and the first failure it met.
struct Reader {
  Block Mine, Other;
  std::exception_ptr Error;
  size_t ErrorPiece = SIZE_MAX;
};

}  // namespace

size_t FatPieces(const TVolumeInfo& vi) {
  const uint64_t perPiece = FatTable::EntriesIn(kFatPieceBytes, vi.Kind);
  // Rounds up: with FAT32's 49,152 entries a piece, 100,000 entries make 3 pieces.
  return static_cast<size_t>((ScannedEntries(vi) + perPiece - 1) / perPiece);
}

void ScanFat(const TVolumeInfo& vi, std::optional<uint8_t> other, const FatPieceVisit& each) {
  const size_t pieces = FatPieces(vi);
  if (pieces == 0) return;
  const uint64_t perPiece = FatTable::EntriesIn(kFatPieceBytes, vi.Kind);
  const uint64_t bytes = FatBytes(vi), entries = ScannedEntries(vi);
  const uint64_t minePosition = FatPosition(vi, vi.FAT.Copy());
  const uint64_t otherPosition = other ? FatPosition(vi, *other) : 0;
  // At most kMostFatReaders, the hardware's thread count (1 when it reports 0), and one reader per
  // kPiecesPerReader pieces rounded up: 20 pieces get 2 readers.
  const auto wanted = static_cast<unsigned>(
      std::min<size_t>({kMostFatReaders, std::max(1u, std::thread::hardware_concurrency()),
                        (pieces + kPiecesPerReader - 1) / kPiecesPerReader}));

  // Buffers are taken here, so that a lack of memory is raised as usual.
  std::vector<Reader> readers(wanted);
  for (Reader& r : readers) {
    // Only a table seen in place is reread into Mine; otherwise Mine stays null and each piece
    // points straight into vi.FAT's bytes.
    if (vi.FatInPlace) r.Mine = AllocBlock(std::min<uint64_t>(kFatPieceBytes, bytes));
    if (other) r.Other = AllocBlock(std::min<uint64_t>(kFatPieceBytes, bytes));
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&](Reader& r) {
    // A failure elsewhere stops this loop before it claims another piece; pieces already taken
    // still finish.
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1);
      if (i >= pieces) return;
      try {
        const uint64_t at = i * kFatPieceBytes;
        const auto n = static_cast<size_t>(std::min<uint64_t>(kFatPieceBytes, bytes - at));
        const uint8_t* mine = r.Mine.get();
        if (r.Mine) {
          vi.Stream->ReadBufferAt(minePosition + at, r.Mine.get(), n);
        } else {
          mine = vi.FAT.Bytes() + at;
        }
        if (r.Other) vi.Stream->ReadBufferAt(otherPosition + at, r.Other.get(), n);
        FatPiece piece;
        piece.Index = i;
        piece.FirstEntry = i * perPiece;
        piece.Mine =
            FatTable(mine, std::min(perPiece, entries - piece.FirstEntry), vi.Kind, vi.FAT.Copy());
        piece.Other = r.Other.get();
        each(piece);
      } catch (...) {
        r.Error = std::current_exception();
        r.ErrorPiece = i;
        failed.store(true);
        return;
      }
    }
  };

  // This thread reads too; a thread the system refuses leaves its share to
  // the others.
  std::vector<std::thread> threads;
  threads.reserve(readers.size() - 1);
  for (size_t t = 1; t < readers.size(); ++t) {
    try {
      threads.emplace_back(work, std::ref(readers[t]));
    } catch (const std::system_error&) {
      break;
    }
  }
  // The calling thread works as reader 0, so the scan goes on even when no extra thread starts.
  work(readers[0]);
  for (std::thread& t : threads) t.join();
  // Picking the lowest failed piece makes the raised exception independent of which thread failed
  // first.
  const Reader* first = nullptr;
  for (const Reader& r : readers)
    if (r.Error && (!first || r.ErrorPiece < first->ErrorPiece)) first = &r;
  if (first) std::rethrow_exception(first->Error);
}

}  // namespace fatscope
