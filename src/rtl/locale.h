// The user's separators, read once at start.
#pragma once

#include "platform/conventions.h"

namespace fatscope {

const platform::Separators& LocaleSeparators();

}  // namespace fatscope
