// An exFAT entry set as the walk hands it on: the file entry, its stream
// extension and its names, decoded once; with the accessors the listing
// consumers read of a FAT entry, so one consumer serves both formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "volume/fat/directory_entry.h"
#include "volume/fat/long_name.h"
#include "volume/layout.h"
#include "volume/le.h"

namespace fatscope {

// What a set is.
enum class ExFatSetKind : uint8_t {
  File,   // a file entry (0x85) with its stream and names
  Label,  // the volume label entry (0x83)
};

// Bytes the decoded name may take: 255 units of UTF-8.
constexpr size_t kExFatNameTextMax = layout::exfat::entry::kLargestName * kUtf8BytesPerUnit;

// One step of exFAT's 16-bit sums (set checksums, name hashes): the sum
// rotated right by one bit, then the byte added.
inline uint16_t RotateAdd16(uint16_t sum, uint8_t byte) {
  return static_cast<uint16_t>(((sum & 1u) << 15 | sum >> 1u) + byte);
}

// The 16-bit checksum of a set of `entries` entries at `set` (the
// primary's checksum field left out).
inline uint16_t ExFatSetChecksum(const uint8_t* set, size_t entries) {
  namespace en = layout::exfat::entry;
  uint16_t sum = 0;
  if (entries == 0) return sum;
  // The primary around the field, then whole entries: loops of fixed
  // counts, unrolled, with no test in the one of every byte.
  for (size_t i = 0; i < en::kSetChecksum; ++i) sum = RotateAdd16(sum, set[i]);
  for (size_t i = en::kSetChecksum + 2; i < en::kSize; ++i) sum = RotateAdd16(sum, set[i]);
  for (size_t e = 1; e < entries; ++e) {
    const uint8_t* entry = set + e * en::kSize;
#pragma GCC unroll 32
    for (size_t i = 0; i < en::kSize; ++i) sum = RotateAdd16(sum, entry[i]);
  }
  return sum;
}

// A set found in a directory: its entries at Raw (Entries of them, all in
// the directory's bytes), what decoding it found.
struct ExFatSet {
  const uint8_t* Raw = nullptr;
  size_t Entries = 0;  // primary and secondaries
  ExFatSetKind Kind = ExFatSetKind::File;
  bool Deleted = false;
  bool ChecksumSound = false;  // the stored set checksum matches
  // The primary's secondary count as stored, and whether the secondaries
  // that follow it disagree (fewer than it says, or it says fewer than a
  // stream and a name): the set is then the secondaries found.
  uint8_t StoredSecondaries = 0;
  bool CountWrong = false;
  bool HasStream = false;               // the first secondary is a stream extension
  uint8_t NameLength = 0;               // as stored
  size_t NameUnits = 0;                 // units the name entries hold of it
  const uint8_t* NameEntries[17] = {};  // the name entries, in order
  size_t NameEntryCount = 0;
};

class ExFatEntry {
 public:
  ExFatEntry(const ExFatSet& set, const char* name, size_t nameSize, EntryLocation at)
      : set_(set), name_(name), nameSize_(nameSize), at_(at) {}

  const ExFatSet& Set() const { return set_; }
  const uint8_t* Raw() const { return set_.Raw; }
  const uint8_t* Stream() const {
    return set_.HasStream ? set_.Raw + layout::exfat::entry::kSize : nullptr;
  }
  bool IsDeleted() const { return set_.Deleted; }
  bool IsDot() const { return false; }  // exFAT keeps no "." and ".."
  bool IsVolumeLabel() const { return set_.Kind == ExFatSetKind::Label; }
  // The attribute bits of the file entry (FAT's; the high byte is reserved).
  uint16_t Attributes16() const {
    return set_.Kind == ExFatSetKind::File ? Load16(Raw() + layout::exfat::entry::kAttributes) : 0;
  }
  uint8_t Attributes() const { return static_cast<uint8_t>(Attributes16()); }
  bool IsDirectory() const { return (Attributes() & layout::dir::kDirectory) != 0; }
  uint32_t FirstCluster() const {
    return Stream() ? Load32(Stream() + layout::exfat::entry::kFirstCluster) : 0;
  }
  uint64_t Size() const {
    return Stream() ? Load64(Stream() + layout::exfat::entry::kDataLength) : 0;
  }
  uint64_t ValidLength() const {
    return Stream() ? Load64(Stream() + layout::exfat::entry::kValidLength) : 0;
  }
  uint8_t StreamFlags() const {
    return Stream() ? Stream()[layout::exfat::entry::kStreamFlags] : 0;
  }
  bool NoFatChain() const { return (StreamFlags() & layout::exfat::entry::kNoFatChain) != 0; }
  uint16_t NameHash() const {
    return Stream() ? Load16(Stream() + layout::exfat::entry::kNameHash) : 0;
  }
  // The stamps: the DOS date in the high word, the time in the low.
  DosStamp Write() const { return Stamp(layout::exfat::entry::kModified); }
  DosStamp Creation() const { return Stamp(layout::exfat::entry::kCreated); }
  DosStamp Access() const { return Stamp(layout::exfat::entry::kAccessed); }
  uint16_t AccessDate() const { return Access().Date; }
  // 10 ms units past the two-second stamp, 0-199.
  uint8_t CreationTenths() const { return Byte(layout::exfat::entry::kCreated10ms); }
  uint8_t WriteTenths() const { return Byte(layout::exfat::entry::kModified10ms); }
  // The UTC offsets as stored (kUtcValid and a signed count of 15 minutes).
  uint8_t CreationUtc() const { return Byte(layout::exfat::entry::kCreatedUtc); }
  uint8_t WriteUtc() const { return Byte(layout::exfat::entry::kModifiedUtc); }
  uint8_t AccessUtc() const { return Byte(layout::exfat::entry::kAccessedUtc); }
  // The name, UTF-8 as decoded (a label's too).
  const char* NameText() const { return name_; }
  size_t NameSize() const { return nameSize_; }
  EntryLocation Location() const { return at_; }

 private:
  uint8_t Byte(size_t offset) const { return set_.Kind == ExFatSetKind::File ? Raw()[offset] : 0; }
  DosStamp Stamp(size_t offset) const {
    if (set_.Kind != ExFatSetKind::File) return {};
    const uint32_t v = Load32(Raw() + offset);
    return {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
  }

  const ExFatSet& set_;
  const char* name_;
  size_t nameSize_;
  EntryLocation at_;
};

// Whether the entry keeps stamps: every FAT entry does (a label's too);
// exFAT's label entry has none, only its text.
template <class Entry>
constexpr bool HasStamps(const Entry&) {
  return true;
}
inline bool HasStamps(const ExFatEntry& e) { return !e.IsVolumeLabel(); }

// A UTC offset byte as minutes east of UTC; `valid` tells whether it is set.
inline int UtcOffsetMinutes(uint8_t stored, bool& valid) {
  valid = (stored & layout::exfat::entry::kUtcValid) != 0;
  const int quarters = (stored & 0x40) ? static_cast<int>(stored & 0x7F) - 128 : stored & 0x7F;
  return quarters * 15;
}

// Decodes the set whose primary entry is at `raw`, with `left` bytes of
// the directory from there (the set must fit them). Returns the entries
// the set takes, 0 when `raw` begins no set of a kind the walk lists (a
// lone secondary, a bitmap or up-case entry, an unknown one, a set that
// runs past the directory): the walk then moves one entry on. A file set
// is as many secondaries as follow its primary, at most as many as it
// counts, unless it counts fewer than a stream and a name (CountWrong).
size_t DecodeExFatSet(const uint8_t* raw, size_t left, ExFatSet& set);

// A critical primary entry in use whose type no exFAT of today knows
// (a benign one may be skipped; a critical one may not, by the format).
inline bool IsUnknownCriticalPrimary(uint8_t type) {
  namespace en = layout::exfat::entry;
  return (type & (en::kInUse | en::kSecondary | en::kBenign)) == en::kInUse &&
         type != en::kBitmap && type != en::kUpcase && type != en::kLabel && type != en::kFile;
}

// The name of a decoded set as UTF-8 (kExFatNameTextMax bytes at `out`).
size_t PutExFatName(char* out, const ExFatSet& set);

}  // namespace fatscope
