/*
 * Formats a FAT date and time word pair as fixed-width text and converts it to seconds since 1970,
 * both starting from the fields DecodeDosStamp splits out.
 */
#include "volume/fat/dos_stamp.h"

#include <cstddef>
#include <cstring>

#include "platform/platform.h"
#include "rtl/format.h"

namespace fatscope {

namespace {
// The last two digits of `v`.
inline void Put2(char* out, unsigned v) {
  // Keeps two digits: 123 is written as 23.
  if (v >= 100) [[unlikely]]
    v %= 100;
  PutTwoDigits(out, v);
}

}  // namespace

size_t PutDateText(char* out, uint16_t date, uint16_t time, char dateSep, char timeSep) {
  const DosStampFields f = DecodeDosStamp(date, time);
  unsigned year = f.Year, month = f.Month, day = f.Day, hour = f.Hour, minute = f.Minute;
  // Only a valid stamp goes through the platform's conversion; any other shows its fields as
  // stored.
  if (IsValidDosStamp(date, time)) {
    const platform::CalendarTime t = platform::DosStampToCalendar(date, time);
    year = t.Year, month = t.Month, day = t.Day, hour = t.Hour, minute = t.Minute;
  }
  Put2(out, day);
  out[2] = dateSep;
  Put2(out + 3, month);
  out[5] = dateSep;
  // The year takes two pairs: 2024 gives "20" then "24".
  Put2(out + 6, year / 100);
  Put2(out + 8, year % 100);
  out[10] = ' ';
  out[11] = ' ';
  Put2(out + 12, hour);
  out[14] = timeSep;
  Put2(out + 15, minute);
  return kDateTextBytes;
}

int64_t DosStampSeconds(uint16_t date, uint16_t time) {
  const DosStampFields f = DecodeDosStamp(date, time);
  if (!IsValidDosStamp(date, time)) return 0;
  // Days from the civil date, counting years from March so that the leap
  // day ends a year; 719468 days lie between 0000-03-01 and 1970-01-01.
  const unsigned y = f.Year - (f.Month <= 2);
  const unsigned era = y / 400, yoe = y % 400;
  const unsigned doy = (153 * (f.Month + (f.Month > 2 ? -3 : 9)) + 2) / 5 + f.Day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Each era is 400 years of 146097 days. Worked: 1980-01-01 gives y 1979, era 4, yoe 379, doy
  // 306, doe 138732, and 584388 + 138732 - 719468 = 3652 days.
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + f.Hour * 3600 + f.Minute * 60 + f.Second;
}

}  // namespace fatscope
