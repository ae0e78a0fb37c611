// Text to integer, as the menu prompt accepts it.
#pragma once

#include <cstdint>
#include <string_view>

namespace fatscope {

// Leading blanks, an optional sign, then decimal digits or "$", "x", "X",
// "0x", "0X" and hexadecimal digits, up to the end of the text. Decimal
// values must fit a signed 32-bit integer; hexadecimal ones at most eight
// significant digits, read as a 32-bit pattern. Every other text gives -1.
int32_t AnswerToInt(std::string_view text);

}  // namespace fatscope
