#include "rtl/console.h"

#include <gtest/gtest.h>

#include <memory>

#include "rtl/exceptions.h"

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

// A writer's miscount raises instead of writing past the buffer or
// counting bytes it never reserved.
TEST(Console, RoomIsCheckedInEveryBuild) {
  auto con = std::make_unique<Console>();
  con->DiscardOutput();
  EXPECT_THROW(con->Reserve(Console::kCapacity + 1), Exception);
  char* out = con->Reserve(8);
  ASSERT_NE(out, nullptr);
  EXPECT_THROW(con->Commit(9), Exception);
  con->Reserve(Console::kCapacity);
  con->Commit(Console::kCapacity);
  EXPECT_NO_THROW(con->Flush());
  EXPECT_THROW(Console::CheckFits(11, 10), Exception);
}

}  // namespace
}  // namespace fatscope
