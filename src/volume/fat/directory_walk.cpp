/*
 * Keeps a stack of open directory levels whose windows of directory bytes lie one after another in
 * one growing pool, the top level's window ending at poolTop_. Enter, EnterRootRegion and
 * EnterDeleted push a level, NextWindow slides the top window on to the next run of its chain,
 * carrying the start of a cut entry forward, and Pop releases it. Once the pool holds more than
 * kKeptWindowBytes, entering drops the parent's window, keeping only its carry bytes in carries_,
 * and Resume reads it back before that level is listed again. Reads count in read_ against a
 * budget fixed at construction.
 */
#include "volume/fat/directory_walk.h"

#include <algorithm>
#include <cstring>

#include "rtl/exceptions.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/chain_cursor.h"

namespace fatscope {

DirectoryWalkBase::DirectoryWalkBase(const TVolumeInfo& vi)
    : vi_(vi),
      held_(vi),
      sourceSize_(vi.Stream->Size()),
      budget_(ReadBudget(vi, sourceSize_)),
      runClusters_(vi.BytesPerCluster ? std::max<uint32_t>(1, kRunBytes / vi.BytesPerCluster) : 1) {
  place_.Volume = &vi_;
  // Every window starts at or below kKeptWindowBytes (a parent's window is
  // dropped before a child's starts past it), so the pool never needs more
  // than this; it grows to what the tree asks for.
  const size_t largestRun = static_cast<size_t>(runClusters_) * vi.BytesPerCluster;
  poolLimit_ = kKeptWindowBytes + layout::dir::kEntrySize + largestRun;
}

uint8_t* DirectoryWalkBase::PoolAt(size_t offset, size_t bytes) {
  const size_t end = offset + bytes;
  if (end > poolCapacity_) {
    // Grows by doubling, at least kFirstPool and capped at poolLimit_: a 64 KiB pool asked to
    // reach 70 KiB becomes 128 KiB. Growth moves the pool, so a pointer into it must be taken
    // after this call.
    const size_t capacity = std::min(poolLimit_, std::max({end, 2 * poolCapacity_, kFirstPool}));
    Block grown = AllocBlock(capacity);
    if (poolTop_) std::memcpy(grown.get(), pool_.get(), poolTop_);  // the windows held
    pool_ = std::move(grown);
    poolCapacity_ = capacity;
  }
  return pool_.get() + offset;
}

void DirectoryWalkBase::Enter(uint32_t cluster) {
  // A parent's window is dropped only after the kept windows pass kKeptWindowBytes.
  if (!levels_.empty() && poolTop_ > kKeptWindowBytes) Drop(levels_.back());
  ChainExtent chain = HoldChain(vi_, cluster, held_, sourceSize_);
  if (vi_.BytesPerCluster == 0) chain.Length = 0;  // no bytes to list
  if (sourceSize_ < 0) ReadChainAhead(chain);
  Level l{};
  l.RunFirst = chain.First;
  l.Last = chain.Last;
  // RunCount stays 0, so the first NextWindow starts at RunFirst instead of following a link.
  l.Empty = chain.Length == 0;
  levels_.push_back(l);
}

void DirectoryWalkBase::EnterRootRegion() {
  const uint32_t bytes = vi_.BytesPerSector ? RootRegionBytes(vi_) : 0;
  if (sourceSize_ >= 0 && bytes && !SourceHolds(sourceSize_, RootRegionPosition(vi_), bytes))
    throw EReadError();
  rootRegion_ = true;
  held_.Hold(0);
  Level l{};
  // RunCount stays 0 until NextWindow reads the region, which marks it read.
  l.Empty = bytes == 0;
  levels_.push_back(l);
}

void DirectoryWalkBase::ReadWindow(const Level& l, uint8_t* out) {
  if (IsRegion(l)) {
    vi_.Stream->Seek(RootRegionPosition(vi_));
    vi_.Stream->ReadBuffer(out, l.RunCount);
  } else {
    ReadRun(vi_, {l.RunFirst, l.RunCount}, out);
  }
}

void DirectoryWalkBase::Resume() {
  Level& l = levels_.back();
  if (!l.Dropped) return;
  // The restored window goes back on top: the carry bytes come off the end of carries_, since the
  // level on top was dropped last, and the run is read again after them; Next is kept, so the
  // listing resumes where it stopped.
  uint8_t* window = PoolAt(poolTop_, WindowSize(l));
  if (l.CarrySize) {
    std::copy(carries_.end() - l.CarrySize, carries_.end(), window);
    carries_.resize(carries_.size() - l.CarrySize);
  }
  ReadWindow(l, window + l.CarrySize);
  poolTop_ += WindowSize(l);
  l.Dropped = 0;
  place_.RunFirst = l.RunFirst;
  place_.Carry = l.CarrySize;
  place_.RootRegion = IsRegion(l);
}

bool DirectoryWalkBase::NextWindow() {
  Level& l = levels_.back();
  if (IsRegion(l)) {
    // A nonzero RunCount means the region's single window was already read, so a second call ends
    // the level.
    if (l.Empty || l.RunCount || read_ >= budget_) return false;
    l.RunCount = RootRegionBytes(vi_);
    ReadWindow(l, PoolAt(poolTop_, l.RunCount));
    poolTop_ += l.RunCount;
    if (sourceSize_ >= 0) read_ += l.RunCount;
    place_.RootRegion = true;
    return true;
  }
  // The chain ends when the run in the window closes with its last cluster.
  const bool ended = l.Empty || (l.RunCount && l.RunFirst + l.RunCount - 1 == l.Last);
  if (ended || read_ >= budget_) return false;
  const size_t size = WindowSize(l);
  const size_t base = poolTop_ - size;
  // The bytes after the last whole entry: with 32-byte entries, a 16-byte carry and a 4096-byte
  // run, the loop stops at Next 4096 and 16 bytes carry on.
  const size_t carry = size - l.Next;
  // After a run, the chain goes on from the FAT link of its last cluster; before the first run it
  // starts at RunFirst.
  const uint32_t next =
      l.RunCount ? SeedRule::Link(vi_.FAT, l.RunFirst + l.RunCount - 1) : l.RunFirst;
  place_.CarryCluster = l.RunFirst + l.RunCount - 1;
  ChainCursor chain(next, l.Last, false);
  const ClusterRun run = chain.NextRun(vi_, runClusters_);
  uint8_t* window = PoolAt(base, carry + static_cast<size_t>(run.Count) * vi_.BytesPerCluster);
  // Moves the cut entry's start to the window's base, ahead of the new run; the ranges may
  // overlap, hence memmove.
  std::memmove(window, window + l.Next, carry);
  l.RunFirst = run.First;
  l.RunCount = run.Count;
  // The carry is shorter than an entry, so it fits the 5-bit field.
  l.CarrySize = static_cast<uint32_t>(carry) & 31u;
  l.Next = 0;
  ReadRun(vi_, run, window + carry);
  poolTop_ = poolTop_ - size + WindowSize(l);
  if (sourceSize_ >= 0) read_ += static_cast<uint64_t>(run.Count) * vi_.BytesPerCluster;
  place_.RunFirst = run.First;
  place_.Carry = l.CarrySize;
  place_.RootRegion = false;
  return true;
}

void DirectoryWalkBase::Pop() {
  poolTop_ -= WindowSize(levels_.back());
  levels_.pop_back();
  // Leaving the outermost deleted level ends the deleted tree.
  if (levels_.size() < deletedDepth_) deletedDepth_ = SIZE_MAX;
  if (!levels_.empty()) {
    place_.RunFirst = levels_.back().RunFirst;
    place_.Carry = levels_.back().CarrySize;
    place_.RootRegion = IsRegion(levels_.back());
  }
}

void DirectoryWalkBase::Drop(Level& l) {
  const size_t size = WindowSize(l);
  const uint8_t* window = pool_.get() + poolTop_ - size;
  // Only the carry bytes are saved; the run itself is read again on Resume. An empty window is not
  // marked dropped, since there is nothing to restore.
  carries_.insert(carries_.end(), window, window + l.CarrySize);
  poolTop_ -= size;
  l.Dropped = size > 0;
}

bool DirectoryWalkBase::ReadDeletedDirectory(uint32_t cluster) {
  using namespace layout::dir;
  const uint32_t bytes = vi_.BytesPerCluster;
  if (cluster < layout::fat::kFirstDataCluster || cluster >= vi_.FAT.Entries() ||
      held_.Has(cluster) || !FatTable::IsFree(vi_.FAT.Raw(cluster)) || bytes < kEntrySize ||
      BudgetSpent())
    return false;
  if (sourceSize_ >= 0 &&
      ClusterPosition(vi_, cluster) + bytes > static_cast<uint64_t>(sourceSize_))
    return false;
  // Held before the check, so each such cluster is read at most once, whether it is accepted or
  // not.
  held_.Hold(cluster);
  if (!deleted_) deleted_ = AllocBlock(bytes);
  ReadRun(vi_, {cluster, 1}, deleted_.get());
  read_ += bytes;
  const uint8_t* dot = deleted_.get();
  static constexpr uint8_t kDotName[kNameSize] = {'.', ' ', ' ', ' ', ' ', ' ',
                                                  ' ', ' ', ' ', ' ', ' '};
  const uint32_t named = vi_.FAT.FirstCluster(dot);
  // Accepted only if the cluster opens with a "." directory entry whose first cluster is this one.
  return std::memcmp(dot + kName, kDotName, kNameSize) == 0 && (dot[kAttributes] & kDirectory) &&
         named == cluster;
}

void DirectoryWalkBase::EnterDeleted(uint32_t cluster) {
  if (!levels_.empty() && poolTop_ > kKeptWindowBytes) Drop(levels_.back());
  Level l{};
  l.RunFirst = cluster;
  // RunCount 1 and Last equal to the cluster, so NextWindow finds the chain ended after this one
  // cluster.
  l.RunCount = 1;
  l.Last = cluster;
  levels_.push_back(l);
  // Only the outermost deleted directory sets the depth; nested ones keep it.
  if (deletedDepth_ == SIZE_MAX) deletedDepth_ = levels_.size();
  // Copies the cluster already read by ReadDeletedDirectory instead of reading it again.
  std::memcpy(PoolAt(poolTop_, vi_.BytesPerCluster), deleted_.get(), vi_.BytesPerCluster);
  poolTop_ += vi_.BytesPerCluster;
  place_.RunFirst = cluster;
  place_.Carry = 0;
  place_.RootRegion = false;
}

// Without the source's size the walk can't tell which clusters lie past
// its end, so every cluster is read once before the listing.
void DirectoryWalkBase::ReadChainAhead(const ChainExtent& extent) {
  ChainCursor chain(extent);
  Block scratch;
  size_t capacity = 0;
  while (!chain.AtEnd()) {
    const ClusterRun run = chain.NextRun(vi_, runClusters_);
    const size_t bytes = static_cast<size_t>(run.Count) * vi_.BytesPerCluster;
    // The scratch buffer is replaced only when a run needs more than it holds.
    if (bytes > capacity) {
      scratch = AllocBlock(bytes);
      capacity = bytes;
    }
    ReadRun(vi_, run, scratch.get());
    read_ += bytes;
  }
}

// Directory bytes the walk reads before it stops reading and entering
// directories. No cluster number is read twice, but on a damaged volume
// two numbers can name the same bytes (sector numbers wrap modulo 2^32);
// this keeps the walk within the source's size (plus one run).
uint64_t DirectoryWalkBase::ReadBudget(const TVolumeInfo& vi, int64_t sourceSize) {
  if (sourceSize >= 0) return static_cast<uint64_t>(sourceSize);
  const uint64_t clusterBytes = vi.BytesPerCluster;
  // Without a source size the budget is the volume's cluster bytes, saturating at UINT64_MAX where
  // the product would overflow.
  if (clusterBytes && vi.ClusterCount > UINT64_MAX / clusterBytes) return UINT64_MAX;
  return vi.ClusterCount * clusterBytes;
}

}  // namespace fatscope
