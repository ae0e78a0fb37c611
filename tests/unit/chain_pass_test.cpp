/*
 * Builds a small FAT32 volume in memory with a fragmented file, a cross-linked file, a
 * self-looping file in a subdirectory and an unreferenced chain. It then runs ChainPass over the
 * tree with a recorder and checks the exact order of every callback. The expected list fixes the
 * walk order, how runs merge and the numeric stop codes, so a change to any of these shows up
 * here.
 */
#include "volume/questions/chain_pass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtl/streams.h"
#include "volume/layout.h"

namespace fatscope {
namespace {

using namespace layout::dir;

// Builds one 32-byte directory entry. Only the low 16 bits of the start cluster are written, so
// the clusters used here must stay below 65536. The size is written little-endian.
std::vector<uint8_t> Entry(const char* name11, uint8_t attributes, uint32_t cluster,
                           uint32_t size = 0) {
  std::vector<uint8_t> e(kEntrySize, 0);
  std::memcpy(e.data(), name11, kNameSize);
  e[kAttributes] = attributes;
  e[kClusterLow] = static_cast<uint8_t>(cluster);
  e[kClusterLow + 1] = static_cast<uint8_t>(cluster >> 8);
  for (int i = 0; i < 4; ++i) e[kFileSize + i] = static_cast<uint8_t>(size >> 8 * i);
  return e;
}

// Every callback as a line: owner paths come from the pass's path table.
struct Recorder {
  static constexpr bool kWantsRuns = true;
  PathTable* paths = nullptr;
  std::vector<std::string> seen;
  // A lost chain has no path, so it is named by its head cluster.
  std::string Who(const ChainOwner& o) {
    if (o.Kind() == OwnerKind::Lost) return "lost@" + std::to_string(o.Head());
    return paths->PathOf(o.Node());
  }
  void Entry(const DirEntry&, VisitKind, const EntryPlace&, const ChainOwner&) {}
  void Run(const ChainOwner& o, ClusterRun r) {
    seen.push_back("run " + Who(o) + " " + std::to_string(r.First) + "+" + std::to_string(r.Count));
  }
  void ChainDone(const ChainOwner& o, const ChainEnd& end) {
    // Chains that end with NoCluster are left out of the record.
    if (end.Stop == ChainStop::NoCluster) return;
    seen.push_back("done " + Who(o) + " stop" + std::to_string(static_cast<int>(end.Stop)) +
                   " held" + std::to_string(end.Held) + " rest" + std::to_string(end.Rest) +
                   " runs" + std::to_string(end.Runs));
  }
  bool CrossLink(uint32_t c, const ChainOwner& o) {
    seen.push_back("cross " + std::to_string(c) + " " + Who(o));
    return true;
  }
  void FirstOwner(uint32_t c, const ChainOwner& o) {
    seen.push_back("first " + std::to_string(c) + " " + Who(o));
  }
  void Leave(const EntryPlace&, const ChainOwner&) {}
  void LostChain(uint32_t head, uint64_t n) {
    seen.push_back("lostchain " + std::to_string(head) + " " + std::to_string(n));
  }
};

// 64-byte clusters 2..15 from byte 0. Root (2) holds FRAG (5 6 9), CROSS
// (10 -> 6, joining FRAG) and SUB (3) with LOOP (11 -> 11); 12 -> 13 is lost.
TEST(ChainPass, HandsRunsInChainOrderWithOwnersCrossLinksAndLostChains) {
  constexpr uint32_t kClusters = 16;
  // Cluster c starts at byte (c - 2) * 64, which matches FirstDataSector 0 and a single 64-byte
  // sector per cluster.
  std::vector<uint8_t> image((kClusters - 2) * 64, 0);
  const auto put = [&image](uint32_t cluster, size_t offset, const std::vector<uint8_t>& e) {
    std::memcpy(image.data() + (cluster - 2) * 64 + offset, e.data(), e.size());
  };
  put(2, 0, Entry("FRAG    BIN", 0x20, 5, 192));
  put(2, 32, Entry("CROSS   BIN", 0x20, 10, 64));
  put(4, 0, Entry("SUB        ", kDirectory, 3));
  put(3, 0, Entry("LOOP    BIN", 0x20, 11, 64));
  // Sixteen 4-byte entries. Entries that are never linked, 7, 8, 14 and 15, stay zero and count as
  // free.
  uint8_t fat[kClusters * 4] = {};
  const auto link = [&fat](uint32_t c, uint32_t next) {
    for (int i = 0; i < 4; ++i) fat[c * 4 + i] = static_cast<uint8_t>(next >> 8 * i);
  };
  const uint32_t end = 0x0FFFFFFF;
  // The root spans clusters 2 and 4. SUB's entry sits in cluster 4, so it is found only by
  // following the root's chain.
  link(2, 4);
  link(4, end);
  link(3, end);
  link(5, 6);
  link(6, 9);
  link(9, end);
  link(10, 6);
  // A cluster that points to itself forms a one-cluster loop.
  link(11, 11);
  // No entry starts at 12, so the chain 12 -> 13 is lost.
  link(12, 13);
  link(13, end);
  MemorySource source(image.data(), image.size());
  SourceStream stream(source);
  TVolumeInfo vi;
  vi.Stream = &stream;
  vi.Kind = FatKind::Fat32;
  vi.RootCluster = 2;
  vi.BytesPerSector = 64;
  vi.SectorsPerCluster = 1;
  vi.BytesPerCluster = 64;
  // ClusterCount includes FAT entries 0 and 1; DataClusters leaves those two out.
  vi.ClusterCount = kClusters;
  vi.DataClusters = kClusters - 2;
  vi.FirstDataSector = 0;
  vi.FAT = FatTable(fat, kClusters);
  PathTable paths;
  Recorder r;
  r.paths = &paths;
  ChainPass<Recorder> pass(vi, r, paths);
  pass.Tree();
  // Used: 2 3 4 5 6 9 10 11 12 13.
  EXPECT_EQ(pass.Lost(10), 2u);
  // Adjacent clusters merge into one run (FRAG's 5 and 6 give 5+2); the root's 2 and 4 are not
  // adjacent, so they stay two runs. CROSS holds only 10, and its 6 and 9 count as rest because
  // FRAG claimed them first. It stops with code 6, while LOOP stops with 5 and the chains ending
  // at the end marker with 1. The naming of first owners and the lost chains are reported after
  // the whole tree.
  EXPECT_EQ(r.seen,
            (std::vector<std::string>{
                "run / 2+1", "run / 4+1", "done / stop1 held2 rest0 runs2", "run /FRAG.BIN 5+2",
                "run /FRAG.BIN 9+1", "done /FRAG.BIN stop1 held3 rest0 runs2",
                // CROSS holds 10, then runs on through FRAG's 6 and 9.
                "run /CROSS.BIN 10+1", "cross 6 /CROSS.BIN", "run /CROSS.BIN 6+1",
                "run /CROSS.BIN 9+1", "done /CROSS.BIN stop6 held1 rest2 runs3", "run /SUB 3+1",
                "done /SUB stop1 held1 rest0 runs1", "run /SUB/LOOP.BIN 11+1",
                "done /SUB/LOOP.BIN stop5 held1 rest0 runs1",
                // The naming walk: the chain that held 6 first.
                "first 6 /FRAG.BIN", "run lost@12 12+2", "lostchain 12 2"}));
}

}  // namespace
}  // namespace fatscope
