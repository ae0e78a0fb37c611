#include "volume/questions/path_lookup.h"

namespace fatscope {

std::vector<std::string> PathNames(std::string_view path) {
  std::vector<std::string> names;
  size_t begin = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (i > begin) names.emplace_back(path.substr(begin, i - begin));
    begin = i + 1;
  }
  return names;
}

namespace {

// The upper-case form of the character at `s[i]` (its UTF-8 bytes folded
// into one number), and its length in bytes.
uint32_t Folded(std::string_view s, size_t i, size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  length = 1;
  if (b >= 'a' && b <= 'z') return b - 0x20u;
  if (b == 0xC3 && i + 1 < s.size()) {
    length = 2;
    const auto c = static_cast<unsigned char>(s[i + 1]);
    // U+00E0-U+00FE but U+00F7 (the division sign) fold to U+00C0-U+00DE.
    const unsigned folded = c >= 0xA0 && c <= 0xBE && c != 0xB7 ? c - 0x20u : c;
    return 0xC300u | folded;
  }
  return b;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0, lb = 0;
    if (Folded(a, i, la) != Folded(b, j, lb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace fatscope
