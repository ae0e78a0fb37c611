// Long names: the slots before a short entry checked as a set and decoded
// from UTF-16 to UTF-8. Decoding only: the console decides what to print.
#pragma once

#include <cstddef>
#include <cstdint>

#include "volume/fat/code_page.h"
#include "volume/fat/directory_entry.h"
#include "volume/layout.h"

namespace fatscope {

// Code units a sound set holds: every unit of its slots, 260. Windows
// writes at most 255, but a set of 20 slots whose last unit is not NUL
// decodes to all 260, and the name is shown whole.
constexpr size_t kLongNameUnitsMax = layout::lfn::kMaxSlots * layout::lfn::kUnitsPerSlot;
// Bytes a long name may take in UTF-8: up to 3 bytes per unit (a surrogate
// pair, two units, takes 4; a lone surrogate 3).
constexpr size_t kUtf8BytesPerUnit = 3;
constexpr size_t kLongNameTextMax = kLongNameUnitsMax * kUtf8BytesPerUnit;
static_assert(kLongNameTextMax == 20 * 13 * 3, "every unit of 20 slots, 3 bytes each");

// The long name of a live entry whose short name has `checksum`, from the
// slots that stood right before it. A set is the last slots held: sequence
// numbers counting down to 1, the first stored flagged layout::lfn::kLastSlot
// with its count, every slot carrying `checksum`; slots stored before the
// set are orphans and play no part. The name ends at its first NUL unit; a
// lone surrogate keeps its value as the 3 bytes of UTF-8 form that a valid
// text never holds (ED A0 80 for U+D800), so it stays apart from U+FFFD.
// Returns the bytes written at `out`, or 0
// when there is no sound set (or its name is empty).
size_t PutLongName(char* out, const LongNameSlots& slots, uint8_t checksum);

// The long name of a deleted entry (the 32 bytes at `entry`, first byte
// lost), from the deleted slots before it: their order bytes are gone, so
// the set is the last slots held that are deleted and carry the checksum
// of the one next to the entry (layout::lfn::kMaxSlots at most), the first
// stored holding the name's end. The
// checksum names exactly one first byte; it must be one that a short name
// may begin with, or the slots belong to another entry. Returns the bytes
// written at `out` (0: no name) and sets `first` to that byte.
size_t PutDeletedLongName(char* out, const LongNameSlots& slots, const uint8_t* entry,
                          uint8_t& first);

// The first byte of a deleted entry whose long-name slots carry
// `checksum`: the one byte that gives the 11 name bytes that checksum, if a
// short name may begin with it; 0 otherwise.
uint8_t RecoverFirstByte(const uint8_t* entry, uint8_t checksum);

// UTF-16 units to UTF-8, a surrogate pair as one character; a lone
// surrogate keeps its value.
class Utf16ToUtf8 {
 public:
  size_t Put(char* out, uint16_t u) {
    if (u < 0x80 && !high_) {  // most names' units: one byte
      *out = static_cast<char>(u);
      return 1;
    }
    if (u >= 0xDC00 && u <= 0xDFFF && high_) {
      const size_t n = PutUtf8(out, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
      high_ = 0;
      return n;
    }
    const size_t n = Finish(out);
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
      return n;
    }
    return n + PutUtf8(out + n, u);
  }
  // A high surrogate left waiting.
  size_t Finish(char* out) {
    const size_t n = high_ ? PutUtf8(out, high_) : 0;
    high_ = 0;
    return n;
  }

 private:
  uint32_t high_ = 0;  // a high surrogate waiting for its pair
};

// `units` UTF-16LE code units at `bytes` as UTF-8 (kUtf8BytesPerUnit per
// unit at `out`), NUL units and lone surrogates kept as PutLongName keeps
// them: an exFAT name, whose length is stored. Returns the bytes written.
size_t PutUtf16Units(char* out, const uint8_t* bytes, size_t units);

}  // namespace fatscope
