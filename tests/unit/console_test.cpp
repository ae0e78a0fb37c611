#include "rtl/console.h"

#include <gtest/gtest.h>

#include <memory>

#include "rtl/exceptions.h"

namespace fatscope {
namespace {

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
