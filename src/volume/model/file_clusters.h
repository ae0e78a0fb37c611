// The clusters that hold a file's bytes, found through the FAT before any
// of them is read, and the reading of those bytes in runs.
//
// A live file follows its chain. A deleted file's chain is gone (its FAT
// entries are 0), so its clusters are taken as The Sleuth Kit takes them:
// from the first cluster on, as many as the size needs, passing over every
// cluster whose FAT entry is not free now. Every mode that asks where a
// deleted file's bytes are asks this class.
#pragma once

#include <cstdint>
#include <memory>

#include "rtl/exceptions.h"
#include "rtl/memory.h"
#include "rtl/streams.h"
#include "volume/fat/cluster_chain.h"
#include "volume/model/chain_cursor.h"
#include "volume/model/free_clusters.h"
#include "volume/model/volume_info.h"

namespace fatscope {

// How a file's clusters were found. A live file's is Live; a deleted
// file's tells how far its bytes can be trusted.
enum class Recovery : uint8_t {
  Live,
  Contiguous,   // every cluster needed was free and none was passed over
  Skipped,      // clusters in use now were passed over: the bytes may be wrong
  Overwritten,  // the first cluster is in use now: nothing is taken
  Empty,        // size 0
  NoClusters,   // no first cluster, but a size above 0
};

// Why a live chain gave fewer bytes than the size.
enum class ChainBreak : uint8_t {
  None,
  Ends,        // an end mark (or a link to no cluster of the table) came early
  BadLink,     // a link to no cluster of the data region (a free entry's 0 among them)
  Loop,        // the chain comes back to a cluster it passed
  PastSource,  // a cluster lies past the end of the source
};

// The break a live chain's end gives a file cut short by it.
ChainBreak LiveBreak(ChainEndKind end);

// What a file is, as its directory entry says.
struct FileEntry {
  uint32_t First = 0;
  uint32_t Size = 0;
  bool Deleted = false;
};

// In-use clusters a deleted file's recovery steps over one at a time
// before it takes the index (built then, when it was not): a file found in
// a small gap costs no pass over the FAT, and none costs more than this
// and one pass.
constexpr uint64_t kDeletedStepsBeforeIndex = uint64_t{1} << 16;

class FileClusters {
 public:
  // `index` (of vi's FAT, outliving this) finds a deleted file's clusters
  // once it is built; a mode that recovers many files keeps one.
  FileClusters(const TVolumeInfo& vi, const FileEntry& file, FreeClustersOnce* index = nullptr);

  Recovery Grade() const { return grade_; }
  ChainBreak Break() const { return break_; }
  // In-use clusters passed over (Skipped).
  uint64_t SkippedClusters() const { return skipped_; }
  uint32_t Size() const { return size_; }
  // Bytes the clusters found hold of the file: at most its size.
  uint64_t Bytes() const { return bytes_; }
  uint64_t Missing() const { return size_ - bytes_; }

  // The next run of clusters in file order (at most `maxClusters`, at
  // least 1); Count 0 once every cluster found was handed out.
  ClusterRun NextRun(uint32_t maxClusters);

 private:
  bool InData(uint32_t cluster) const {
    return cluster >= 2 && cluster - 2 < vi_.DataClusters && cluster < vi_.FAT.Entries();
  }
  bool Free(uint32_t cluster) const { return FatTable::IsFree(vi_.FAT.Raw(cluster)); }
  bool OnSource(uint32_t cluster) const;
  // A deleted file's cluster after `c`: the next free one.
  uint32_t After(uint32_t c) const;
  void FindLive();
  void FindDeleted();
  ClusterRun NextDeletedRun(uint32_t maxClusters);
  // The deleted file's clusters one step at a time; false once more than
  // kDeletedStepsBeforeIndex clusters were stepped over.
  bool StepDeleted(uint64_t need);
  // The same through free_, at the cost of the clusters taken.
  void TakeDeleted(uint64_t need);

  const TVolumeInfo& vi_;
  FreeClustersOnce* index_;
  const FreeClusters* free_ = nullptr;       // once a deleted file needs it
  std::shared_ptr<const FreeClusters> own_;  // built when no index was given
  int64_t sourceSize_;
  uint32_t first_;
  uint32_t size_;
  bool deleted_;
  Recovery grade_ = Recovery::Live;
  ChainBreak break_ = ChainBreak::None;
  uint64_t skipped_ = 0;
  uint64_t bytes_ = 0;
  uint64_t clusters_ = 0;  // found
  uint64_t handed_ = 0;    // handed out by NextRun
  uint32_t next_ = 0;
  // A live file's clusters, as the file system reads its chain.
  ChainRuns<FileSystemRule> live_;
};

// Reads the bytes of `clusters` in order, in runs of at most
// kFileRunBytes (and at least one cluster), and hands each piece to
// `write(data, count)`: exactly Bytes() bytes in all. One buffer of one
// run, whatever the file's size, kept in `buffer` from file to file.
constexpr size_t kFileRunBytes = size_t{1} << 20;

class RunBuffer {
 public:
  uint8_t* Get(uint64_t bytes) {
    if (bytes > size_) {
      block_ = AllocBlock(bytes);
      size_ = bytes;
    }
    return block_.get();
  }

 private:
  Block block_;
  uint64_t size_ = 0;
};

template <class Write>
void ReadFileBytes(const TVolumeInfo& vi, FileClusters& clusters, RunBuffer& buffer,
                   Write&& write) {
  const uint32_t clusterBytes = vi.BytesPerCluster;
  if (clusters.Bytes() == 0 || clusterBytes == 0) return;
  const uint32_t perRun =
      clusterBytes >= kFileRunBytes ? 1u : static_cast<uint32_t>(kFileRunBytes / clusterBytes);
  const uint64_t needed = (clusters.Bytes() + clusterBytes - 1) / clusterBytes;
  uint8_t* const data =
      buffer.Get(static_cast<uint64_t>(needed < perRun ? needed : perRun) * clusterBytes);
  uint64_t left = clusters.Bytes();
  for (ClusterRun run = clusters.NextRun(perRun); run.Count && left;
       run = clusters.NextRun(perRun)) {
    ReadRun(vi, run, data);
    const uint64_t got = static_cast<uint64_t>(run.Count) * clusterBytes;
    const size_t n = static_cast<size_t>(got < left ? got : left);
    write(data, n);
    left -= n;
  }
}

// The pieces a run seen in place is handed out in: each is used twice
// (hashed, then copied by the system), and two pieces of this size (two
// files hashed in step) are still in a core's 512 KiB cache the second
// time.
constexpr size_t kInPlacePieceBytes = size_t{128} << 10;
// Runs below this size are read: letting a run's pages go makes every core
// that runs a thread of the process drop its cached translations, which
// costs more than copying a small run (a million files of 1 to 512 bytes
// took three times the system's time seen in place).
constexpr size_t kInPlaceMinBytes = size_t{256} << 10;

// The bytes of `clusters` in order, with no copy where the source is seen
// in place, handed out one piece at a time as the caller asks (so that it
// can take two files' pieces in step): `whole` views the source's first
// `wholeBytes` bytes (empty: every run is read). Each run's pages come in
// before its first piece is handed out and go at the next call after its
// last, so whatever the file's size only a run's pages are held. A small
// run, and one the view can't bring in, is read into `buffer`; a source
// cut under the view raises EReadError.
class FilePieces {
 public:
  FilePieces(const TVolumeInfo& vi, FileClusters& clusters, RunBuffer& buffer,
             const SourceView& whole, uint64_t wholeBytes);
  ~FilePieces();
  FilePieces(const FilePieces&) = delete;
  FilePieces& operator=(const FilePieces&) = delete;

  // The next piece (valid until the next call); false once the Bytes()
  // bytes were all handed out.
  bool Next(const uint8_t*& data, size_t& n);

 private:
  bool NextRun();
  void LetRunGo();

  const TVolumeInfo& vi_;
  FileClusters& clusters_;
  RunBuffer& buffer_;
  const SourceView& whole_;
  const uint64_t wholeBytes_;
  uint32_t perRun_ = 1;
  uint64_t left_;                // bytes of the file not yet in a run
  const uint8_t* at_ = nullptr;  // the run's next piece
  size_t runLeft_ = 0;           // bytes of the run from at_
  size_t piece_ = 0;             // at most this much a piece
  // The run seen in place (runBytes_ 0: none), let go when done.
  size_t runAt_ = 0, runBytes_ = 0;
};

// As ReadFileBytes, in FilePieces' pieces.
template <class Write>
void ReadFileBytes(const TVolumeInfo& vi, FileClusters& clusters, RunBuffer& buffer,
                   const SourceView& whole, uint64_t wholeBytes, Write&& write) {
  FilePieces pieces(vi, clusters, buffer, whole, wholeBytes);
  const uint8_t* data = nullptr;
  size_t n = 0;
  while (pieces.Next(data, n)) write(data, n);
}

template <class Write>
void ReadFileBytes(const TVolumeInfo& vi, FileClusters& clusters, Write&& write) {
  RunBuffer buffer;
  ReadFileBytes(vi, clusters, buffer, write);
}

}  // namespace fatscope
