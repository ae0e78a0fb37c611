/*
 * Implements the layer under the streams. ReadAligned breaks an unaligned request into aligned
 * windows; MemorySource serves positioned reads from a caller's buffer; SourceStream turns short
 * reads into EReadError and prefers a mapped view to a copy in Load; MemoryStream grows a
 * realloc'd buffer as it is written.
 */
#include "rtl/streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "rtl/exceptions.h"

namespace fatscope {

int64_t ReadAligned(Source& raw, uint32_t alignment, uint64_t offset, void* buffer, size_t count) {
  // Already aligned requests pass straight through.
  if (alignment <= 1 || (offset % alignment == 0 && count % alignment == 0)) {
    return raw.ReadAt(offset, buffer, count);
  }
  // Bounce through one aligned window at a time, so a large unaligned
  // request never needs a second buffer of its own size.
  constexpr size_t kWindow = 1u << 20;
  // The largest multiple of the alignment up to 1 MiB, and at least one alignment: 4096 gives
  // exactly 1 MiB, 3000 gives 1047000.
  const size_t window = std::max<size_t>(kWindow - kWindow % alignment, alignment);
  Block bounce = AllocBlock(window);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const uint64_t want = offset + done;
    // With alignment 512, offset 700 and count 100: start 512, skip 188, span 288 rounded up to
    // 512.
    const uint64_t start = want - want % alignment;
    const size_t skip = static_cast<size_t>(want - start);
    const size_t rest = count - done;
    size_t span = skip + rest;
    span = std::min(window, span + (alignment - span % alignment) % alignment);
    const int64_t got = raw.ReadAt(start, bounce.get(), span);
    // A failure after some bytes arrived reports those bytes; only a failure at once gives -1.
    if (got < 0) return done ? static_cast<int64_t>(done) : -1;
    // Nothing at or beyond the wanted byte: the source has ended.
    if (static_cast<size_t>(got) <= skip) break;
    const size_t take = std::min(rest, static_cast<size_t>(got) - skip);
    std::memcpy(out + done, bounce.get() + skip, take);
    done += take;
    // A short window means the end was reached.
    if (static_cast<size_t>(got) < span) break;
  }
  return static_cast<int64_t>(done);
}

int64_t MemorySource::ReadAt(uint64_t offset, void* buffer, size_t count) {
  // At or past the end nothing is read, as the Source contract asks.
  if (offset >= size_) return 0;
  const size_t n = std::min<uint64_t>(count, size_ - offset);
  std::memcpy(buffer, data_ + offset, n);
  return static_cast<int64_t>(n);
}

void SourceStream::ReadBuffer(void* buffer, size_t count) {
  ReadBufferAt(position_, buffer, count);
  // Moves on only after a complete read; a throw leaves the position where it was.
  position_ += count;
}

void SourceStream::ReadBufferAt(uint64_t offset, void* buffer, size_t count) {
  // A zero count never touches the source.
  if (count == 0) return;
  const int64_t got = source_->ReadAt(offset, buffer, count);
  if (got < 0 || static_cast<uint64_t>(got) != count) throw EReadError();
}

void MemoryStream::Write(const void* data, size_t count) {
  if (count == 0) return;
  // Guards the end position against overflowing size_t.
  if (count > SIZE_MAX - position_) throw EOutOfMemory();
  const size_t end = position_ + count;
  if (end > capacity_) {
    // Starts at 4096 and doubles; where doubling would overflow, the exact end is taken.
    size_t grown = capacity_ < 4096 ? 4096 : capacity_;
    while (grown < end) grown = grown > SIZE_MAX / 2 ? end : grown * 2;
    void* bigger = std::realloc(data_.get(), grown);
    if (!bigger) throw EOutOfMemory();
    // realloc already freed or moved the old block, so the pointer is dropped without freeing it.
    data_.release();
    data_.reset(static_cast<uint8_t*>(bigger));
    platform::AdviseLargeBlock(data_.get(), grown);
    capacity_ = grown;
  }
  std::memcpy(data_.get() + position_, data, count);
  position_ = end;
  // Size only grows: writing after a Seek back overwrites bytes in place.
  size_ = std::max(size_, end);
}

void MemoryStream::Free::operator()(uint8_t* p) const noexcept { std::free(p); }

size_t MemoryStream::Read(void* buffer, size_t count) {
  if (position_ >= size_) return 0;
  const size_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, data_.get() + position_, n);
  position_ += n;
  return n;
}

SourceBytes SourceStream::Load(uint64_t offset, uint64_t count) {
  // A view is tried only when the count fits size_t and the source holds the whole range.
  if (count <= SIZE_MAX && Holds(offset, count)) {
    SourceView view = source_->View(offset, static_cast<size_t>(count));
    if (view.Data()) return {std::move(view), nullptr};
  }
  // A count above SIZE_MAX throws EOutOfMemory here; otherwise the bytes are read through the
  // position, which is left just after them.
  Block block = AllocLargeBlock(count);
  Seek(offset);
  ReadBuffer(block.get(), static_cast<size_t>(count));
  return {SourceView(), std::move(block)};
}

SourceView SourceStream::ViewOnTouch(uint64_t offset, uint64_t count) {
  // Never falls back to a copy: an empty view tells the caller to read.
  if (count > SIZE_MAX || !Holds(offset, count)) return {};
  return source_->View(offset, static_cast<size_t>(count));
}

}  // namespace fatscope
