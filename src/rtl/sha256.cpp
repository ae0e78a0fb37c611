/*
 * Computes SHA-256 through either a portable compression function or the x86 SHA extensions,
 * chosen per object from what the processor reports. Update gathers input into 64-byte blocks,
 * keeping a partial one in pending_, and passes whole blocks to Blocks, which dispatches on the
 * engine. Final pads with 0x80, zeros and the bit length, then writes the state big-endian.
 * UpdatePair hashes two inputs of equal length together through a two-stream kernel when both
 * objects can take whole blocks directly.
 */
#include "rtl/sha256.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Set only on x86 builds; elsewhere the extension kernels and the CPUID probe are not compiled and
// the portable engine is the only one.
#define FATSCOPE_SHA_X86 1
#endif

namespace fatscope {

namespace {

// One constant for each of the 64 rounds; the extension path loads them four at a time.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The state each object starts from.
constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Message words are big-endian whatever the host's byte order.
inline uint32_t LoadBig32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Compresses one 64-byte block into the state: expands its 16 words into a 64-word schedule, runs
// 64 rounds on copies of the state, then adds the result back.
void PortableBlock(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBig32(block + 4 * i);
  // Each later word mixes the words 2, 7, 15 and 16 places before it.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // Each round moves the eight working words down by one, with e and a taking the newly mixed
  // values.
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                        ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 =
        (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's result is added onto the state it started from, wrapping modulo 2^32.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#ifdef FATSCOPE_SHA_X86
// The SHA extensions keep the state as two lanes of four words, ABEF and
// CDGH; each sha256rnds2 does two rounds, each group of four message words
// comes from the four before it through sha256msg1 and sha256msg2.
//
// kStreams messages at once, each with its own state: the rounds of one
// wait on the latency of sha256rnds2, and the other's fill that wait. Two
// messages' states and words fill the sixteen registers; more spill.
template <int kStreams>
__attribute__((target("sha,sse4.1,ssse3"))) inline void ShaExtensionStreams(
    uint32_t* const state[kStreams], const uint8_t* const start[kStreams], size_t count) {
  // Big-endian words of the message, in lane order.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i abef[kStreams], cdgh[kStreams];
  const uint8_t* data[kStreams];
  for (int l = 0; l < kStreams; ++l) {
    // Rearranges the eight state words into the two lanes the instructions take; the loop after
    // the blocks undoes it.
    const __m128i dcba = _mm_shuffle_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l])), 0xB1);  // CDAB
    const __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l] + 4)), 0x1B);
    abef[l] = _mm_alignr_epi8(dcba, efgh, 8);
    cdgh[l] = _mm_blend_epi16(efgh, dcba, 0xF0);
    data[l] = start[l];
  }
  // One 64-byte block per stream each pass; every stream takes the same number of blocks.
  for (; count; --count) {
    // Kept to add back after the 64 rounds, as the portable code does.
    __m128i abefBefore[kStreams], cdghBefore[kStreams];
    // Four quads per stream make a ring of the last 16 schedule words, all that a new group needs.
    __m128i m[kStreams][4];
    for (int l = 0; l < kStreams; ++l) {
      abefBefore[l] = abef[l];
      cdghBefore[l] = cdgh[l];
    }
#pragma GCC unroll 16
    // Sixteen groups of four rounds make the 64 rounds; group g uses kRound[4g] to kRound[4g+3].
    for (int g = 0; g < 16; ++g) {
      const __m128i round = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
#pragma GCC unroll 2
      for (int l = 0; l < kStreams; ++l) {
        // Slot g & 3 holds the quad from 16 words back, replaced here by group g's own words.
        __m128i& w = m[l][g & 3];
        // The first four groups take the block's words directly, byte-swapped to big-endian.
        if (g < 4) {
          w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[l] + 16 * g)),
                               byteSwap);
        } else {
          // w holds the words 16 before, m[g+1] 12, m[g+2] 8, m[g+3] 4.
          const __m128i& last = m[l][(g + 3) & 3];
          w = _mm_add_epi32(_mm_sha256msg1_epu32(w, m[l][(g + 1) & 3]),
                            _mm_alignr_epi8(last, m[l][(g + 2) & 3], 4));
          w = _mm_sha256msg2_epu32(w, last);
        }
        // Constants added to the words; each sha256rnds2 uses only the low two of them.
        __m128i k = _mm_add_epi32(w, round);
        // Each call yields the new ABEF from the old CDGH and ABEF, so the two variables swap
        // roles at every call; the 32 calls of a block, an even count, leave them in their named
        // roles.
        cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], k);
        // Brings the upper two words down for the next two rounds.
        k = _mm_shuffle_epi32(k, 0x0E);
        abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], k);
      }
    }
    // Adds the saved state back and moves each stream to its next block.
    for (int l = 0; l < kStreams; ++l) {
      abef[l] = _mm_add_epi32(abef[l], abefBefore[l]);
      cdgh[l] = _mm_add_epi32(cdgh[l], cdghBefore[l]);
      data[l] += 64;
    }
  }
  for (int l = 0; l < kStreams; ++l) {
    const __m128i feba = _mm_shuffle_epi32(abef[l], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[l], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

// Takes the same target attribute as the kernel, so the kernel can be inlined into it.
__attribute__((target("sha,sse4.1,ssse3"))) void ShaExtensionBlocks(uint32_t state[8],
                                                                    const uint8_t* data,
                                                                    size_t count) {
  uint32_t* const states[1] = {state};
  const uint8_t* const starts[1] = {data};
  ShaExtensionStreams<1>(states, starts, count);
}

__attribute__((target("sha,sse4.1,ssse3"))) void ShaExtensionBlockPairs(
    uint32_t a[8], const uint8_t* aData, uint32_t b[8], const uint8_t* bData, size_t count) {
  uint32_t* const states[2] = {a, b};
  const uint8_t* const starts[2] = {aData, bData};
  ShaExtensionStreams<2>(states, starts, count);
}

// The kernel needs SSSE3 (byte shuffle), SSE4.1 (blend) and the SHA instructions; leaf 1 reports
// the first two in ECX, leaf 7 reports SHA in EBX.
bool CpuHasShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A processor without CPUID gets the portable engine.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Read now, because the leaf-7 query overwrites c.
  const bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
  // Below 7, leaf 7 can't be queried.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return ssse3 && sse41 && (b & bit_SHA);
}
#endif

}  // namespace

// Portable is always available; the extensions only on x86 builds whose processor reports them,
// probed once and cached.
bool Sha256::Available(Engine engine) {
#ifdef FATSCOPE_SHA_X86
  static const bool shaExtensions = CpuHasShaExtensions();
  return engine == Engine::Portable || shaExtensions;
#else
  return engine == Engine::Portable;
#endif
}

Sha256::Engine Sha256::Best() {
  return Available(Engine::ShaExtensions) ? Engine::ShaExtensions : Engine::Portable;
}

// An engine the processor can't run falls back to Portable, so no argument leads to unsupported
// instructions.
Sha256::Sha256(Engine engine) : engine_(Available(engine) ? engine : Engine::Portable) {
  std::memcpy(state_, kInitial, sizeof state_);
}

void Sha256::Blocks(const uint8_t* data, size_t count) {
#ifdef FATSCOPE_SHA_X86
  if (engine_ == Engine::ShaExtensions) return ShaExtensionBlocks(state_, data, count);
#endif
  for (; count; --count, data += 64) PortableBlock(state_, data);
}

// length_ counts bytes; Final turns it into bits.
void Sha256::Update(const uint8_t* data, size_t n) {
  length_ += n;
  // First tops up a partial block: with 60 pending and n = 10, four bytes complete it and it is
  // hashed, and the six left over become the new partial block.
  if (pendingSize_) {
    const size_t take = n < 64 - pendingSize_ ? n : 64 - pendingSize_;
    std::memcpy(pending_ + pendingSize_, data, take);
    pendingSize_ += take;
    data += take;
    n -= take;
    if (pendingSize_ < 64) return;
    Blocks(pending_, 1);
    pendingSize_ = 0;
  }
  // Whole blocks are hashed straight from the caller's buffer, without a copy.
  Blocks(data, n / 64);
  data += n / 64 * 64;
  n %= 64;
  std::memcpy(pending_, data, n);
  pendingSize_ = n;
}

// The paired kernel is used only when both objects use the extensions, neither holds a partial
// block, and at least one block is given; the remaining bytes, or all of them otherwise, go
// through Update.
void Sha256::UpdatePair(Sha256& a, const uint8_t* aData, Sha256& b, const uint8_t* bData,
                        size_t n) {
#ifdef FATSCOPE_SHA_X86
  // Whole blocks of both, when neither holds a part of one.
  if (a.engine_ == Engine::ShaExtensions && b.engine_ == Engine::ShaExtensions &&
      a.pendingSize_ == 0 && b.pendingSize_ == 0 && n >= 64) {
    const size_t blocks = n / 64;
    ShaExtensionBlockPairs(a.state_, aData, b.state_, bData, blocks);
    // Counted here because the kernel bypasses Update.
    a.length_ += blocks * 64;
    b.length_ += blocks * 64;
    aData += blocks * 64;
    bData += blocks * 64;
    n %= 64;
  }
#endif
  a.Update(aData, n);
  b.Update(bData, n);
}

void Sha256::Final(uint8_t digest[kDigestBytes]) {
  // The length in bits, wrapping modulo 2^64.
  const uint64_t bits = length_ * 8;
  // There is always room: after Update, pendingSize_ is below 64.
  pending_[pendingSize_++] = 0x80;
  // The 8 length bytes need the last 8 of a block: with 60 bytes pending, the marker makes 61, so
  // this block is zero-filled and hashed and the length goes into a fresh block of zeros.
  if (pendingSize_ > 56) {
    std::memset(pending_ + pendingSize_, 0, 64 - pendingSize_);
    Blocks(pending_, 1);
    pendingSize_ = 0;
  }
  std::memset(pending_ + pendingSize_, 0, 56 - pendingSize_);
  // The bit length, big-endian, in the block's last 8 bytes.
  for (int i = 0; i < 8; ++i) pending_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Blocks(pending_, 1);
  // Each state word is written big-endian into the digest.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
}

std::string Sha256::HexDigest() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t digest[kDigestBytes];
  // Final spends this object too.
  Final(digest);
  std::string text(2 * kDigestBytes, '0');
  for (size_t i = 0; i < kDigestBytes; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace fatscope
