#include "rtl/console.h"

#include <gtest/gtest.h>

namespace fatscope {
namespace {

// NO_COLOR counts when it holds any text but an empty one, "0" too.
TEST(ColourAllowed, OnlyOnATerminalWithoutNoColourOrADumbTerm) {
  const struct {
    bool terminal;
    const char* noColour;
    const char* term;
    bool allowed;
  } cases[] = {
      {true, "", "xterm-256color", true}, {true, "", "", true},        {false, "", "xterm", false},
      {true, "1", "xterm", false},        {true, "0", "xterm", false}, {true, "", "dumb", false},
      {true, "", "dumber", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ColourAllowed(c.terminal, c.noColour, c.term), c.allowed)
        << c.terminal << " NO_COLOR=" << c.noColour << " TERM=" << c.term;
}

}  // namespace
}  // namespace fatscope
