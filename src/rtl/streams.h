// Byte sources and the streams built on them.
//
// A Source answers positioned reads; the tool reads files and devices
// through FileSource (file_source.h) and the fuzz target feeds bytes
// through MemorySource, so both run the same inspection code. SourceStream
// adds the current position and the exact-read rule ("Stream read error"
// on a short read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "rtl/memory.h"

namespace fatscope {

// Bytes of a source seen in place (a file mapped into memory), kept valid
// by whatever the source hands with them.
class SourceView {
 public:
  class Keeper {
   public:
    virtual ~Keeper() = default;
    // False once the source lost bytes under the view (a file cut short).
    virtual bool Intact() const { return true; }
    // As SourceView's Touch and Release.
    virtual bool Touch(size_t /*at*/, size_t /*count*/) const { return true; }
    virtual void Release(size_t /*at*/, size_t /*count*/) const {}
  };
  SourceView() = default;
  SourceView(const uint8_t* data, std::unique_ptr<Keeper> keeper)
      : data_(data), keeper_(std::move(keeper)) {}
  const uint8_t* Data() const { return data_; }
  bool Intact() const { return !keeper_ || keeper_->Intact(); }
  // Of a view whose pages come in as they are touched (Source::View):
  // brings in the pages of the `count` bytes at `at` (from Data()) before
  // they are used, false when the source no longer holds them all (then
  // read them); lets them go once used, so that a view of a whole volume
  // holds no more than a run's pages.
  bool Touch(size_t at, size_t count) const { return !keeper_ || keeper_->Touch(at, count); }
  void Release(size_t at, size_t count) const {
    if (keeper_) keeper_->Release(at, count);
  }

 private:
  const uint8_t* data_ = nullptr;
  std::unique_ptr<Keeper> keeper_;
};

class Source {
 public:
  virtual ~Source() = default;
  // Up to `count` bytes at `offset`: the number read, 0 past the end, -1 on
  // failure.
  virtual int64_t ReadAt(uint64_t offset, void* buffer, size_t count) = 0;
  // Size in bytes, or -1 when unknown.
  virtual int64_t Size() = 0;
  // The logical sector size of a disk device, or 0 when not known.
  virtual uint32_t LogicalSectorSize() { return 0; }
  // The `count` bytes at `offset` in place, when the source can show them
  // so and holds them all; otherwise an empty view (then read them). Its
  // pages come in only as they are touched, or run by run through
  // SourceView::Touch.
  virtual SourceView View(uint64_t /*offset*/, size_t /*count*/) { return {}; }
};

// Bytes loaded from a source: seen in place where the source allows it,
// otherwise read into a block of their own.
class SourceBytes {
 public:
  SourceBytes(SourceView view, Block block) : view_(std::move(view)), block_(std::move(block)) {}
  const uint8_t* Data() const { return view_.Data() ? view_.Data() : block_.get(); }
  // Seen in place (mapped), not read into a block of their own.
  bool InPlace() const { return view_.Data() != nullptr; }
  // False when bytes seen in place were lost since (the source shrank):
  // what was read from them must end in "Stream read error".
  bool Intact() const { return view_.Intact(); }

 private:
  SourceView view_;
  Block block_;
};

// Reads `count` bytes at `offset` from a source that only accepts requests
// whose offset and length are multiples of `alignment`, by reading the
// covering aligned range and copying out the bytes asked for.
int64_t ReadAligned(Source& raw, uint32_t alignment, uint64_t offset, void* buffer, size_t count);

// Bytes held by the caller, which outlive the source.
class MemorySource final : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override;
  int64_t Size() override { return static_cast<int64_t>(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
};

// A readable, seekable stream over a source. Positioning never fails; the
// read that follows a bad position does.
// Whether a source of `size` bytes holds `count` bytes at `offset`. A
// negative size is unknown and holds everything: the read then decides.
constexpr bool SourceHolds(int64_t size, uint64_t offset, uint64_t count) {
  if (size < 0) return true;
  const auto end = static_cast<uint64_t>(size);
  return offset <= end && count <= end - offset;
}

class SourceStream {
 public:
  explicit SourceStream(Source& source) : source_(&source) {}
  void Seek(uint64_t position) { position_ = position; }
  uint64_t Position() const { return position_; }
  int64_t Size() { return source_->Size(); }
  bool Holds(uint64_t offset, uint64_t count) { return SourceHolds(Size(), offset, count); }
  uint32_t LogicalSectorSize() { return source_->LogicalSectorSize(); }
  // Reads exactly `count` bytes or raises EReadError.
  void ReadBuffer(void* buffer, size_t count);
  // As ReadBuffer at `offset`, leaving the position alone: threads may read
  // at once where the source's reads are positioned (FileSource, MemorySource).
  void ReadBufferAt(uint64_t offset, void* buffer, size_t count);
  // The `count` bytes at `offset`, in place or read (into a block backed by
  // large pages where the system offers them); raises EReadError as
  // ReadBuffer does and EOutOfMemory when they can't be held.
  SourceBytes Load(uint64_t offset, uint64_t count);
  // The `count` bytes at `offset` in place, their pages brought in run by
  // run (SourceView::Touch); an empty view when the source can't show
  // them so, and never a copy.
  SourceView ViewOnTouch(uint64_t offset, uint64_t count);

 private:
  Source* source_;
  uint64_t position_ = 0;
};

// A growable in-memory byte stream.
class MemoryStream {
 public:
  // Appends at the current position, growing as needed; raises
  // EOutOfMemory when it can't grow.
  void Write(const void* data, size_t count);
  void Seek(size_t position) { position_ = position; }
  // Up to `count` bytes from the current position; returns the number read.
  size_t Read(void* buffer, size_t count);
  size_t Size() const { return size_; }
  const uint8_t* Data() const { return data_.get(); }
  void Clear() { size_ = position_ = 0; }

 private:
  struct Free {
    void operator()(uint8_t* p) const noexcept;
  };
  // Grown with realloc, so a large stream moves its pages instead of
  // copying its bytes (and never needs the old and new blocks at once).
  std::unique_ptr<uint8_t, Free> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t position_ = 0;
};

}  // namespace fatscope
