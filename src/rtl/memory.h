// Uninitialised byte blocks that raise "Out of memory" instead of aborting.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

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

// A vector whose growth leaves the new elements unset, for a buffer that a
// read fills right after it grows (zeroing a 128 KiB directory cluster first
// cost as much as decoding its entries).
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using UnsetVector = std::vector<T, UnsetAllocator<T>>;

}  // namespace fatscope
