/*
 * Tests the DOS date and time words. IsValidDosStamp must judge each stamp, and PutDateText must
 * write it as day, month, year and hour, minute with the separators given, even when invalid.
 * DateTextMemo's Put must match PutDateText across a long run of pseudo-random stamps.
 */
#include "volume/fat/dos_stamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fatscope {
namespace {

// Year minus 1980 goes in bits 9-15, month in bits 5-8, day in bits 0-4; Date(1981, 2, 28) is 1<<9
// | 2<<5 | 28 = 604.
uint16_t Date(unsigned year, unsigned month, unsigned day) {
  return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
// Hour goes in bits 11-15 and minute in bits 5-10; seconds2 counts two-second steps, so Time(23,
// 58, 29) is 23:58:58. The text shows no seconds.
uint16_t Time(unsigned hour, unsigned minute, unsigned seconds2) {
  return static_cast<uint16_t>(hour << 11 | minute << 5 | seconds2);
}

// An invalid stamp is written field by field as stored: 0xFFFF gives day 31, month 15, year 1980 +
// 127 = 2107, hour 31, minute 63. A seconds count of 30 makes the stamp invalid without changing
// the text.
TEST(DosStamp, ValidityAndTextAsStoredWhenInvalid) {
  const struct {
    uint16_t date, time;
    bool valid;
    const char* text;
  } cases[] = {
      {0, 0, false, "00/00/1980  00:00"},
      {Date(1981, 2, 29), Time(25, 0, 0), false, "29/02/1981  25:00"},
      {Date(1981, 2, 29), Time(10, 0, 0), false, "29/02/1981  10:00"},
      {Date(1981, 2, 28), Time(10, 0, 0), true, "28/02/1981  10:00"},
      {Date(2000, 2, 29), Time(12, 34, 0), true, "29/02/2000  12:34"},
      {Date(2096, 2, 29), Time(0, 0, 0), true, "29/02/2096  00:00"},
      {Date(2100, 2, 29), Time(0, 0, 0), false, "29/02/2100  00:00"},
      {Date(2001, 4, 31), Time(1, 2, 0), false, "31/04/2001  01:02"},
      {Date(2001, 4, 30), Time(1, 2, 0), true, "30/04/2001  01:02"},
      {Date(2107, 12, 31), Time(23, 58, 29), true, "31/12/2107  23:58"},
      {Date(1980, 1, 1), Time(0, 0, 0), true, "01/01/1980  00:00"},
      {Date(1990, 6, 15), Time(10, 60, 0), false, "15/06/1990  10:60"},
      {Date(1990, 6, 15), Time(10, 59, 30), false, "15/06/1990  10:59"},
      {Date(1990, 6, 15), Time(24, 0, 0), false, "15/06/1990  24:00"},
      {Date(1990, 0, 15), Time(0, 0, 0), false, "15/00/1990  00:00"},
      {Date(1990, 13, 15), Time(0, 0, 0), false, "15/13/1990  00:00"},
      {Date(1990, 6, 0), Time(0, 0, 0), false, "00/06/1990  00:00"},
      {0xFFFF, 0xFFFF, false, "31/15/2107  31:63"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidDosStamp(c.date, c.time), c.valid) << c.text;
    char out[32];
    EXPECT_EQ(std::string(out, PutDateText(out, c.date, c.time, '/', ':')), c.text);
  }
}

TEST(DosStamp, SeparatorsGoWhereTheLocaleSays) {
  char out[32];
  EXPECT_EQ(std::string(out, PutDateText(out, Date(2007, 12, 31), Time(23, 59, 0), '.', '-')),
            "31.12.2007  23-59");
  EXPECT_EQ(std::string(out, PutDateText(out, 0, 0, '.', '-')), "00.00.1980  00-00");
}

// The memo gives what PutDateText gives, whatever came before: stamps
// whose dates share a slot, the same date at other times, invalid words,
// and separators that change between calls.
TEST(DosStamp, MemoWritesWhatPutDateTextWrites) {
  DateTextMemo memo;
  uint32_t seed = 2026;
  // A fixed seed keeps every run the same; the high 16 bits become the word.
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint16_t>(seed >> 16);
  };
  uint16_t date = Date(2000, 1, 1), time = 0;
  for (int i = 0; i < 20000; ++i) {
    // Any word, valid or not; the next date in the same slot; another
    // time; or the stamp again.
    const unsigned pick = next() % 4u;
    if (pick == 0) date = next();
    // 64 is 1 << 5, so the month field rises by one and can carry into the year bits.
    if (pick == 1) date = static_cast<uint16_t>(date + 64);
    if (pick == 2) time = next();
    // The two separators flip on different periods, so either one can change while the other stays
    // the same.
    const char dateSep = i % 500 < 250 ? '/' : '.', timeSep = i % 300 < 150 ? ':' : '-';
    char expected[32], got[32];
    const size_t n = PutDateText(expected, date, time, dateSep, timeSep);
    // ASSERT stops at the first mismatch rather than reporting thousands of them.
    ASSERT_EQ(memo.Put(got, date, time, dateSep, timeSep), n);
    ASSERT_EQ(std::string(got, n), std::string(expected, n)) << date << " " << time;
  }
}

}  // namespace
}  // namespace fatscope
