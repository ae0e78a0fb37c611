#pragma once

#include <cstdint>
#include <string_view>

namespace fatscope {

// Prints `count` bytes as lines of sixteen: offset (from the start of the
// range), hex bytes in two groups of eight, and a character column.
void HexDump(const uint8_t* data, int32_t count);

// A report section that is one dump: `heading`, the dump, an empty line.
void HexDumpSection(std::string_view heading, const uint8_t* data, int32_t count);

}  // namespace fatscope
