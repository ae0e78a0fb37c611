/*
 * Turns a name read from a volume into one path component the host accepts, and gives out names in
 * a directory without clashes. HostName replaces forbidden bytes and Windows' trailing dots or
 * blanks with "_", and puts "_" before reserved device names. It then cuts an overlong name to the
 * host's limit while keeping a short extension. HostLength and FittingBytes count in the host's
 * units (bytes, or UTF-16 units) and cut only at a UTF-8 character's start. NameSet::Take compares
 * names case-folded and adds " (n)" to a name already given out, reusing the same counting.
 */
#include "console/host_names.h"

#include <algorithm>
#include <cctype>

#include "platform/platform.h"

namespace fatscope {

namespace {

bool IsReservedDevice(std::string_view name) {
  // Only the part before the first dot is checked, with trailing blanks dropped, so "con .txt"
  // counts as CON.
  const std::string_view base = name.substr(0, name.find('.'));
  std::string upper;
  for (const char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(std::begin(kDevices), std::end(kDevices), upper) != std::end(kDevices)) return true;
  // Exactly one digit after COM or LPT: "LPT1" matches, "COM10" (five bytes) does not.
  return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
         upper[3] >= '0' && upper[3] <= '9';
}

// Where an extension begins (its dot), or npos for none worth keeping.
size_t ExtensionAt(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A leading dot starts no extension, and a dot more than 16 bytes from the end is not kept:
  // "a.txt" gives 1.
  return dot == std::string::npos || dot == 0 || name.size() - dot > 16 ? std::string::npos : dot;
}

// A name's length as the host counts it: bytes of UTF-8 on POSIX, UTF-16
// units on Windows.
size_t HostLength(std::string_view s, bool windowsRules) {
  if (!windowsRules) return s.size();
  size_t units = 0;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) add nothing; a lead byte of 0xF0 or more begins a four-byte
    // character, which takes two UTF-16 units.
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Bytes of the longest start of `s` that ends at a character's start and
// is at most `room` long as the host counts it.
size_t FittingBytes(std::string_view s, size_t room, bool windowsRules) {
  size_t used = 0, at = 0;
  while (at < s.size()) {
    size_t bytes = 1;
    // The character's continuation bytes go with it, so a cut never splits one.
    while (at + bytes < s.size() && (static_cast<unsigned char>(s[at + bytes]) & 0xC0) == 0x80)
      ++bytes;
    const size_t units = windowsRules ? (static_cast<unsigned char>(s[at]) >= 0xF0 ? 2 : 1) : bytes;
    if (used + units > room) break;
    used += units;
    at += bytes;
  }
  return at;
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
    // Trailing dots and blanks are replaced, not removed, so the name keeps its length and cannot
    // become empty.
    for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i)
      out[i - 1] = '_';
    if (IsReservedDevice(out)) out.insert(0, 1, '_');
  }
  if (HostLength(out, windowsRules) > longest) {
    const size_t dot = ExtensionAt(out);
    const std::string ext = dot == std::string::npos ? std::string() : out.substr(dot);
    const std::string_view stem = std::string_view(out).substr(0, out.size() - ext.size());
    // An extension longer than `longest` leaves a room of 0, so the stem is dropped entirely.
    const size_t room = longest - std::min(longest, HostLength(ext, windowsRules));
    out = std::string(stem.substr(0, FittingBytes(stem, room, windowsRules))) + ext;
  }
  return out;
}

std::string NameSet::Take(const std::string& name, size_t longest, bool windowsRules) {
  const size_t dot = ExtensionAt(name);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  const std::string stem = name.substr(0, name.size() - ext.size());
  std::string candidate = name;
  // insert fails when the folded name is already taken; each try builds on the original stem, not
  // the last candidate.
  for (unsigned n = 2; !taken_.insert(platform::FoldedHostName(candidate)).second; ++n) {
    // The number fits in: the stem cut, at a character's start, for it.
    const std::string suffix = " (" + std::to_string(n) + ")";
    // The suffix is ASCII, so its byte size equals its length in either count.
    const size_t room = longest - std::min(longest, suffix.size() + HostLength(ext, windowsRules));
    candidate = stem.substr(0, FittingBytes(stem, room, windowsRules)) + suffix + ext;
  }
  return candidate;
}

}  // namespace fatscope
