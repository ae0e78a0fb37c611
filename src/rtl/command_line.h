// Splitting a Windows command line into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fatscope {

// Words separated by characters of code 32 or less; text between double
// quotes belongs to one word and the quotes are dropped; a pair of double
// quotes at the start of a word is skipped, so no word is ever empty. The
// first word is the program's own name.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace fatscope
