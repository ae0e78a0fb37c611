// Program entry: console and locale set-up, the run, and the exit status.
#include <exception>
#include <string>

#include "console/umain.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/locale.h"

// Con() and LocaleSeparators() are called inside the try, so a failure while setting them up also
// ends in the handlers below. The flush comes before the return, so buffered output still reaches
// the console.
int main(int argc, char** argv) {
  try {
    fatscope::Con();
    fatscope::LocaleSeparators();
    const int status = fatscope::Main(fatscope::platform::CommandLineArguments(argc, argv),
                                      fatscope::platform::DeviceCandidates);
    fatscope::Con().Flush();
    return status;
  } catch (const fatscope::EOutputClosed&) {
    // When output is closed, no message can be written. The platform decides how the run ends with
    // the console-failure status.
    return fatscope::platform::EndForClosedOutput(fatscope::kExitConsoleFailed);
  } catch (const std::exception& e) {
    fatscope::ErrorNotice(std::string("unhandled failure: ") + e.what());
    return fatscope::kExitConsoleFailed;
  } catch (...) {
    fatscope::ErrorNotice("unhandled failure");
    return fatscope::kExitConsoleFailed;
  }
}
