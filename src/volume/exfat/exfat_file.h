// The bytes of an exFAT file: its valid data length from its clusters (a
// FAT chain, or contiguous under NoFatChain), then zeros to its data
// length, as a driver reads it. A deleted file's clusters are the ones its
// stream names; the bitmap tells which of them are in use again. Graded
// as a FAT file's are (file_clusters.h), found before any byte is read.
#pragma once

#include <cstdint>

#include "rtl/memory.h"
#include "volume/exfat/exfat_volume.h"
#include "volume/model/chain_cursor.h"
#include "volume/model/file_clusters.h"
#include "volume/model/volume_info.h"

namespace fatscope {

struct ExFatFileEntry {
  uint32_t First = 0;
  uint64_t Size = 0;   // the data length
  uint64_t Valid = 0;  // the valid data length
  bool NoFatChain = false;
  bool Deleted = false;
};

class ExFatFile {
 public:
  ExFatFile(const TVolumeInfo& vi, const ExFatFileEntry& file);

  Recovery Grade() const { return grade_; }
  ChainBreak Break() const { return break_; }
  // A deleted file's clusters in use now (Skipped).
  uint64_t SkippedClusters() const { return skipped_; }
  uint64_t Size() const { return file_.Size; }
  // Bytes it gives: the valid bytes its clusters hold, then zeros past
  // the valid length as far as its clusters reach.
  uint64_t Bytes() const { return bytes_; }
  uint64_t Missing() const { return file_.Size - bytes_; }

  // Hands the bytes to `write(data, count)` in pieces of at most
  // kFileRunBytes: Bytes() in all.
  template <class Write>
  void Read(Write&& write) const {
    const uint32_t clusterBytes = vi_.BytesPerCluster;
    const uint32_t perRun =
        clusterBytes >= kFileRunBytes ? 1u : static_cast<uint32_t>(kFileRunBytes / clusterBytes);
    Block buffer;
    uint64_t left = std::min(bytes_, valid_);
    // A run's bytes in pieces of at most kFileRunBytes: a cluster may be
    // larger (exFAT's reach 32 MiB), and one buffer serves every piece.
    const uint64_t pieceBytes = std::min<uint64_t>(uint64_t{perRun} * clusterBytes, kFileRunBytes);
    ChainRuns<FileSystemRule> runs(vi_, file_.First, span_, file_.NoFatChain);
    for (ClusterRun run = runs.NextRun(perRun, true); run.Count && left;
         run = runs.NextRun(perRun, true)) {
      if (!buffer) buffer = AllocBlock(std::min(pieceBytes, left));
      const uint64_t at = ClusterPosition(vi_, run.First);
      const uint64_t runBytes = std::min(uint64_t{run.Count} * clusterBytes, left);
      for (uint64_t done = 0; done < runBytes;) {
        const auto n = static_cast<size_t>(std::min(pieceBytes, runBytes - done));
        vi_.Stream->ReadBufferAt(at + done, buffer.get(), n);
        write(buffer.get(), n);
        done += n;
      }
      left -= runBytes;
    }
    if (bytes_ > valid_) {
      const Block zeros = AllocBlock(kFileRunBytes);
      std::fill(zeros.get(), zeros.get() + kFileRunBytes, uint8_t{0});
      for (uint64_t z = bytes_ - valid_; z;) {
        const auto n = static_cast<size_t>(z < kFileRunBytes ? z : kFileRunBytes);
        write(zeros.get(), n);
        z -= n;
      }
    }
  }

 private:
  const TVolumeInfo& vi_;
  ExFatFileEntry file_;
  uint64_t valid_;
  Recovery grade_ = Recovery::Live;
  ChainBreak break_ = ChainBreak::None;
  uint64_t skipped_ = 0;
  uint64_t bytes_ = 0;
  ChainSpan span_;  // the clusters found
};

}  // namespace fatscope
