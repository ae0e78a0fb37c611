// Names read from a volume made into names the host takes: a name never
// becomes a host path unchecked.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/conventions.h"

namespace fatscope {

// One path component for the host from a volume's name (UTF-8):
//  - on every host: bytes 0x00-0x1F and 0x7F, "/" and "\" become "_"; an
//    empty name becomes "_", and "." and ".." become "_" and "__";
//  - with Windows' rules, also each of < > : " | ? * becomes "_", each
//    trailing dot or blank becomes "_", and a reserved device name (CON,
//    PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, CONIN$, CONOUT$, in any case,
//    alone or before a dot) gets a "_" in front;
//  - a name longer than the host takes (`longest`: bytes on POSIX, UTF-16
//    units with Windows' rules) is cut at a character's start, keeping a
//    short extension.
std::string HostName(std::string_view name, bool windowsRules = platform::kWindowsNames,
                     size_t longest = platform::kLongestHostName);

// The names given out in one host directory, compared as the host's file
// system compares them (platform::FoldedHostName: case ignored). A name
// taken already gets " (2)", " (3)", ... before its extension, its stem
// cut so that the name stays within `longest`, as HostName counts it.
class NameSet {
 public:
  std::string Take(const std::string& name, size_t longest = platform::kLongestHostName,
                   bool windowsRules = platform::kWindowsNames);

 private:
  std::unordered_set<std::string> taken_;
};

}  // namespace fatscope
