// The walk of a volume's tree on its own, as the listing walks it but with
// nothing printed per entry, for the memory bounds of deep trees: a tree
// of hundreds of thousands of levels lists terabytes of paths, while its
// walk takes seconds. Prints the entries and directories walked and the
// process's peak memory before the walk and after it, in bytes:
//   walk_probe IMAGE  ->  "entries E directories D peak-before B peak-after A"
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "rtl/exceptions.h"
#include "rtl/file_source.h"
#include "volume/fat/directory_walk.h"
#include "volume/model/volume_steps.h"

namespace {

// The listing's filter, counting what it would print.
struct Counter {
  static constexpr bool kEntersDeleted = false;
  static constexpr bool kWantsSlots = false;
  bool Shows(const fatscope::DirEntry& e) const {
    return !(e.IsDeleted() || e.IsKanjiE5() || e.IsDot());
  }
  void Visit(const fatscope::DirEntry&, fatscope::VisitKind kind) {
    ++entries;
    directories += kind == fatscope::VisitKind::Enter;
  }
  void Leave() {}
  uint64_t entries = 0, directories = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk_probe IMAGE\n");
    return 2;
  }
  try {
    fatscope::FileSource source(argv[1]);
    fatscope::InspectionSink sink;
    fatscope::InspectionProgress progress;
    Counter counter;
    uint64_t before = 0;
    fatscope::InspectVolume(source, false, {}, sink, progress,
                            [&](const fatscope::TVolumeInfo& vi, const fatscope::VolumeFound&) {
                              before = fatscope::platform::PeakMemoryBytes();
                              fatscope::WalkDirectory(vi, fatscope::RootDirectory(vi), counter);
                            });
    std::printf("entries %llu directories %llu peak-before %llu peak-after %llu\n",
                static_cast<unsigned long long>(counter.entries),
                static_cast<unsigned long long>(counter.directories),
                static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(fatscope::platform::PeakMemoryBytes()));
    return 0;
  } catch (const fatscope::Exception& e) {
    std::fprintf(stderr, "walk_probe: %s\n", e.Message().c_str());
    return 1;
  }
}
