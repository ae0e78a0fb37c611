// Uninitialised byte blocks that raise "Out of memory" instead of aborting.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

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

// Arrays of numbers zeroed by the system: the pages of a large one come
// untouched, so it costs the pages written to, not its size.
struct FreeZeroed {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using ZeroedArray = std::unique_ptr<T[], FreeZeroed>;

// `n` zeros (at least one, so that the array is never null), raising
// EOutOfMemory.
template <class T>
ZeroedArray<T> AllocZeroed(uint64_t n) {
  static_assert(std::is_arithmetic_v<T>, "zero bytes are the value 0");
  if (n > SIZE_MAX / sizeof(T)) throw EOutOfMemory();
  void* p = std::calloc(std::max<size_t>(static_cast<size_t>(n), 1), sizeof(T));
  if (!p) throw EOutOfMemory();
  return ZeroedArray<T>(static_cast<T*>(p));
}

}  // namespace fatscope
