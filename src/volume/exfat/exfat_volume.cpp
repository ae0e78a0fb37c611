/*
 * Reads exFAT's structures that live in the heap rather than the boot region. Each stream is read
 * run by run through ExFatExtent. FindExFatSystemEntries scans the root directory once, and the
 * record it returns drives LoadExFatBitmap and LoadUpcaseTable. LoadExFatBitmap points vi.Bitmap
 * at the block it returns, so that block must outlive every later use of vi, ExFatCensus included.
 * The up-case table starts as an a-z only map, and Load overwrites it from the stored,
 * run-compressed form.
 */
#include "volume/exfat/exfat_volume.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>

#include "rtl/exceptions.h"
#include "volume/exfat/exfat_boot.h"
#include "volume/exfat/exfat_entry.h"
#include "volume/fat/long_name.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/fat_scan.h"

namespace fatscope {

namespace {

namespace ex = layout::exfat;
namespace en = layout::exfat::entry;

// Reads of a stream go in runs of at most this many bytes.
constexpr uint64_t kRunBytes = uint64_t{1} << 20;

// Keeps each run within kRunBytes: 4 KiB clusters give 256 per run, while a cluster of 1 MiB or
// more gives 1.
uint32_t RunClusters(const TVolumeInfo& vi) {
  return vi.BytesPerCluster >= kRunBytes ? 1u
                                         : static_cast<uint32_t>(kRunBytes / vi.BytesPerCluster);
}

}  // namespace

uint64_t ReadExFatStream(const TVolumeInfo& vi, uint32_t first, bool contiguous, uint64_t bytes,
                         uint8_t* out) {
  // The extent is capped at the clusters `bytes` needs, so a chain longer than the stream is not
  // followed past it.
  ExFatExtent extent(vi, first, contiguous, ClustersFor(vi, bytes));
  uint64_t done = 0;
  // Ends when the chain ends (Count 0) or once `bytes` are in; the last run is cut, so done never
  // exceeds bytes and falls short only when the chain ends early.
  for (ClusterRun run = extent.NextRun(RunClusters(vi)); run.Count && done < bytes;
       run = extent.NextRun(RunClusters(vi))) {
    // Straight into `out`, the last cluster cut where the stream ends.
    const uint64_t n = std::min<uint64_t>(uint64_t{run.Count} * vi.BytesPerCluster, bytes - done);
    vi.Stream->ReadBufferAt(ClusterPosition(vi, run.First), out + done, static_cast<size_t>(n));
    done += n;
  }
  return done;
}

ExFatSystemRecord FindExFatSystemEntries(const TVolumeInfo& vi) {
  ExFatSystemRecord r;
  const int64_t size = vi.Stream->Size();
  // The root is followed for at most kLargestDirectory's worth of clusters, and never more than
  // the heap holds.
  const uint64_t clusters =
      std::min<uint64_t>(ClustersFor(vi, ex::kLargestDirectory), vi.DataClusters);
  ExFatExtent extent(vi, vi.RootCluster, false, clusters);
  // A cluster is read in pieces: exFAT's reach 32 MiB.
  const auto pieceBytes = static_cast<uint32_t>(std::min<uint64_t>(vi.BytesPerCluster, kRunBytes));
  const Block buffer = AllocBlock(pieceBytes);
  // The active FAT's bitmap on a volume of two (bit 0 of its flags).
  const uint8_t active = vi.ActiveFat;
  bool ended = false;
  for (ClusterRun run = extent.NextRun(1); run.Count && !ended; run = extent.NextRun(1)) {
    // A cluster past the source's end stops the scan rather than being read.
    if (!SourceHolds(size, ClusterPosition(vi, run.First), vi.BytesPerCluster)) break;
    for (uint32_t piece = 0; piece < vi.BytesPerCluster && !ended; piece += pieceBytes) {
      vi.Stream->ReadBufferAt(ClusterPosition(vi, run.First) + piece, buffer.get(), pieceBytes);
      for (uint32_t at = 0; at + en::kSize <= pieceBytes; at += en::kSize) {
        const uint8_t* e = buffer.get() + at;
        const uint8_t type = e[en::kType];
        // The end mark ends the whole scan: `ended` also stops the piece and cluster loops.
        if (type == en::kEndOfDirectory) {
          ended = true;
          break;
        }
        if (type == en::kBitmap) {
          // The first bitmap entry is taken whatever its flags. A later one replaces it only when
          // its bit 0 matches the active FAT, so on a volume of two the active FAT's bitmap wins.
          // Bitmaps counts every bitmap entry.
          if (r.Bitmaps == 0 || (e[en::kBitmapFlags] & 1) == active) {
            r.BitmapFlags = e[en::kBitmapFlags];
            r.BitmapCluster = Load32(e + en::kFirstCluster);
            r.BitmapLength = Load64(e + en::kDataLength);
          }
          ++r.Bitmaps;
        } else if (type == en::kUpcase && !r.Upcase) {
          r.Upcase = true;
          r.UpcaseChecksum = Load32(e + en::kUpcaseChecksum);
          r.UpcaseCluster = Load32(e + en::kFirstCluster);
          r.UpcaseLength = Load64(e + en::kDataLength);
        } else if (type == en::kLabel && !r.Label) {
          r.Label = true;
          r.LabelUnits = e[en::kLabelLength];
          char text[en::kLabelUnits * kUtf8BytesPerUnit];
          // At most kLabelUnits units are converted even if the stored length says more, which is
          // what `text` is sized for.
          const size_t n = PutUtf16Units(text, e + en::kLabelText,
                                         std::min<size_t>(r.LabelUnits, en::kLabelUnits));
          r.LabelText.assign(text, n);
        } else if (type == en::kGuid) {
          r.Guid = true;
        }
      }
    }
  }
  return r;
}

Block LoadExFatBitmap(TVolumeInfo& vi, const ExFatSystemRecord& system) {
  // Without a bitmap entry nothing is read; with one, no more than the heap needs, even if the
  // entry claims more.
  const uint64_t bytes = system.Bitmap() ? std::min(system.BitmapLength, BitmapBytesNeeded(vi)) : 0;
  // At least one byte, so vi.Bitmap points at a block even when nothing is read.
  Block bitmap = AllocBlock(std::max<uint64_t>(bytes, 1));
  uint64_t got = 0;
  if (bytes) {
    // The bitmap's own clusters must be on the source: past its end the
    // bitmap is as short as what is there.
    const int64_t size = vi.Stream->Size();
    const uint64_t at = ClusterPosition(vi, system.BitmapCluster);
    uint64_t readable = bytes;
    // A negative size means the source's size is unknown, and the whole length is tried.
    if (size >= 0)
      readable = at < static_cast<uint64_t>(size)
                     ? std::min<uint64_t>(bytes, static_cast<uint64_t>(size) - at)
                     : 0;
    got = ReadExFatStream(vi, system.BitmapCluster, false, readable, bitmap.get());
    // A chain that ends early: mkfs and every driver write the bitmap in
    // one run, which the rest is read as.
    if (got < readable && got % vi.BytesPerCluster == 0) {
      const uint32_t next = system.BitmapCluster + static_cast<uint32_t>(got / vi.BytesPerCluster);
      got += ReadExFatStream(vi, next, true, readable - got, bitmap.get() + got);
    }
  }
  vi.Bitmap = bitmap.get();
  // A short read gives fewer bits, and bits past the heap's clusters are never counted.
  vi.BitmapBits = std::min<uint64_t>(got * 8, vi.DataClusters);
  return bitmap;
}

FatCensus ExFatCensus(const TVolumeInfo& vi) {
  FatCensus c;
  const uint64_t bits = vi.BitmapBits;
  uint64_t used = 0;
  const uint64_t whole = bits / 8;
  // Whole bytes go by popcount, then the remaining bits one at a time, low bit first: with 13
  // bits, byte 0 is counted whole and bits 8 to 12 come from byte 1.
  for (uint64_t i = 0; i < whole; ++i) used += static_cast<uint64_t>(std::popcount(vi.Bitmap[i]));
  for (uint64_t b = whole * 8; b < bits; ++b) used += vi.Bitmap[b >> 3] >> (b & 7) & 1;
  // The bad marks from a pass over the FAT in pieces, none of it held.
  const uint64_t end = std::min<uint64_t>(uint64_t{vi.DataClusters} + 2, vi.FAT.Entries());
  std::mutex adding;
  uint64_t bad = 0, badUsed = 0;
  ScanFat(vi, std::nullopt, [&](const FatPiece& p) {
    uint64_t b = 0, u = 0;
    const auto n = static_cast<uint32_t>(p.Mine.Entries());
    // Most pieces hold no bad mark: counted by whole spans first.
    uint32_t freeCount = 0, badCount = 0;
    CountFreeAndBad<FatTable::kEntryBytes>(
        p.Mine.Bytes(), n, ex::kBad, [](const uint8_t* e) { return Load32(e); }, freeCount,
        badCount);
    // A piece without bad marks returns without touching the shared totals.
    if (badCount == 0) return;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t cl = p.FirstEntry + i;
      if (cl < 2 || cl >= end || !p.Mine.IsBad(p.Mine.Raw(static_cast<uint32_t>(i)))) continue;
      ++b;
      u += BitmapAllocated(vi, static_cast<uint32_t>(cl));
    }
    // The lock guards the totals that every piece adds to.
    const std::lock_guard<std::mutex> lock(adding);
    bad += b;
    badUsed += u;
  });
  c.Bad = bad;
  // A bad cluster the bitmap also marks used counts as bad only, so Used, Bad and Free add up to
  // DataClusters.
  c.Used = used - badUsed;
  c.Free = vi.DataClusters - c.Used - c.Bad;
  return c;
}

// Without a loaded table, each unit maps to itself except a-z, which map 0x20 lower to A-Z.
UpcaseTable::UpcaseTable() : map_(0x10000) {
  for (uint32_t u = 0; u < 0x10000; ++u)
    map_[u] = static_cast<uint16_t>(u >= 'a' && u <= 'z' ? u - 0x20 : u);
}

void UpcaseTable::Load(const uint8_t* bytes, uint64_t count) {
  uint32_t unit = 0;
  // Units are 16-bit little-endian; a trailing odd byte is ignored, and units past the stored ones
  // keep their default mapping.
  for (uint64_t i = 0; i + 1 < count && unit < 0x10000; i += 2) {
    const uint16_t v = Load16(bytes + i);
    // kUpcaseRun followed by a count maps that many units to themselves, and i skips the count
    // too. For example, the marker and 5 at unit 0x61 map 0x61 to 0x65 to themselves, and the next
    // stored value maps 0x66. A marker with no count after it is stored as a plain value.
    if (v == ex::kUpcaseRun && i + 3 < count) {
      const uint32_t run = Load16(bytes + i + 2);
      for (uint32_t k = 0; k < run && unit < 0x10000; ++k, ++unit)
        map_[unit] = static_cast<uint16_t>(unit);
      i += 2;
      continue;
    }
    map_[unit++] = v;
  }
}

// Each up-cased unit feeds its low byte, then its high byte, into RotateAdd16, so the hash carries
// over from one call to the next.
uint16_t UpcaseTable::NameHash(const uint8_t* name, size_t units, uint16_t hash) const {
  for (size_t i = 0; i < units; ++i) {
    const uint16_t u = Up(Load16(name + 2 * i));
    hash = RotateAdd16(hash, static_cast<uint8_t>(u));
    hash = RotateAdd16(hash, static_cast<uint8_t>(u >> 8));
  }
  return hash;
}

uint32_t LoadUpcaseTable(const TVolumeInfo& vi, const ExFatSystemRecord& system, UpcaseTable& table,
                         bool& read) {
  read = false;
  // A missing, empty or oversized table leaves `table` as it was.
  if (!system.Upcase || system.UpcaseLength == 0 ||
      system.UpcaseLength > UpcaseTable::kLargestBytes)
    return 0;
  const int64_t size = vi.Stream->Size();
  const uint64_t at = ClusterPosition(vi, system.UpcaseCluster);
  if (!SourceHolds(size, at, system.UpcaseLength)) return 0;
  const Block bytes = AllocBlock(system.UpcaseLength);
  const uint64_t got =
      ReadExFatStream(vi, system.UpcaseCluster, false, system.UpcaseLength, bytes.get());
  // A chain that ends early gives no table rather than part of one.
  if (got < system.UpcaseLength) return 0;
  table.Load(bytes.get(), got);
  read = true;
  // Taken over the stored, compressed bytes, not the expanded map.
  return ExFatChecksum32(bytes.get(), got);
}

}  // namespace fatscope
