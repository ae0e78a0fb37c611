// The source of a run: a file or a device, through the platform door.
// Apart from streams.h, so that the steps, which read through a
// SourceStream, don't see the door.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "rtl/streams.h"

namespace fatscope {

// A file or device opened read-only.
class FileSource final : public Source {
 public:
  // Raises EFOpenError when the path can't be opened.
  explicit FileSource(const std::string& path);
  int64_t ReadAt(uint64_t offset, void* buffer, size_t count) override;
  int64_t Size() override;
  uint32_t LogicalSectorSize() override { return file_.LogicalSectorSize(); }
  // A regular file's bytes mapped in place; a device's never.
  SourceView View(uint64_t offset, size_t count) override;

 private:
  class Raw;
  platform::File file_;
  int64_t size_ = -2;  // -2: not asked yet
};

}  // namespace fatscope
