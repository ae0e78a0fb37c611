/*
 * Builds a bitmap of the free data clusters from the FAT in one pass, plus the running free count
 * before each block of kFreeBlockWords words. FreeBefore adds a block's count to the popcounts of
 * the words up to a cluster. NthFree reverses this with a binary search of the block counts and a
 * word scan. NextFree tries the cluster's own word and otherwise calls NthFree(FreeBefore(c)).
 * After construction the object is only read.
 */
#include "volume/model/free_clusters.h"

#include <algorithm>
#include <bit>

namespace fatscope {

// end_ is clamped to at least kFirst, so a FAT without data entries gives zero words; bits_ still
// gets one word so the allocation is never empty.
FreeClusters::FreeClusters(const TVolumeInfo& vi)
    : end_(static_cast<uint32_t>(std::max<uint64_t>(
          kFirst, std::min<uint64_t>(uint64_t{vi.DataClusters} + kFirst, vi.FAT.Entries())))),
      words_((uint64_t{end_} - kFirst + 63) / 64),
      blocks_((words_ + kFreeBlockWords - 1) / kFreeBlockWords),
      bits_(AllocZeroed<uint64_t>(words_ ? words_ : 1)),
      before_(AllocZeroed<uint64_t>(blocks_ + 1)) {
  for (uint64_t w = 0; w < words_; ++w) {
    // A block's count is recorded before its first word is added, so before_[b] counts only
    // earlier blocks.
    if (w % kFreeBlockWords == 0) before_[w / kFreeBlockWords] = free_;
    const uint32_t first = static_cast<uint32_t>(kFirst + w * 64);
    const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(first + uint64_t{64}, end_));
    uint64_t word = 0;
    for (uint32_t c = first; c < last; ++c)
      word |= uint64_t{FatTable::IsFree(vi.FAT.Raw(c))} << (c - first);
    bits_[w] = word;
    free_ += static_cast<uint64_t>(std::popcount(word));
  }
  before_[blocks_] = free_;
}

uint64_t FreeClusters::FreeBefore(uint32_t c) const {
  if (c <= kFirst) return 0;
  if (c >= end_) return free_;
  const uint32_t i = c - kFirst;
  const uint64_t word = i >> 6;
  uint64_t n = before_[word / kFreeBlockWords];
  for (uint64_t w = word - word % kFreeBlockWords; w < word; ++w)
    n += static_cast<uint64_t>(std::popcount(bits_[w]));
  // For c = 70: i = 68, word 1, bit 4; below = 0b1111 keeps clusters 66 to 69.
  const uint64_t below = (uint64_t{1} << (i & 63)) - 1;
  return n + static_cast<uint64_t>(std::popcount(bits_[word] & below));
}

uint32_t FreeClusters::NthFree(uint64_t n) const {
  if (n >= free_) return end_;
  // The last block with at most n free clusters before it.
  const uint64_t* const at = std::upper_bound(before_.get(), before_.get() + blocks_, n);
  // before_[0] is 0 and n is at least 0, so upper_bound returns at least before_+1 and block never
  // wraps.
  const uint64_t block = static_cast<uint64_t>(at - before_.get()) - 1;
  uint64_t left = n - before_[block];
  for (uint64_t w = block * kFreeBlockWords; w < words_; ++w) {
    uint64_t word = bits_[w];
    const auto count = static_cast<uint64_t>(std::popcount(word));
    if (left >= count) {
      left -= count;
      continue;
    }
    // Each step clears the lowest set bit. For 0b10110 with left 1, it becomes 0b10100, and
    // countr_zero gives bit 2.
    for (; left; --left) word &= word - 1;
    return static_cast<uint32_t>(kFirst + w * 64 + static_cast<uint64_t>(std::countr_zero(word)));
  }
  return end_;
}

uint32_t FreeClusters::NextFree(uint32_t c) const {
  if (c < kFirst) c = kFirst;
  if (c >= end_) return end_;
  // Most steps land in the same word.
  const uint32_t i = c - kFirst;
  const uint64_t word = bits_[i >> 6] & (~uint64_t{0} << (i & 63));
  if (word) return static_cast<uint32_t>(kFirst + (i & ~63u) + std::countr_zero(word));
  // No free bit is left in c's word, so the count of free clusters before c is the rank of the
  // first free one at or after it.
  return NthFree(FreeBefore(c));
}

}  // namespace fatscope
