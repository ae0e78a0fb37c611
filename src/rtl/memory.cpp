#include "rtl/memory.h"

#include "platform/platform.h"

namespace fatscope {

Block AllocLargeBlock(uint64_t n) {
  Block block = AllocBlock(n);
  // Before the first byte is touched, or the advice comes too late.
  platform::AdviseLargeBlock(block.get(), static_cast<size_t>(n));
  return block;
}

}  // namespace fatscope
