#include "console/directory_listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/locale.h"
#include "rtl/streams.h"

namespace fatscope {
namespace {

// The expected text with "." standing for the locale's decimal separator.
std::string WithDecimal(std::string text) {
  for (char& c : text)
    if (c == '.') c = LocaleSeparators().Decimal;
  return text;
}

TEST(FormatSize, UnitsThresholdsAndHalfUpRounding) {
  const struct {
    int64_t size;
    const char* text;
  } cases[] = {
      {0, "0   "},
      {1, "1   "},
      {1024, "1024   "},
      {1025, "1.00 KB"},
      {1152, "1.13 KB"},  // 1.125: the tie goes up
      {1034, "1.01 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1024.00 KB"},
      {1048577, "1.00 MB"},
      {1179648, "1.13 MB"},  // 1.125 MB
      {1073741824, "1024.00 MB"},
      {1073741825, "1.00 GB"},
      {1207959552, "1.13 GB"},  // 1.125 GB
      {4294967295, "4.00 GB"},
      // Beyond what a directory entry holds: no overflow on the way.
      {INT64_MAX, "8589934592.00 GB"},
      {-1, "-1   "},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.size), WithDecimal(c.text)) << c.size;
}

// A source of zero bytes whose reads fail when they touch one byte, and
// which may keep its size to itself (as some devices do).
class BadSectorSource final : public Source {
 public:
  BadSectorSource(size_t size, uint64_t bad, bool knowsSize)
      : size_(size), bad_(bad), knowsSize_(knowsSize) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
    ++reads;
    if (offset <= bad_ && bad_ < offset + count) return -1;
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
    std::memset(buffer, 0, n);
    return static_cast<int64_t>(n);
  }
  int64_t Size() override { return knowsSize_ ? static_cast<int64_t>(size_) : -1; }
  int reads = 0;

 private:
  size_t size_;
  uint64_t bad_;
  bool knowsSize_;
};

// A root directory of 512-byte clusters 2 -> 5 -> (end), cluster 2 at byte
// 0 and holding only the end mark; the read of cluster `bad` fails.
int ListRoot(BadSectorSource& source) {
  uint8_t fat[16 * 4] = {};
  fat[2 * 4] = 5;
  std::memset(fat + 5 * 4, 0xFF, 4);
  SourceStream stream(source);
  TVolumeInfo vi;
  vi.Stream = &stream;
  vi.BytesPerSector = 512;
  vi.SectorsPerCluster = 1;
  vi.BytesPerCluster = 512;
  vi.ClusterCount = 16;
  vi.FirstDataSector = 0;
  vi.FAT = FatTable(fat, vi.ClusterCount);
  ListDirectory(vi, 2, "\\");
  return source.reads;
}

TEST(ListDirectory, ReadsStopAtTheEndMarkWhenTheSourceSizeIsKnown) {
  const struct {
    size_t size;
    uint64_t bad;
    bool knowsSize, fails;
    int reads;  // when it does not fail
  } cases[] = {
      // A bad sector after the end mark is never read...
      {8 * 512, 3 * 512, true, false, 1},
      // ...unless the size is unknown: then every cluster is read first.
      {8 * 512, 3 * 512, false, true, 0},
      // A cluster past the end fails before anything is read.
      {3 * 512, UINT64_MAX, true, true, 0},
      {3 * 512 + 511, UINT64_MAX, true, true, 0},
      {4 * 512, UINT64_MAX, true, false, 1},
  };
  for (const auto& c : cases) {
    BadSectorSource source(c.size, c.bad, c.knowsSize);
    if (c.fails) {
      EXPECT_THROW(ListRoot(source), EReadError) << c.size << " " << c.knowsSize;
      if (c.knowsSize) {
        EXPECT_EQ(source.reads, 0) << c.size;
      }
    } else {
      EXPECT_EQ(ListRoot(source), c.reads) << c.size << " " << c.knowsSize;
    }
  }
}

}  // namespace
}  // namespace fatscope
