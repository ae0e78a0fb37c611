// Splitting a Windows command line into words. Portable C++ below the
// door, which hands up the words; the Linux unit tests reach it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fatscope::platform {

// Words separated by characters of code 32 or less; text between double
// quotes belongs to one word and the quotes are dropped, so a word of
// quotes alone ("") is an empty word. The first word is the program's own
// name.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace fatscope::platform
