/*
 * Reads the user's separators on the first call, then returns that same copy.
 */
#include "rtl/locale.h"

#include "platform/platform.h"

namespace fatscope {

const platform::Separators& LocaleSeparators() {
  static const platform::Separators separators = platform::ReadLocaleSeparators();
  return separators;
}

}  // namespace fatscope
