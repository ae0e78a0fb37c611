#include "platform/command_line.h"

namespace fatscope::platform {

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  const auto blank = [&](size_t k) { return static_cast<unsigned char>(line[k]) <= ' '; };
  for (;;) {
    for (;;) {
      while (i < line.size() && blank(i)) ++i;
      if (i + 1 < line.size() && line[i] == '"' && line[i + 1] == '"')
        i += 2;
      else
        break;
    }
    if (i >= line.size()) break;
    std::string word;
    while (i < line.size() && !blank(i)) {
      if (line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') word += line[i++];
        if (i < line.size()) ++i;
      } else {
        word += line[i++];
      }
    }
    // A word made only of quoted emptiness ("" after other text) adds
    // nothing; keep the no-empty-word promise.
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

}  // namespace fatscope::platform
