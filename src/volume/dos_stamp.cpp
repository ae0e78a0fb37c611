/*
 * Validates and formats packed FAT date and time words. The date holds years since 1980 in its top
 * seven bits, then a four-bit month and a five-bit day. The time holds a five-bit hour, a six-bit
 * minute and a count of two-second steps. Valid stamps are formatted through the platform's
 * conversion; other stamps are formatted from their raw fields.
 */
#include "volume/dos_stamp.h"

#include <cstddef>

#include "platform/platform.h"

namespace fatscope {

namespace {
// Indexes kDays by month - 1, so month must already be 1 to 12; IsValidDosStamp tests that before
// calling.
unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Keeps only the last two digits, which is why a four-digit year is written as two halves.
void Put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

bool IsValidDosStamp(uint16_t date, uint16_t time) {
  const unsigned year = 1980 + (date >> 9), month = date >> 5 & 0xF, day = date & 0x1F;
  const unsigned hour = time >> 11, minute = time >> 5 & 0x3F, seconds2 = time & 0x1F;
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour <= 23 &&
         minute <= 59 && seconds2 <= 29;
}

size_t PutDateText(char* out, uint16_t date, uint16_t time, char dateSep, char timeSep) {
  unsigned year = 1980 + (date >> 9), month = date >> 5 & 0xF, day = date & 0x1F;
  unsigned hour = time >> 11, minute = time >> 5 & 0x3F;
  if (IsValidDosStamp(date, time)) {
    const platform::CalendarTime t = platform::DosStampToCalendar(date, time);
    year = t.Year, month = t.Month, day = t.Day, hour = t.Hour, minute = t.Minute;
  }
  Put2(out, day);
  out[2] = dateSep;
  Put2(out + 3, month);
  out[5] = dateSep;
  Put2(out + 6, year / 100);
  Put2(out + 8, year % 100);
  out[10] = ' ';
  out[11] = ' ';
  Put2(out + 12, hour);
  out[14] = timeSep;
  Put2(out + 15, minute);
  return 17;
}

}  // namespace fatscope
