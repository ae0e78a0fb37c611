#include "volume/mbr.h"

#include <gtest/gtest.h>

#include <string>

#include "rtl/exceptions.h"

namespace fatscope {
namespace {

TEST(PartitionNumber, DecimalDigitsOnly) {
  EXPECT_EQ(PartitionNumber("0"), 0u);
  EXPECT_EQ(PartitionNumber("007"), 7u);
  EXPECT_EQ(PartitionNumber("999999999"), 999999999u);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "0x1", "1e3", "1234567890"}) {
    try {
      PartitionNumber(bad);
      ADD_FAILURE() << '"' << bad << '"';
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), std::string("Invalid partition number = ") + bad);
    }
  }
}

}  // namespace
}  // namespace fatscope
