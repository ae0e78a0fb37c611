#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/locale.h"
#include "rtl/streams.h"
#include "volume/directory_listing.h"
#include "volume/dos_stamp.h"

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

uint16_t Date(unsigned year, unsigned month, unsigned day) {
  return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
uint16_t Time(unsigned hour, unsigned minute, unsigned seconds2) {
  return static_cast<uint16_t>(hour << 11 | minute << 5 | seconds2);
}

TEST(DosStamp, ValidityAndTextAsStoredWhenInvalid) {
  const struct {
    uint16_t date, time;
    bool valid;
    const char* text;
  } cases[] = {
      {0, 0, false, "00/00/1980  00:00"},
      {Date(1981, 2, 29), Time(25, 0, 0), false, "29/02/1981  25:00"},
      {Date(1981, 2, 29), Time(10, 0, 0), false, "29/02/1981  10:00"},
      {Date(1981, 2, 28), Time(10, 0, 0), true, "28/02/1981  10:00"},
      {Date(2000, 2, 29), Time(12, 34, 0), true, "29/02/2000  12:34"},
      {Date(2096, 2, 29), Time(0, 0, 0), true, "29/02/2096  00:00"},
      {Date(2100, 2, 29), Time(0, 0, 0), false, "29/02/2100  00:00"},
      {Date(2001, 4, 31), Time(1, 2, 0), false, "31/04/2001  01:02"},
      {Date(2001, 4, 30), Time(1, 2, 0), true, "30/04/2001  01:02"},
      {Date(2107, 12, 31), Time(23, 58, 29), true, "31/12/2107  23:58"},
      {Date(1980, 1, 1), Time(0, 0, 0), true, "01/01/1980  00:00"},
      {Date(1990, 6, 15), Time(10, 60, 0), false, "15/06/1990  10:60"},
      {Date(1990, 6, 15), Time(10, 59, 30), false, "15/06/1990  10:59"},
      {Date(1990, 6, 15), Time(24, 0, 0), false, "15/06/1990  24:00"},
      {Date(1990, 0, 15), Time(0, 0, 0), false, "15/00/1990  00:00"},
      {Date(1990, 13, 15), Time(0, 0, 0), false, "15/13/1990  00:00"},
      {Date(1990, 6, 0), Time(0, 0, 0), false, "00/06/1990  00:00"},
      {0xFFFF, 0xFFFF, false, "31/15/2107  31:63"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidDosStamp(c.date, c.time), c.valid) << c.text;
    char out[32];
    EXPECT_EQ(std::string(out, PutDateText(out, c.date, c.time, '/', ':')), c.text);
  }
}

TEST(DosStamp, SeparatorsGoWhereTheLocaleSays) {
  char out[32];
  EXPECT_EQ(std::string(out, PutDateText(out, Date(2007, 12, 31), Time(23, 59, 0), '.', '-')),
            "31.12.2007  23-59");
  EXPECT_EQ(std::string(out, PutDateText(out, 0, 0, '.', '-')), "00.00.1980  00-00");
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
  vi.FAT = fat;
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
