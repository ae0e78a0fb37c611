/*
 * Splits a command line into words at characters of code 32 or less; text inside double quotes
 * stays in one word, and the quotes themselves are dropped.
 */
#include "platform/command_line.h"

namespace fatscope::platform {

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  const auto blank = [&](size_t k) { return static_cast<unsigned char>(line[k]) <= ' '; };
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) break;
    std::string word;
    while (i < line.size() && !blank(i)) {
      // A quoted part joins the text around it, so a"b c"d gives the single word ab cd. A quote
      // left unclosed takes the rest of the line.
      if (line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') word += line[i++];
        if (i < line.size()) ++i;
      } else {
        word += line[i++];
      }
    }
    // A word of quotes alone ("") is an empty argument, as on POSIX.
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace fatscope::platform
