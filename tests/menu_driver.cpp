// Runs the tool's driver with a device menu made of the paths given here,
// so the menu route can be tested with image files in place of devices:
//   menu_driver [--volume PATH | --disk PATH]... -- [tool arguments...]
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "console/umain.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/locale.h"

int main(int argc, char** argv) {
  std::vector<fatscope::platform::DeviceCandidate> devices;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (i + 1 < argc && std::strcmp(argv[i], "--volume") == 0) {
      devices.push_back({argv[++i], 0});
    } else if (i + 1 < argc && std::strcmp(argv[i], "--disk") == 0) {
      devices.push_back({argv[++i], 1});
    } else {
      const char usage[] = "usage: menu_driver [--volume PATH | --disk PATH]... -- [args...]\n";
      fatscope::platform::WriteStderr(usage, sizeof usage - 1);
      return 2;
    }
  }
  // The tool's own arguments, as the program entry would pass them.
  std::vector<char*> toolArgv{argv[0]};
  for (; i < argc; ++i) toolArgv.push_back(argv[i]);
  try {
    fatscope::Con();
    fatscope::LocaleSeparators();
    const int status = fatscope::Main(fatscope::platform::CommandLineArguments(
                                          static_cast<int>(toolArgv.size()), toolArgv.data()),
                                      [&devices] { return devices; });
    fatscope::Con().Flush();
    return status;
  } catch (const std::exception& e) {
    const std::string notice = std::string("menu_driver: unhandled failure: ") + e.what() + "\n";
    fatscope::platform::WriteStderr(notice.data(), notice.size());
    return 1;
  }
}
