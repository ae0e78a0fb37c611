/*
 * Checks AnswerToInt against a table of answers: decimal text with an optional sign and leading
 * spaces, hex after $, 0x or x, and -1 for anything it rejects.
 */
#include "rtl/conversion.h"

#include <gtest/gtest.h>

namespace fatscope {
namespace {

// A hex answer is taken as a 32-bit pattern: $80000000 gives INT32_MIN and $FFFFFFFF gives -1, the
// same value a rejected answer gives. Leading zeros don't count toward the eight hex digits.
TEST(AnswerToInt, FollowsThePromptRules) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"abc", -1},
      {"1.5", -1},
      {"+", -1},
      {"", -1},
      {"2 ", -1},
      {"   ", -1},
      {"-1", -1},
      {"-5", -5},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$2", 2},
      {"0x2", 2},
      {"0X2", 2},
      {"x2", 2},
      {"X2", 2},
      {"$a", 10},
      {"$A", 10},
      {"+2", 2},
      {"002", 2},
      {"  2", 2},
      {"\t2", -1},
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"00", 0},
      {"$0", 0},
      {"2147483648", -1},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"$", -1},
      {"0x", -1},
      {"-$", -1},
      {"$000000001", 1},
      {"$100000000", -1},
      {"-$2", -2},
      {"007", 7},
      {"0x1g", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerToInt(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace fatscope
