#include "volume/exfat/exfat_entry.h"

#include <algorithm>

namespace fatscope {

namespace {
namespace en = layout::exfat::entry;
}  // namespace

size_t DecodeExFatSet(const uint8_t* raw, size_t left, ExFatSet& set) {
  set = ExFatSet{};
  if (left < en::kSize) return 0;
  const uint8_t type = raw[en::kType];
  const uint8_t live = type | en::kInUse;
  set.Raw = raw;
  set.Deleted = (type & en::kInUse) == 0;
  if (live == en::kLabel) {
    set.Kind = ExFatSetKind::Label;
    set.Entries = 1;
    set.ChecksumSound = true;
    set.NameLength = std::min<uint8_t>(raw[en::kLabelLength], en::kLabelUnits);
    set.NameUnits = set.NameLength;
    return 1;
  }
  if (live != en::kFile) return 0;
  const size_t stored = raw[en::kSecondaryCount];
  // Each secondary keeps the set's in-use state; the secondaries are
  // those that follow, within the directory, up to the count (all that
  // follow when it counts too few to hold a stream and a name).
  const uint8_t inUse = set.Deleted ? 0 : en::kInUse;
  const size_t most = stored < en::kSmallestSecondaries ? size_t{UINT8_MAX} : stored;
  size_t found = 0;
  while (found < most && (found + 2) * en::kSize <= left &&
         (raw[(found + 1) * en::kSize + en::kType] & (en::kInUse | en::kSecondary)) ==
             (en::kSecondary | inUse))
    ++found;
  set.StoredSecondaries = static_cast<uint8_t>(stored);
  set.CountWrong = found != stored;
  // A live set's first secondary that is not a stream, or a name entry
  // out of place, ends it.
  const uint8_t* stream = raw + en::kSize;
  if (found == 0 || stream[en::kType] != ((en::kStream & ~en::kInUse) | inUse)) return 0;
  const size_t secondaries = found;
  set.Entries = secondaries + 1;
  set.HasStream = true;
  set.NameLength = stream[en::kNameLength];
  set.ChecksumSound = ExFatSetChecksum(raw, set.Entries) == Load16(raw + en::kSetChecksum);
  const size_t wanted = (set.NameLength + en::kNameUnits - 1) / en::kNameUnits;
  for (size_t i = 2; i < set.Entries && set.NameEntryCount < wanted; ++i) {
    const uint8_t* e = raw + i * en::kSize;
    if (e[en::kType] != ((en::kFileName & ~en::kInUse) | inUse)) break;
    set.NameEntries[set.NameEntryCount++] = e;
  }
  set.NameUnits = std::min<size_t>(set.NameLength, set.NameEntryCount * en::kNameUnits);
  return set.Entries;
}

size_t PutExFatName(char* out, const ExFatSet& set) {
  if (set.Kind == ExFatSetKind::Label)
    return PutUtf16Units(out, set.Raw + en::kLabelText, set.NameUnits);
  // One decoder across the name entries: a surrogate pair may be split
  // between two of them.
  size_t n = 0, left = set.NameUnits;
  Utf16ToUtf8 utf8;
  for (size_t i = 0; i < set.NameEntryCount && left; ++i) {
    const size_t units = std::min<size_t>(left, en::kNameUnits);
    for (size_t u = 0; u < units; ++u)
      n += utf8.Put(out + n, Load16(set.NameEntries[i] + en::kNameText + 2 * u));
    left -= units;
  }
  return n + utf8.Finish(out + n);
}

}  // namespace fatscope
