// Program entry: console and locale set-up, the run, and the exit code.
#include <exception>
#include <string>

#include "console/umain.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/locale.h"

int main(int argc, char** argv) {
  try {
    fatscope::Con();
    fatscope::LocaleSeparators();
    fatscope::Main(fatscope::platform::CommandLineArguments(argc, argv),
                   fatscope::platform::DeviceCandidates);
    fatscope::Con().Flush();
    return 0;
  } catch (const std::exception& e) {
    const std::string notice = std::string("fatscope: unhandled failure: ") + e.what() + "\n";
    fatscope::platform::WriteStderr(notice.data(), notice.size());
    return 1;
  } catch (...) {
    static constexpr char kNotice[] = "fatscope: unhandled failure\n";
    fatscope::platform::WriteStderr(kNotice, sizeof kNotice - 1);
    return 1;
  }
}
