// The damaged places of a source as a rescue tool lists them: a GNU
// ddrescue mapfile (its status line, then "pos size status" blocks, bytes
// in hexadecimal or decimal) or a plain list of sector numbers, one a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/streams.h"

namespace fatscope {

// Source bytes First to Last, both included.
struct ByteRange {
  uint64_t First = 0;
  uint64_t Last = 0;
};

// Mapfile blocks whose status marks them unread or bad: non-tried "?",
// non-trimmed "*", non-scraped "/", bad sector "-". Finished "+" is read.
bool IsDamagedStatus(char status);

// Longest line taken; a longer one is malformed (a mapfile's lines are short).
constexpr size_t kLongestMapLine = 4096;

// Separate damaged ranges below the limit (inside the volume) that a map
// may name; past it the map is refused (EMalformedInput). 16 bytes a range
// while they are read (twice this many at most before the count is
// checked), and what the answer builds from them a few times that.
constexpr size_t kMostDamagedRanges = size_t{1} << 18;

// The damaged bytes of a map, merged as they are read: the ranges below a
// limit (the volume's end), and how many bytes lie at or past it, which
// are counted and not kept.
struct DamagedBytes {
  std::vector<ByteRange> Ranges;  // sorted, disjoint and not adjacent
  uint64_t PastBytes = 0;
};

// The damaged bytes of `file` (named `name` in errors), sorted and merged.
// A list's sector numbers count `sectorBytes` each. Raises EMalformedInput
// naming the first line that is neither a comment ("#"), blank, nor of
// the file's form, or once more than kMostDamagedRanges ranges lie below
// `limit`. Bytes at or past `limit` are counted exactly when the map is in
// order (as ddrescue writes it); out of order, once more than 16,384
// separate ranges lie there, bytes that later ones add below the highest
// of those counted may go uncounted.
DamagedBytes ReadBadMap(Source& file, const std::string& name, uint32_t sectorBytes,
                        uint64_t limit);

// The same from text in memory, every range kept.
std::vector<ByteRange> ParseBadMap(std::string_view text, const std::string& name,
                                   uint32_t sectorBytes);

}  // namespace fatscope
