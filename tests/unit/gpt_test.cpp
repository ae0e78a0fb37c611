/*
 * Checks the GPT helpers: a CRC-32 against known values, how a stored GUID is written as text and
 * named as a partition type, and where a header's little-endian fields are read from.
 */
#include "volume/disk/gpt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "volume/layout.h"

namespace fatscope {
namespace {

TEST(Crc32, MatchesTheCheckValues) {
  const char* text = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for these nine ASCII digits.
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(text), std::strlen(text)), 0xCBF43926u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  const uint8_t zeros[32] = {};
  EXPECT_EQ(Crc32(zeros, sizeof zeros), 0x190A55ADu);
}

TEST(GuidText, FirstThreeFieldsLittleEndian) {
  // The EFI system partition's type GUID as stored on disk.
  const uint8_t esp[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                           0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(GuidText(esp), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(PartitionTypeName(esp), "EFI System");
  uint8_t other[16];
  std::memcpy(other, esp, sizeof other);
  // With its last byte changed the GUID has no known name, so PartitionTypeName falls back to the
  // text GuidText gives.
  other[15] = 0x3C;
  EXPECT_EQ(PartitionTypeName(other), "C12A7328-F81F-11D2-BA4B-00A0C93EC93C");
}

TEST(DecodeGptHeader, FieldsAtTheirOffsets) {
  uint8_t h[512] = {};
  // Writes v into `bytes` bytes starting at `at`, least significant byte first.
  const auto put = [&h](size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<uint8_t>(v >> 8 * i);
  };
  put(layout::gpt::kHeaderSize, 92, 4);
  put(layout::gpt::kHeaderCrc, 0xDEADBEEF, 4);
  // A value above 32 bits shows the entry LBA is read from all eight bytes.
  put(layout::gpt::kEntryLba, 0x100000002ull, 8);
  put(layout::gpt::kEntryCount, 128, 4);
  put(layout::gpt::kEntrySize, 256, 4);
  put(layout::gpt::kEntryArrayCrc, 0x01020304, 4);
  const GptHeader g = DecodeGptHeader(h);
  EXPECT_EQ(g.HeaderSize, 92u);
  EXPECT_EQ(g.HeaderCrc, 0xDEADBEEFu);
  EXPECT_EQ(g.EntryLba, 0x100000002ull);
  EXPECT_EQ(g.EntryCount, 128u);
  EXPECT_EQ(g.EntrySize, 256u);
  EXPECT_EQ(g.EntryArrayCrc, 0x01020304u);
}

}  // namespace
}  // namespace fatscope
