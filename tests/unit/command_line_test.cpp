#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fatscope::platform {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheQuotingRules) {
  const struct {
    const char* line;
    Words words;
  } cases[] = {
      {"", {}},
      {"   \t  ", {}},
      {"fatscope.exe", {"fatscope.exe"}},
      {"\"C:\\Program Files\\fatscope.exe\" d.img -MBR",
       {"C:\\Program Files\\fatscope.exe", "d.img", "-MBR"}},
      // Every character of code 32 or less separates words.
      {"a\tb\r\nc\x01"
       "d",
       {"a", "b", "c", "d"}},
      // Bytes from 0x80 up are text, not blanks.
      {"a\xA0"
       "b \xFF",
       {"a\xA0"
        "b",
        "\xFF"}},
      {"p \"my disk.img\" x", {"p", "my disk.img", "x"}},
      // Quotes may open and close anywhere inside a word.
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"a\"\"b\"", {"p", "ab"}},
      {"p \"  \"", {"p", "  "}},
      // A quoted word runs to the end of the line when it isn't closed.
      {"p \"open ended", {"p", "open ended"}},
      // A word of quotes alone is an empty word; quotes inside a word add
      // nothing.
      {"p \"\" d.img", {"p", "", "d.img"}},
      {"p \"\"\"\" \"\" d.img", {"p", "", "", "d.img"}},
      {"p \"\"d.img", {"p", "d.img"}},
      {"p d.img \"\"", {"p", "d.img", ""}},
      {"p \"\"\"", {"p", ""}},
      {"p x\"\"", {"p", "x"}},
      {"p -MBR", {"p", "-MBR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

}  // namespace
}  // namespace fatscope::platform
