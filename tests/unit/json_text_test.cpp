#include "console/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "rtl/format.h"
#include "volume/fat/code_page.h"
#include "volume/layout.h"
#include "volume/model/shown_name.h"

namespace fatscope {
namespace {

TEST(PutDecimal, WritesEveryWidth) {
  const uint64_t cases[] = {0,
                            9,
                            10,
                            99,
                            100,
                            101,
                            999,
                            1000,
                            65535,
                            4294967295u,
                            9999999999999999999u,
                            10000000000000000000u,
                            std::numeric_limits<uint64_t>::max()};
  for (const uint64_t v : cases) {
    char out[24];
    std::memset(out, '#', sizeof out);
    const size_t n = PutDecimal(out, v);
    EXPECT_EQ(std::string(out, n), std::to_string(v));
    EXPECT_EQ(out[n], '#') << v;  // nothing written past the digits
  }
}

// The quick test that a shown name needs no JSON escape must agree with
// PutJsonText itself, for names the shown form makes of any bytes: it
// relies on that form holding no control byte, no backslash and no byte
// outside valid UTF-8. The bytes past each name are quotes, which the
// test must not count.
void ExpectPlainTestAgrees(const char* shown, size_t n) {
  char text[kShownNameRoom + 32];
  std::memset(text, '"', sizeof text);
  std::memcpy(text, shown, n);
  std::string json(kJsonBytesPerByte * n, '\0');
  json.resize(PutJsonText(json.data(), text, n));
  EXPECT_EQ(ShownTextIsJsonPlain(text, n), json == std::string(text, n))
      << std::string(text, n) << " (" << n << " bytes)";
}

TEST(ShownTextIsJsonPlain, AgreesWithPutJsonTextOnShownNames) {
  std::mt19937 random(27);
  // Quotes, controls, backslashes and high bytes often, at every length
  // across the two-word test and the loop past it.
  const uint8_t often[] = {'"', '\\', 0x01, 0x1F, 0x7F, 0x80, 0xC3, 0xA9, 0xED, 0xFF, 'a', '%'};
  for (int round = 0; round < 20000; ++round) {
    const size_t n = random() % 41;
    char in[64];
    for (size_t i = 0; i < n; ++i)
      in[i] = static_cast<char>(random() % 2 ? often[random() % sizeof often] : random() % 256);
    char shown[kShownBytesPerByte * 64];
    ExpectPlainTestAgrees(shown, PutShownText(shown, in, n, round % 2 == 0));
  }
  for (int round = 0; round < 20000; ++round) {
    uint8_t name11[layout::dir::kNameSize];
    for (uint8_t& b : name11)
      b = static_cast<uint8_t>(random() % 2 ? often[random() % sizeof often] : random() % 256);
    char shown[kShortNameTextMax + 16];
    const CodePage page = round % 2 ? CodePage::k437 : CodePage::k850;
    ExpectPlainTestAgrees(shown, PutShownShortName(shown, name11, static_cast<uint8_t>(random()),
                                                   page, round % 7 == 0));
  }
  ExpectPlainTestAgrees("", 0);
  ExpectPlainTestAgrees("\"", 1);
  ExpectPlainTestAgrees("0123456789abcdef", 16);
  ExpectPlainTestAgrees("0123456789abcde\"", 16);
  ExpectPlainTestAgrees("0123456789abcdef\"", 17);
}

}  // namespace
}  // namespace fatscope
