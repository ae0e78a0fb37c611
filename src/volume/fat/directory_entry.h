// A directory entry as the walk hands it on: its 32 bytes, where they are
// stored, the long-name slots before it, and its fields decoded on demand
// (a consumer pays only for the fields it reads).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// PutShortName writes this many bytes, the name first.
constexpr size_t kShortNameBufferBytes = 16;
// Longest short name: eight characters, the dot and three more.
constexpr size_t kShortNameMax = 12;

namespace detail {
// Position of the first NUL byte among the eight at `p`, or 8.
inline size_t FirstNul8(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    // Bit 7 of each zero byte; the lowest one is exact, bytes above it may
    // be flagged falsely.
    const uint64_t zero = (v - 0x0101010101010101u) & ~v & 0x8080808080808080u;
    return zero ? static_cast<size_t>(std::countr_zero(zero)) / 8 : 8;
  } else {
    size_t i = 0;
    while (i < 8 && p[i] != 0) ++i;
    return i;
  }
}
// The part [begin, end) of the eight bytes at `p` below `cut` (at most 8)
// without the bytes of code 0x20 or less at either end.
struct TrimmedBase {
  size_t Begin, End;
};
inline TrimmedBase TrimBase8(const uint8_t* p, size_t cut) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu, kHighs = 0x8080808080808080u;
    // Bit 7 of each byte above 0x20: set already from 0x80 up, and below
    // it carried there by adding 0x5F, which can't reach the next byte.
    uint64_t kept = (((v & kLow7) + 0x5F5F5F5F5F5F5F5Fu) | v) & kHighs;
    if (cut < 8) kept &= (uint64_t{1} << (8 * cut)) - 1;
    if (kept == 0) return {0, 0};
    return {static_cast<size_t>(std::countr_zero(kept)) / 8,
            static_cast<size_t>(63 - std::countl_zero(kept)) / 8 + 1};
  } else {
    size_t begin = 0, end = cut;
    while (end > begin && p[end - 1] <= 0x20) --end;
    while (begin < end && p[begin] <= 0x20) ++begin;
    return {begin, end};
  }
}
}  // namespace detail

// Short name of the entry at `entry`: base and extension, each trimmed of
// bytes of code 0x20 or less at both ends, joined by a dot when the
// extension is not empty. A NUL byte cuts the name there. The bytes are
// those stored (no code page, no case flags). Writes kShortNameBufferBytes
// bytes at `out`, the name first; returns its length (at most
// kShortNameMax).
inline size_t PutShortName(char* out, const uint8_t* entry) {
  using namespace layout::dir;
  static_assert(kBaseSize + 1 + 4 <= kShortNameBufferBytes, "the fixed-size copies fit");
  const uint8_t* raw = entry + kName;
  size_t cut = detail::FirstNul8(raw);
  if (cut == kBaseSize) {
    while (cut < kNameSize && raw[cut] != 0) ++cut;
  }
  const auto [begin, end] = detail::TrimBase8(raw, cut < kBaseSize ? cut : kBaseSize);
  // Fixed-size copies: the entry has 32 bytes and `out` enough room.
  std::memcpy(out, raw + begin, kBaseSize);
  size_t n = end - begin;
  if (cut > kBaseSize) {
    size_t extBegin = kBaseSize, extEnd = cut;
    while (extEnd > extBegin && raw[extEnd - 1] <= 0x20) --extEnd;
    while (extBegin < extEnd && raw[extBegin] <= 0x20) ++extBegin;
    if (extEnd > extBegin) {
      out[n] = '.';
      std::memcpy(out + n + 1, raw + extBegin, 4);
      n += 1 + extEnd - extBegin;
    }
  }
  return n;
}

// The checksum of the 11 name bytes that every long-name slot of the
// entry's set carries.
inline uint8_t ShortNameChecksum(const uint8_t* entry) {
  uint8_t sum = 0;
  for (size_t i = 0; i < layout::dir::kNameSize; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + entry[layout::dir::kName + i]);
  return sum;
}

// A date and time word pair as stored.
struct DosStamp {
  uint16_t Date = 0;
  uint16_t Time = 0;
};

// Where an entry's 32 bytes are stored: the cluster that holds its first
// byte, the byte offset there, and the byte offset on the source. In the
// FAT12/16 root region Cluster is 0 and Offset counts from the region's
// first byte.
struct EntryLocation {
  uint32_t Cluster = 0;
  uint32_t Offset = 0;
  uint64_t SourceOffset = 0;
  bool RootRegion = false;
};

// One long-name slot, copied (its directory window may be gone by the time
// its short entry is handed on).
struct LongNameSlot {
  uint8_t Raw[layout::dir::kEntrySize];
  uint8_t Order() const { return Raw[layout::lfn::kOrder]; }
  uint8_t Sequence() const { return Raw[layout::lfn::kOrder] & layout::lfn::kSequenceMask; }
  bool IsLast() const { return (Raw[layout::lfn::kOrder] & layout::lfn::kLastSlot) != 0; }
  uint8_t Checksum() const { return Raw[layout::lfn::kChecksum]; }
  bool IsDeleted() const { return Raw[layout::lfn::kOrder] == layout::dir::kDeleted; }
  // Code unit `i` (0-12) of the slot's piece of the name.
  uint16_t Unit(size_t i) const {
    using namespace layout::lfn;
    if (i < kName1Units) return Load16(Raw + kName1 + 2 * i);
    if (i < kName1Units + kName2Units) return Load16(Raw + kName2 + 2 * (i - kName1Units));
    return Load16(Raw + kName3 + 2 * (i - kName1Units - kName2Units));
  }
};

// The slots that stood right before an entry, in the order stored (for a
// sound set: sequence numbers counting down to 1). When more stood there
// than a set may hold, the last layout::lfn::kMaxSlots are kept and Seen
// tells how many there were.
struct LongNameSlots {
  const LongNameSlot* Slots = nullptr;
  size_t Count = 0;
  uint64_t Seen = 0;
};

// Where in the walk a window of directory bytes lies: the run read into it
// after `Carry` bytes left from the run before, whose last cluster was
// CarryCluster; or the FAT12/16 root region, read whole.
struct WindowPlace {
  const TVolumeInfo* Volume = nullptr;
  uint32_t RunFirst = 0;
  uint32_t Carry = 0;
  uint32_t CarryCluster = 0;
  bool RootRegion = false;
};

// First bytes of deleted entries, of names beginning with byte 0xE5
// (stored as 0x05), and of "." and "..": the entries the report's listing
// leaves out, as one look-up per entry.
struct FirstByteSet {
  bool Byte[256];
};
constexpr FirstByteSet kDeletedDotOrE5 = [] {
  FirstByteSet set{};
  set.Byte[layout::dir::kDeleted] = set.Byte[layout::dir::kKanjiE5] = set.Byte[layout::dir::kDot] =
      true;
  return set;
}();

class DirEntry {
 public:
  DirEntry(const uint8_t* raw, const WindowPlace* place, size_t offset, LongNameSlots slots = {})
      : raw_(raw), place_(place), offset_(offset), slots_(slots) {}

  // The 32 bytes as stored.
  const uint8_t* Raw() const { return raw_; }
  uint8_t First() const { return raw_[layout::dir::kName]; }
  uint8_t Attributes() const { return raw_[layout::dir::kAttributes]; }
  uint8_t CaseFlags() const { return raw_[layout::dir::kCaseFlags]; }
  bool IsDeleted() const { return First() == layout::dir::kDeleted; }
  bool IsDot() const { return First() == layout::dir::kDot; }
  bool IsDeletedDotOrE5() const { return kDeletedDotOrE5.Byte[First()]; }
  // The name begins with byte 0xE5, stored as 0x05.
  bool IsKanjiE5() const { return First() == layout::dir::kKanjiE5; }
  bool IsDirectory() const { return (Attributes() & layout::dir::kDirectory) != 0; }
  bool IsVolumeLabel() const {
    return (Attributes() & (layout::dir::kVolumeLabel | layout::dir::kDirectory)) ==
           layout::dir::kVolumeLabel;
  }
  // As the FAT's kind reads it (FatTable::FirstCluster).
  uint32_t FirstCluster() const { return place_->Volume->FAT.FirstCluster(raw_); }
  uint32_t Size() const { return Load32(raw_ + layout::dir::kFileSize); }
  DosStamp Write() const {
    return {Load16(raw_ + layout::dir::kWriteDate), Load16(raw_ + layout::dir::kWriteTime)};
  }
  DosStamp Creation() const {
    return {Load16(raw_ + layout::dir::kCreateDate), Load16(raw_ + layout::dir::kCreateTime)};
  }
  uint8_t CreationTenths() const { return raw_[layout::dir::kCreateTenths]; }
  uint16_t AccessDate() const { return Load16(raw_ + layout::dir::kAccessDate); }
  uint8_t Checksum() const { return ShortNameChecksum(raw_); }
  // The short name (see PutShortName) into kShortNameBufferBytes at `out`.
  size_t PutName(char* out) const { return PutShortName(out, raw_); }
  // The long-name slots before it (none unless the consumer asks for them).
  const LongNameSlots& Slots() const { return slots_; }

  EntryLocation Location() const {
    const TVolumeInfo& vi = *place_->Volume;
    const uint32_t bytes = vi.BytesPerCluster;
    EntryLocation at;
    if (place_->RootRegion) {
      at.Offset = static_cast<uint32_t>(offset_);
      at.SourceOffset = RootRegionPosition(vi) + offset_;
      at.RootRegion = true;
      return at;
    }
    if (offset_ < place_->Carry) {
      at.Cluster = place_->CarryCluster;
      at.Offset = static_cast<uint32_t>(bytes - place_->Carry + offset_);
    } else {
      const uint64_t inRun = offset_ - place_->Carry;
      at.Cluster = place_->RunFirst + static_cast<uint32_t>(inRun / bytes);
      at.Offset = static_cast<uint32_t>(inRun % bytes);
    }
    at.SourceOffset = ClusterPosition(vi, at.Cluster) + at.Offset;
    return at;
  }

 private:
  const uint8_t* raw_;
  const WindowPlace* place_;
  size_t offset_;  // in the window
  LongNameSlots slots_;
};

}  // namespace fatscope
