// Shared by the steps that read a sector with the boot signature: the boot
// sector, the master boot record and the extended boot records.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/format.h"
#include "rtl/memory.h"
#include "rtl/streams.h"
#include "volume/layout.h"

namespace fatscope {

using layout::kSectorSize;

// Bytes 510 and 511 as the report reads them: 55 AA is 0x55AA.
inline uint16_t SignatureValue(const uint8_t* sector) {
  return static_cast<uint16_t>(sector[layout::kSignature] << 8 | sector[layout::kSignature + 1]);
}
// At least two hex digits: 55 AA reads "55AA".
inline std::string SignatureText(uint16_t signature) { return IntToHex(signature, 2); }
inline std::string SignatureText(const uint8_t* sector) {
  return SignatureText(SignatureValue(sector));
}
inline bool HasSignature(const uint8_t* sector) {
  return sector[layout::kSignature] == layout::kSignatureFirst &&
         sector[layout::kSignature + 1] == layout::kSignatureSecond;
}

// Reads kSectorSize bytes at the stream's position.
Block ReadSector(SourceStream& stream);

}  // namespace fatscope
