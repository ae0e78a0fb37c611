// Uninitialised byte blocks that raise "Out of memory" instead of aborting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "rtl/exceptions.h"

namespace fatscope {

using Block = std::unique_ptr<uint8_t[]>;

// n = 0 gives no block (a null pointer). The bytes are not zero-filled:
// every caller fills them by a read before looking at them.
inline Block AllocBlock(uint64_t n) {
  if (n == 0) return nullptr;
  if (n > SIZE_MAX) throw EOutOfMemory();
  uint8_t* p = new (std::nothrow) uint8_t[static_cast<size_t>(n)];
  if (!p) throw EOutOfMemory();
  return Block(p);
}

// As AllocBlock, for a block that a single read fills whole (the FAT): where
// the system offers it, backed by large pages, so a table of hundreds of
// MiB costs a few hundred page faults instead of tens of thousands.
Block AllocLargeBlock(uint64_t n);

}  // namespace fatscope
