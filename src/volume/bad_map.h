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

// The damaged bytes of `file` (named `name` in errors), sorted and merged.
// A list's sector numbers count `sectorBytes` each. Raises EMalformedInput
// naming the first line that is neither a comment ("#"), blank, nor of
// the file's form.
std::vector<ByteRange> ReadBadMap(Source& file, const std::string& name, uint32_t sectorBytes);

// The same from text in memory.
std::vector<ByteRange> ParseBadMap(std::string_view text, const std::string& name,
                                   uint32_t sectorBytes);

}  // namespace fatscope
