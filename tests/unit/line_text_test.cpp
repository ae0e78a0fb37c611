// The listings' shortcuts against the plain code they stand for: each must
// write what it replaces, for every value it may meet.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "console/clock_text.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/dos_stamp.h"
#include "volume/layout.h"
#include "volume/model/shown_name.h"

namespace fatscope {
namespace {

namespace dir = layout::dir;

// Every time word: the fields as stored, and whether the word is a real
// time as IsValidDosTime judges it.
TEST(ClockText, EveryTimeWordAsItsFields) {
  for (unsigned t = 0; t <= 0xFFFF; ++t) {
    const auto time = static_cast<uint16_t>(t);
    const DosStampFields f = DecodeDosStamp(0, time);
    char expected[16], got[16];
    PutTwoDigits(expected, f.Hour);
    PutTwoDigits(expected + 3, f.Minute);
    PutTwoDigits(expected + 6, f.Second);
    expected[2] = expected[5] = ':';
    const bool real = PutClockText(got, time);
    ASSERT_EQ(std::string(got, kClockTextBytes), std::string(expected, kClockTextBytes)) << t;
    ASSERT_EQ(real, IsValidDosTime(time)) << t;
  }
}

// The stored name's shortcut takes exactly the names of plain bytes and
// shows them as PutShownShortName does: each byte value in each place of
// a name, then names of blanks, letters and the bytes next to the ones
// escaped, the entry's bytes after the name set to every value.
TEST(ShownShortName, StoredNameShortcutAgreesWithTheShownForm) {
  const auto check = [](const uint8_t* entry) {
    const DirEntry e(entry, nullptr, 0);
    char fast[kShortNameTextMax + 8], shown[kShortNameTextMax];
    size_t n = 0;
    const bool plain = PutPlainStoredName(fast, StoredName(e), n);
    bool expectPlain = true;
    for (size_t i = 0; i < dir::kNameSize; ++i)
      expectPlain &= detail::kPlainShortName.Byte[entry[dir::kName + i]];
    ASSERT_EQ(plain, expectPlain) << std::string(reinterpret_cast<const char*>(entry), 11);
    if (!plain) return;
    const size_t m = PutShownShortName(shown, entry + dir::kName, 0, CodePage::k437);
    ASSERT_EQ(std::string(fast, n), std::string(shown, m))
        << std::string(reinterpret_cast<const char*>(entry), 11);
  };
  uint8_t entry[dir::kEntrySize];
  for (size_t at = 0; at < dir::kNameSize; ++at) {
    for (unsigned b = 0; b < 256; ++b) {
      std::memcpy(entry, "ABCDEFGHIJK", dir::kNameSize);
      std::memset(entry + dir::kNameSize, static_cast<int>(b ^ 0x55),
                  sizeof entry - dir::kNameSize);
      entry[at] = static_cast<uint8_t>(b);
      check(entry);
    }
  }
  static constexpr uint8_t kBytes[] = {' ',  ' ', ' ', 'A', 'z', '0',  '~',  '-',  0x1F, 0x21,
                                       '"',  ',', '-', '.', '/', '0',  '$',  '%',  '&',  '[',
                                       '\\', ']', '{', '|', '}', 0x7E, 0x7F, 0x80, 0xE5, 0x05};
  uint32_t seed = 4242;
  for (int round = 0; round < 50000; ++round) {
    for (size_t i = 0; i < sizeof entry; ++i) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t pick = seed >> 16;
      entry[i] = i < dir::kNameSize ? kBytes[pick % sizeof kBytes] : static_cast<uint8_t>(pick);
    }
    check(entry);
  }
}

}  // namespace
}  // namespace fatscope
