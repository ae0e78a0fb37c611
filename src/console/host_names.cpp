#include "console/host_names.h"

#include <algorithm>
#include <cctype>

namespace fatscope {

namespace {

bool IsReservedDevice(std::string_view name) {
  const std::string_view base = name.substr(0, name.find('.'));
  std::string upper;
  for (const char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(std::begin(kDevices), std::end(kDevices), upper) != std::end(kDevices)) return true;
  return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
         upper[3] >= '0' && upper[3] <= '9';
}

// Where an extension begins (its dot), or npos for none worth keeping.
size_t ExtensionAt(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 || name.size() - dot > 16 ? std::string::npos : dot;
}

}  // namespace

std::string HostName(std::string_view name, bool windowsRules, size_t longest) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    const bool forbidden =
        b < 0x20 || b == 0x7F || ch == '/' || ch == '\\' ||
        (windowsRules && std::string_view("<>:\"|?*").find(ch) != std::string_view::npos);
    out += forbidden ? '_' : ch;
  }
  if (out.empty() || out == ".") return "_";
  if (out == "..") return "__";
  if (windowsRules) {
    for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i)
      out[i - 1] = '_';
    if (IsReservedDevice(out)) out.insert(0, 1, '_');
  }
  if (out.size() > longest) {
    const size_t dot = ExtensionAt(out);
    const std::string ext = dot == std::string::npos ? std::string() : out.substr(dot);
    size_t cut = longest - ext.size();
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + ext;
  }
  return out;
}

std::string NameSet::Take(const std::string& name) {
  const auto folded = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string candidate = name;
  const size_t dot = ExtensionAt(name);
  for (unsigned n = 2; !taken_.insert(folded(candidate)).second; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    candidate =
        dot == std::string::npos ? name + suffix : name.substr(0, dot) + suffix + name.substr(dot);
  }
  return candidate;
}

}  // namespace fatscope
