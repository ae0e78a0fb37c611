// SHA-256 (FIPS 180-4), fed in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fatscope {

class Sha256 {
 public:
  static constexpr size_t kDigestBytes = 32;
  // The code that compresses the blocks: the portable one, or the x86 SHA
  // extensions (some 8x faster), taken only where the processor has them.
  enum class Engine : uint8_t { Portable, ShaExtensions };
  static bool Available(Engine engine);
  // The fastest engine this processor runs, found once by CPUID.
  static Engine Best();

  explicit Sha256(Engine engine = Best());
  void Update(const uint8_t* data, size_t n);
  // a.Update(aData, n) and b.Update(bData, n) at once: with the SHA
  // extensions each of the two chains of rounds runs in the other's
  // latency (some 1.4x the bytes a core hashes alone).
  static void UpdatePair(Sha256& a, const uint8_t* aData, Sha256& b, const uint8_t* bData,
                         size_t n);
  // Ends the message; the object is then spent.
  void Final(uint8_t digest[kDigestBytes]);
  // Final as 64 lower-case hex digits.
  std::string HexDigest();

 private:
  void Blocks(const uint8_t* data, size_t count);
  uint32_t state_[8];
  uint8_t pending_[64];
  size_t pendingSize_ = 0;
  uint64_t length_ = 0;  // bytes
  Engine engine_;
};

}  // namespace fatscope
