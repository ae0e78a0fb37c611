// SHA-256 (FIPS 180-4), fed in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fatscope {

class Sha256 {
 public:
  static constexpr size_t kDigestBytes = 32;
  Sha256();
  void Update(const uint8_t* data, size_t n);
  // Ends the message; the object is then spent.
  void Final(uint8_t digest[kDigestBytes]);
  // Final as 64 lower-case hex digits.
  std::string HexDigest();

 private:
  void Block(const uint8_t* block);
  uint32_t state_[8];
  uint8_t pending_[64];
  size_t pendingSize_ = 0;
  uint64_t length_ = 0;  // bytes
};

}  // namespace fatscope
