#include "volume/fat/long_name.h"

#include <cstring>
#include <string_view>

#include "volume/fat/code_page.h"
#include "volume/layout.h"
#include "volume/le.h"

namespace fatscope {

namespace {

// Decodes the units of `slots` [from, to) taken last stored first (the
// name's start is in the slot stored last), up to the first NUL unit. A
// lone surrogate keeps its value, in the 3 bytes UTF-8 would give it.
size_t PutUnits(char* out, const LongNameSlot* slots, size_t from, size_t to) {
  size_t n = 0;
  Utf16ToUtf8 utf8;
  for (size_t s = to; s-- > from;) {
    for (size_t i = 0; i < layout::lfn::kUnitsPerSlot; ++i) {
      const uint16_t u = slots[s].Unit(i);
      if (u == 0) {
        s = from;  // the name ends here
        break;
      }
      n += utf8.Put(out + n, u);
    }
  }
  return n + utf8.Finish(out + n);
}

// Characters a short name may begin with: letters, digits, the marks
// allowed in short names and the code page's upper half (0xE5 aside,
// which would be stored as 0x05).
bool MayBeginShortName(uint8_t b) {
  if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  if (b >= 0x80) return b != layout::dir::kDeleted;
  for (const char c : std::string_view("!#$%&'()-@^_`{}~"))
    if (b == static_cast<uint8_t>(c)) return true;
  return false;
}

}  // namespace

size_t PutLongName(char* out, const LongNameSlots& slots, uint8_t checksum) {
  using namespace layout::lfn;
  const size_t count = slots.Count;
  for (size_t k = 1; k <= kMaxSlots && k <= count; ++k) {
    const LongNameSlot& slot = slots.Slots[count - k];
    if (slot.Checksum() != checksum) return 0;
    if (slot.Order() == (kLastSlot | k)) return PutUnits(out, slots.Slots, count - k, count);
    if (slot.Order() != k) return 0;
  }
  return 0;  // no first slot within reach: a broken set, or one longer than kMaxSlots
}

uint8_t RecoverFirstByte(const uint8_t* entry, uint8_t checksum) {
  uint8_t name[layout::dir::kEntrySize];
  std::memcpy(name, entry, sizeof name);
  // The checksum is a one-to-one function of the first byte (the bytes
  // after it fixed), so exactly one byte matches.
  for (unsigned b = 0; b < 256; ++b) {
    name[layout::dir::kName] = static_cast<uint8_t>(b);
    if (ShortNameChecksum(name) == checksum)
      return MayBeginShortName(static_cast<uint8_t>(b)) ? static_cast<uint8_t>(b) : 0;
  }
  return 0;
}

size_t PutDeletedLongName(char* out, const LongNameSlots& slots, const uint8_t* entry,
                          uint8_t& first) {
  first = 0;
  const size_t count = slots.Count;
  if (count == 0) return 0;
  // The set: the last slots held that are deleted and share the checksum
  // of the one next to the entry; slots before them are another's.
  const uint8_t checksum = slots.Slots[count - 1].Checksum();
  size_t from = count;
  while (from > 0 && slots.Slots[from - 1].IsDeleted() &&
         slots.Slots[from - 1].Checksum() == checksum)
    --from;
  if (from == count || (from == 0 && slots.Seen > count)) return 0;
  first = RecoverFirstByte(entry, checksum);
  if (first == 0) return 0;
  return PutUnits(out, slots.Slots, from, count);
}

size_t PutUtf16Units(char* out, const uint8_t* bytes, size_t units) {
  size_t n = 0;
  Utf16ToUtf8 utf8;
  for (size_t i = 0; i < units; ++i) n += utf8.Put(out + n, Load16(bytes + 2 * i));
  return n + utf8.Finish(out + n);
}

}  // namespace fatscope
