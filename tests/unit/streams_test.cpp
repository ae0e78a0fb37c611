#include "rtl/streams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace fatscope {
namespace {

// A device that refuses any request whose offset or length is not a
// multiple of its sector size, as Windows does for raw drives. Its bytes
// are a pattern, so every copied-out byte can be checked.
class FakeDevice final : public Source {
 public:
  FakeDevice(uint32_t sector, uint64_t size) : sector_(sector), size_(size) {}

  int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
    ++calls;
    if (offset % sector_ || count % sector_) {
      ++refused;
      return -1;
    }
    if (offset >= size_) return 0;
    const uint64_t n = std::min<uint64_t>(count, size_ - offset);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < n; ++i) out[i] = ByteAt(offset + i);
    return static_cast<int64_t>(n);
  }
  int64_t Size() override { return static_cast<int64_t>(size_); }

  static uint8_t ByteAt(uint64_t position) {
    return static_cast<uint8_t>(position * 7 + (position >> 9));
  }

  int calls = 0;
  int refused = 0;

 private:
  uint32_t sector_;
  uint64_t size_;
};

constexpr uint64_t kMiB = 1 << 20;

TEST(ReadAligned, CopiesOutTheBytesAskedForFromCoveringSectors) {
  const struct {
    uint32_t sector;
    uint64_t deviceSize, offset;
    size_t count;
  } cases[] = {
      // 512-byte reads on a drive with 4096-byte sectors, at the start, in
      // the middle and at the end of a sector, and across two sectors.
      {4096, 64 * 1024, 0, 512},
      {4096, 64 * 1024, 512, 512},
      {4096, 64 * 1024, 3584, 512},
      {4096, 64 * 1024, 4096 + 1536, 512},
      {4096, 64 * 1024, 3000, 512},
      {4096, 64 * 1024, 1, 4096},
      // Aligned offset, unaligned length, and the reverse.
      {4096, 64 * 1024, 8192, 5000},
      {4096, 64 * 1024, 512, 8192},
      // Larger than the bounce window: several windows, unaligned at both
      // ends.
      {4096, 8 * kMiB, 512, 3 * kMiB + 100},
      {512, 8 * kMiB, 100, 2 * kMiB},
      // Short at the end of the device, and nothing past it.
      {4096, 64 * 1024, 64 * 1024 - 512, 1024},
      {4096, 64 * 1024, 64 * 1024 - 4096 + 1, 8192},
      {4096, 64 * 1024, 64 * 1024, 512},
      {4096, 64 * 1024, 64 * 1024 + 512, 512},
      // A sector larger than the bounce window.
      {2 * kMiB, 8 * kMiB, 512, 512},
      {2 * kMiB, 8 * kMiB, 2 * kMiB - 10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "sector " << c.sector << " offset " << c.offset << " count " << c.count);
    FakeDevice device(c.sector, c.deviceSize);
    std::vector<uint8_t> got(c.count, 0xEE);
    const int64_t n = ReadAligned(device, c.sector, c.offset, got.data(), c.count);
    const uint64_t expected =
        c.offset >= c.deviceSize ? 0 : std::min<uint64_t>(c.count, c.deviceSize - c.offset);
    ASSERT_EQ(n, static_cast<int64_t>(expected));
    EXPECT_EQ(device.refused, 0);
    for (uint64_t i = 0; i < expected; ++i)
      ASSERT_EQ(got[i], FakeDevice::ByteAt(c.offset + i)) << "byte " << i;
    for (uint64_t i = expected; i < c.count; ++i) ASSERT_EQ(got[i], 0xEE) << "byte " << i;
  }
}

TEST(ReadAligned, PassesAlignedRequestsAndFilesStraightThrough) {
  FakeDevice device(4096, 64 * 1024);
  std::vector<uint8_t> buffer(8192);
  EXPECT_EQ(ReadAligned(device, 4096, 4096, buffer.data(), buffer.size()), 8192);
  EXPECT_EQ(device.calls, 1);

  // Alignment 1 (an image file) hands every request on unchanged, so the
  // device's refusal shows.
  FakeDevice strict(512, 4096);
  EXPECT_EQ(ReadAligned(strict, 1, 3, buffer.data(), 10), -1);
  EXPECT_EQ(strict.calls, 1);
}

// A device that fails every read after the first `good` ones.
class FailingDevice final : public Source {
 public:
  explicit FailingDevice(int good) : good_(good) {}
  int64_t ReadAt(uint64_t, void*, size_t count) override {
    return good_-- > 0 ? static_cast<int64_t>(count) : -1;
  }
  int64_t Size() override { return -1; }

 private:
  int good_;
};

TEST(ReadAligned, ReportsARefusedReadOrTheBytesBeforeIt) {
  std::vector<uint8_t> buffer(3 * kMiB);
  FailingDevice none(0);
  EXPECT_EQ(ReadAligned(none, 4096, 512, buffer.data(), 512), -1);
  // The first window is delivered, the second refused.
  FailingDevice one(1);
  EXPECT_EQ(ReadAligned(one, 4096, 512, buffer.data(), buffer.size()),
            static_cast<int64_t>(kMiB - 512));
}

// Growth by realloc, past the size where large pages are asked for: every
// byte stays where it was written.
TEST(MemoryStream, KeepsItsBytesWhileItGrows) {
  MemoryStream s;
  std::vector<uint8_t> piece(4096 + 7);
  size_t written = 0;
  for (int i = 0; written < (size_t{9} << 20); ++i) {
    for (size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<uint8_t>(i * 31 + j);
    s.Write(piece.data(), piece.size());
    written += piece.size();
  }
  ASSERT_EQ(s.Size(), written);
  for (size_t k = 0; k < written; k += 997) {
    const size_t i = k / piece.size(), j = k % piece.size();
    ASSERT_EQ(s.Data()[k], static_cast<uint8_t>(i * 31 + j)) << k;
  }
  s.Seek(written - 3);
  uint8_t tail[8];
  EXPECT_EQ(s.Read(tail, sizeof tail), 3u);
}

}  // namespace
}  // namespace fatscope
