// Long names: the slots before a short entry checked as a set and decoded
// from UTF-16 to UTF-8. Decoding only: the console decides what to print.
#pragma once

#include <cstddef>
#include <cstdint>

#include "volume/directory_entry.h"

namespace fatscope {

// Bytes a long name may take in UTF-8: 255 code units of up to 3 bytes
// each (a surrogate pair, two units, takes 4).
constexpr size_t kLongNameTextMax = 255 * 3;

// The long name of a live entry whose short name has `checksum`, from the
// slots that stood right before it. A set is the last slots held: sequence
// numbers counting down to 1, the first stored flagged layout::lfn::kLastSlot
// with its count, every slot carrying `checksum`; slots stored before the
// set are orphans and play no part. The name ends at its first NUL unit; a
// lone surrogate becomes U+FFFD. Returns the bytes written at `out`, or 0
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

}  // namespace fatscope
