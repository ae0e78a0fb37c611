// Fuzz target: the whole inspection, as the tool runs it, on bytes held in
// memory. Every input is inspected four times: as a volume, as a whole
// disk (master boot record first), as a whole disk with the partition
// that the input's first byte numbers (boot code on a disk, shown only in
// the dump), and as a volume under --check, so one corpus serves every path.
//
// A fatscope::Exception is an ordinary result (the tool prints it as the
// error report); anything else that leaves the inspection is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "console/umain.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/streams.h"

namespace {

void InspectOnce(const uint8_t* data, size_t size, bool hasMBR,
                 const fatscope::PartitionChoice& partition = {}, bool check = false) {
  fatscope::MemorySource source(data, size);
  fatscope::InspectionProgress progress;
  try {
    fatscope::Inspect(source, hasMBR, &progress, partition, check);
  } catch (const fatscope::Exception&) {
    // What the tool then looks at for its hints.
    fatscope::MistakeHints(source, hasMBR || partition.Given, progress, partition.Given);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The report goes to standard output; keep it off the fuzzer's terminal.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  fatscope::Con();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InspectOnce(data, size, false);
  InspectOnce(data, size, true);
  if (size > 0) InspectOnce(data, size, true, {true, data[0]});
  InspectOnce(data, size, false, {}, true);
  // Drop what is buffered, so one input's report never mixes with the next.
  fatscope::Con().Flush();
  return 0;
}
