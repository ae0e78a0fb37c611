// The texts of --help and --version.
#pragma once

#include <string>

namespace fatscope {

// "fatscope " and the version of the build.
std::string VersionText();

// The short usage text, every line ended.
std::string UsageText();

}  // namespace fatscope
