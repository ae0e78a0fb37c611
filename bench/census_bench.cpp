// Times the census apart from the read: loads the first FAT of a volume
// image once through the tool's own stream (one positioned read, as the
// tool does), then counts the entries of the buffer in memory several times.
// Prints one line of key=value pairs for bench.py.
//
//   census_bench IMAGE [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/file_source.h"
#include "rtl/memory.h"
#include "rtl/streams.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/questions/fat_census.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int Run(const char* image, int repeats) {
  using namespace fatscope;
  FileSource source(image);
  SourceStream stream(source);
  uint8_t boot[layout::kSectorSize];
  stream.ReadBuffer(boot, sizeof boot);

  TVolumeInfo vi{};
  vi.Stream = &stream;
  vi.BytesPerSector = Load16(boot + layout::boot::kBytesPerSector);
  vi.ReservedSectors = Load16(boot + layout::boot::kReservedSectors);
  vi.SectorsPerFAT = Load32(boot + layout::boot::kSectorsPerFat32);
  vi.ClusterCount = FatEntries(vi.SectorsPerFAT, vi.BytesPerSector);
  Block fat = AllocBlock(FatBytes(vi));

  // The read, from the page cache after the first time: best of the repeats.
  double read = 1e9;
  for (int i = 0; i < std::max(1, repeats / 3); ++i) {
    const auto t0 = Clock::now();
    stream.Seek(FatPosition(vi));
    stream.ReadBuffer(fat.get(), static_cast<size_t>(FatBytes(vi)));
    read = std::min(read, Seconds(t0, Clock::now()));
  }

  std::vector<double> times;
  FatCensus c;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    c = FatTable(fat.get(), vi.ClusterCount).Census();
    times.push_back(Seconds(t0, Clock::now()));
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double bytes = static_cast<double>(FatBytes(vi));
  std::printf(
      "fat_bytes=%.0f entries=%llu read_s=%.6f census_s=%.6f census_gbps=%.3f "
      "read_gbps=%.3f free=%llu used=%llu bad=%llu\n",
      bytes, static_cast<unsigned long long>(vi.ClusterCount), read, median, bytes / median / 1e9,
      bytes / read / 1e9, static_cast<unsigned long long>(c.Free),
      static_cast<unsigned long long>(c.Used), static_cast<unsigned long long>(c.Bad));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: census_bench IMAGE [REPEATS]\n");
    return 2;
  }
  try {
    return Run(argv[1], argc > 2 ? std::atoi(argv[2]) : 15);
  } catch (const fatscope::Exception& e) {
    std::fprintf(stderr, "census_bench: %s\n", e.Message().c_str());
    return 1;
  }
}
