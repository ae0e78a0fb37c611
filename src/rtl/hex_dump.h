#pragma once

#include <cstdint>

namespace fatscope {

// Prints `count` bytes as lines of sixteen: offset (from the start of the
// range), hex bytes in two groups of eight, and a character column.
void HexDump(const uint8_t* data, int32_t count);

}  // namespace fatscope
