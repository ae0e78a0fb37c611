#include "rtl/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace fatscope {
namespace {

using Engine = Sha256::Engine;

std::string Digest(const std::string& message, size_t piece, Engine engine) {
  Sha256 sha(engine);
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  for (size_t at = 0; at < message.size(); at += piece)
    sha.Update(bytes + at, message.size() - at < piece ? message.size() - at : piece);
  return sha.HexDigest();
}

// The published vectors (FIPS 180-4 examples and NIST's long messages),
// each fed whole and in pieces that cross the 64-byte blocks, through every
// engine this processor runs (the SHA extensions are missing on some, and
// the portable code then serves alone).
TEST(Sha256, PublishedVectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Engine engine : {Engine::Portable, Engine::ShaExtensions}) {
    if (!Sha256::Available(engine)) continue;
    for (const auto& c : cases) {
      for (const size_t piece : {size_t{1000000}, size_t{1}, size_t{63}, size_t{65}}) {
        EXPECT_EQ(Digest(c.message, piece, engine), c.digest)
            << c.message.size() << " bytes by " << piece << ", engine " << static_cast<int>(engine);
      }
    }
  }
}

// The two engines agree on every length around the block and padding
// boundaries, over bytes that use every bit (the vectors are all letters).
TEST(Sha256, EnginesAgree) {
  if (!Sha256::Available(Engine::ShaExtensions)) GTEST_SKIP() << "no SHA extensions here";
  std::string bytes(300, '\0');
  uint32_t x = 12345;
  for (char& b : bytes) b = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string m = bytes.substr(0, n);
    ASSERT_EQ(Digest(m, 1000, Engine::ShaExtensions), Digest(m, 1000, Engine::Portable)) << n;
  }
}

// Two messages hashed as a pair equal each hashed alone, whatever the
// pieces: whole blocks, a part block held over from the piece before (in
// one message or both), and lengths that end anywhere in a block.
TEST(Sha256, PairsAgreeWithSingles) {
  std::string bytes(5000, '\0');
  uint32_t x = 777;
  for (char& b : bytes) b = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (const Engine engine : {Engine::Portable, Engine::ShaExtensions}) {
    if (!Sha256::Available(engine)) continue;
    for (const size_t lead : {size_t{0}, size_t{5}}) {
      for (const size_t piece : {size_t{64}, size_t{1000}, size_t{4096}}) {
        Sha256 a(engine), b(engine);
        b.Update(data + 4000, lead);  // b alone holds a part block, or not
        for (size_t at = 0; at + piece <= 3000; at += piece)
          Sha256::UpdatePair(a, data + at, b, data + 1000 + at, piece);
        const size_t n = 3000 / piece * piece;
        const std::string ra = Digest(bytes.substr(0, n), 10000, engine);
        const std::string rb =
            Digest(bytes.substr(4000, lead) + bytes.substr(1000, n), 10000, engine);
        EXPECT_EQ(a.HexDigest(), ra) << lead << " " << piece;
        EXPECT_EQ(b.HexDigest(), rb) << lead << " " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace fatscope
