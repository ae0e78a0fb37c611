// Shared by the boot sector and master boot record steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/format.h"
#include "rtl/memory.h"
#include "rtl/streams.h"
#include "volume/layout.h"

namespace fatscope {

using layout::kSectorSize;

// Byte 510 first, at least two hex digits: 55 AA reads "55AA".
inline std::string SignatureText(const uint8_t* sector) {
  return IntToHex(sector[layout::kSignature] * 256u + sector[layout::kSignature + 1], 2);
}
inline bool HasSignature(const uint8_t* sector) {
  return sector[layout::kSignature] == layout::kSignatureFirst &&
         sector[layout::kSignature + 1] == layout::kSignatureSecond;
}

// How both steps begin: reads kSectorSize bytes at the stream's position,
// then prints `heading`, their dump and an empty line. Returns the bytes.
Block ReadAndDumpSector(SourceStream& stream, std::string_view heading);

}  // namespace fatscope
