/*
 * Reads exFAT's 32-bit FAT entries on demand, keeping kPages cached pages guarded by one mutex.
 * Entry first tries the page used last, then every slot. Failing both, it reads the page into the
 * slot with the lowest Used stamp, so the least recently used page goes.
 */
#include "volume/model/fat_pages.h"

#include <algorithm>

#include "volume/le.h"
#include "volume/model/fat_table.h"

namespace fatscope {

FatPages::FatPages(SourceStream& stream, uint64_t position, uint64_t bytes)
    : stream_(stream), position_(position), bytes_(bytes) {
  for (Page& p : pages_) p.Bytes = AllocBlock(kPageBytes);
}

uint32_t PagedEntry(const FatPages& pages, uint32_t cluster) { return pages.Entry(cluster); }

uint32_t FatPages::Entry(uint32_t cluster) const {
  const uint64_t at = uint64_t{cluster} * 4;
  const uint64_t index = at / kPageBytes;
  const std::lock_guard<std::mutex> lock(mutex_);
  size_t slot = last_;
  if (pages_[slot].Index != index) {
    slot = kPages;
    for (size_t i = 0; i < kPages && slot == kPages; ++i)
      if (pages_[i].Index == index) slot = i;
    if (slot == kPages) {
      // Empty slots keep Used 0, so they fill before any loaded page is evicted.
      slot = 0;
      for (size_t i = 1; i < kPages; ++i)
        if (pages_[i].Used < pages_[slot].Used) slot = i;
      Page& p = pages_[slot];
      p.Index = UINT64_MAX;  // until the read succeeds
      const uint64_t first = index * kPageBytes;
      // The last page may be short: a 100 KiB table's second page reads only 36 KiB.
      const auto n = static_cast<size_t>(std::min<uint64_t>(kPageBytes, bytes_ - first));
      stream_.ReadBufferAt(position_ + first, p.Bytes.get(), n);
      p.Index = index;
    }
    last_ = slot;
  }
  // Every hit stamps the page, so eviction picks the one idle longest.
  pages_[slot].Used = ++clock_;
  return Load32(pages_[slot].Bytes.get() + (at - index * kPageBytes));
}

}  // namespace fatscope
