// Shared by the boot sector and master boot record steps.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/format.h"

namespace fatscope {

constexpr size_t kSectorSize = 512;
constexpr size_t kSignatureOffset = 510;

// Byte 510 first, at least two hex digits: 55 AA reads "55AA".
inline std::string SignatureText(const uint8_t* sector) {
  return IntToHex(sector[kSignatureOffset] * 256u + sector[kSignatureOffset + 1], 2);
}
inline bool HasSignature(const uint8_t* sector) {
  return sector[kSignatureOffset] == 0x55 && sector[kSignatureOffset + 1] == 0xAA;
}

}  // namespace fatscope
