// exFAT's FAT read entry by entry as the chains need it, through a few
// pages kept in memory: a 2 TiB card of 4 KiB clusters has a FAT of 2 GiB,
// while the bitmap is the truth for what is used, and a contiguous file
// (NoFatChain) never looks at its entries at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "rtl/memory.h"
#include "rtl/streams.h"

namespace fatscope {

class FatPages {
 public:
  // Bytes of one page, and the pages kept (the least recently used goes):
  // at most kPages x kPageBytes of the table in memory, whatever its size.
  static constexpr size_t kPageBytes = size_t{64} << 10;
  static constexpr size_t kPages = 8;

  // The table of `bytes` bytes at `position` on `stream` (not owned).
  FatPages(SourceStream& stream, uint64_t position, uint64_t bytes);
  FatPages(const FatPages&) = delete;
  FatPages& operator=(const FatPages&) = delete;

  // The 32-bit entry of `cluster`, whose 4 bytes lie within the table;
  // raises EReadError when the source can't give its page. Threads may
  // ask at once (the file writers follow chains beside the walk).
  uint32_t Entry(uint32_t cluster) const;

 private:
  struct Page {
    uint64_t Index = UINT64_MAX;  // of the table's pages; UINT64_MAX: empty
    uint64_t Used = 0;            // clock_ at its last use
    Block Bytes;
  };

  SourceStream& stream_;
  uint64_t position_;
  uint64_t bytes_;
  mutable std::mutex mutex_;
  mutable Page pages_[kPages];
  mutable uint64_t clock_ = 0;
  mutable size_t last_ = 0;  // the page of the latest entry: chains mostly stay in one
};

}  // namespace fatscope
