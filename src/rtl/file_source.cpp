/*
 * Reads a file or device through the platform file. Positioned reads go straight to the file, or
 * through ReadAligned when the file takes only aligned requests; View maps a range in place and
 * hands back a keeper that owns the mapping. Size is asked of the file once and cached.
 */
#include "rtl/file_source.h"

#include <memory>
#include <utility>

#include "rtl/exceptions.h"

namespace fatscope {

// The platform file as a Source, for the aligned reader.
class FileSource::Raw final : public Source {
 public:
  explicit Raw(platform::File& file) : file_(file) {}
  // Forwards to the file directly, so ReadAligned never re-enters FileSource::ReadAt and its
  // alignment check.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
    return file_.ReadAt(offset, buffer, count);
  }
  int64_t Size() override { return file_.Size(); }

 private:
  platform::File& file_;
};

FileSource::FileSource(const std::string& path) : file_(platform::File::OpenForReading(path)) {
  if (!file_.IsOpen()) {
    // The code is taken before the calls that build the message, which could change it.
    const uint32_t code = platform::LastErrorCode();
    throw EFOpenError(platform::FullPathName(path), platform::SystemErrorText(code));
  }
}

int64_t FileSource::ReadAt(uint64_t offset, void* buffer, size_t count) {
  // An alignment above one means the file accepts only requests aligned to it, so the request goes
  // through the bounce windows of ReadAligned.
  if (file_.Alignment() > 1) {
    Raw raw(file_);
    return ReadAligned(raw, file_.Alignment(), offset, buffer, count);
  }
  return file_.ReadAt(offset, buffer, count);
}

SourceView FileSource::View(uint64_t offset, size_t count) {
  // Owns the mapping, so the bytes stay valid as long as the SourceView holding this keeper.
  struct Keeper final : SourceView::Keeper {
    explicit Keeper(platform::FileView v) : view(std::move(v)) {}
    bool Intact() const override { return view.Intact(); }
    bool Touch(size_t at, size_t count) const override { return view.Touch(at, count); }
    void Release(size_t at, size_t count) const override { view.Release(at, count); }
    platform::FileView view;
  };
  platform::FileView view = file_.Map(offset, count);
  // A range the file can't map gives an empty view, and callers read it instead.
  if (!view.Data()) return {};
  // Taken before the move below, which hands the view over to the keeper.
  const uint8_t* data = view.Data();
  return {data, std::make_unique<Keeper>(std::move(view))};
}

int64_t FileSource::Size() {
  // -2 differs from the -1 of an unknown size, so an unknown size is asked only once too.
  if (size_ == -2) size_ = file_.Size();
  return size_;
}

}  // namespace fatscope
