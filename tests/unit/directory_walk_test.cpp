#include "volume/fat/directory_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtl/streams.h"
#include "volume/layout.h"

namespace fatscope {
namespace {

using namespace layout::dir;

// A 32-byte entry with an 11-byte name.
std::vector<uint8_t> Entry(const char* name11, uint8_t attributes, uint32_t cluster = 0) {
  std::vector<uint8_t> e(kEntrySize, 0);
  std::memcpy(e.data(), name11, kNameSize);
  e[kAttributes] = attributes;
  e[kClusterLow] = static_cast<uint8_t>(cluster);
  e[kClusterLow + 1] = static_cast<uint8_t>(cluster >> 8);
  return e;
}

// A long-name slot with sequence byte `order` and checksum `sum`.
std::vector<uint8_t> Slot(uint8_t order, uint8_t sum) {
  std::vector<uint8_t> e(kEntrySize, 0);
  e[layout::lfn::kOrder] = order;
  e[kAttributes] = kLongName;
  e[layout::lfn::kChecksum] = sum;
  return e;
}

// What the walk handed on: the kind, the short name, the slots' order bytes.
struct Recorder {
  static constexpr bool kEntersDeleted = false;
  static constexpr bool kWantsSlots = true;
  bool showAll = false;
  bool Shows(const DirEntry& e) const {
    return showAll || !(e.IsDeleted() || e.IsKanjiE5() || e.IsDot());
  }
  void Visit(const DirEntry& e, VisitKind kind) {
    char name[kShortNameBufferBytes];
    std::string line = "?FDEL"[static_cast<int>(kind) + 1] + std::string(":");
    line.append(name, e.PutName(name));
    for (size_t i = 0; i < e.Slots().Count; ++i)
      line += " " + std::to_string(e.Slots().Slots[i].Order());
    line += " @" + std::to_string(e.Location().SourceOffset);
    seen.push_back(line);
  }
  void Leave() { seen.push_back("leave"); }
  std::vector<std::string> seen;
};

// A volume of 64-byte clusters from byte 0 of the source (cluster 2
// first). The root is clusters 2 -> 4: a long-name slot and FILE.TXT, then
// SUB (cluster 3) and a deleted file. SUB holds "." and BACK, which names
// the root again.
std::vector<std::string> Walk(bool showAll) {
  std::vector<uint8_t> image(3 * 64, 0);
  const auto put = [&image](uint32_t cluster, size_t offset, const std::vector<uint8_t>& e) {
    std::memcpy(image.data() + (cluster - 2) * 64 + offset, e.data(), e.size());
  };
  put(2, 0, Slot(0x41, 7));
  put(2, 32, Entry("FILE    TXT", 0x20));
  put(4, 0, Entry("SUB        ", kDirectory, 3));
  put(4, 32, Entry("\xE5OST    TXT", 0x20));
  put(3, 0, Entry(".          ", kDirectory, 3));
  put(3, 32, Entry("BACK       ", kDirectory, 2));
  uint8_t fat[8 * 4] = {};
  const auto link = [&fat](uint32_t c, uint32_t next) {
    for (int i = 0; i < 4; ++i) fat[c * 4 + i] = static_cast<uint8_t>(next >> 8 * i);
  };
  link(2, 4);
  link(3, 0x0FFFFFFF);
  link(4, 0x0FFFFFFF);
  MemorySource source(image.data(), image.size());
  SourceStream stream(source);
  TVolumeInfo vi;
  vi.Stream = &stream;
  vi.BytesPerSector = 64;
  vi.SectorsPerCluster = 1;
  vi.BytesPerCluster = 64;
  vi.ClusterCount = 8;
  vi.FirstDataSector = 0;
  vi.FAT = FatTable(fat, 8);
  Recorder r;
  r.showAll = showAll;
  WalkDirectory(vi, 2, r);
  return r.seen;
}

TEST(WalkDirectory, HandsOnWhatTheConsumerShowsAndEntersOnlyLiveDirectories) {
  // The listing's filter: no "." and no deleted entry; BACK's clusters were
  // listed already, so it is a loop.
  EXPECT_EQ(Walk(false),
            (std::vector<std::string>{"F:FILE.TXT 65 @32", "E:SUB @128", "L:BACK @96", "leave"}));
  // Everything shown: "." and the deleted file are handed on, never entered.
  EXPECT_EQ(Walk(true), (std::vector<std::string>{"F:FILE.TXT 65 @32", "E:SUB @128", "D:. @64",
                                                  "L:BACK @96", "leave", "F:\xE5OST.TXT @160"}));
}

}  // namespace
}  // namespace fatscope
