#include "volume/gpt.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fatscope {
namespace {

TEST(Crc32, MatchesTheCheckValues) {
  const char* text = "123456789";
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
  other[15] = 0x3C;
  EXPECT_EQ(PartitionTypeName(other), "C12A7328-F81F-11D2-BA4B-00A0C93EC93C");
}

}  // namespace
}  // namespace fatscope
