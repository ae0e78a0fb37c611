// FAT date and time words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fatscope {

// A stamp names a real day and time: month 1-12, day within the month
// (Gregorian leap years), hour up to 23, minute up to 59, two-second count
// up to 29. The rule is ours, so both builds judge stamps alike.
inline bool IsValidDosStamp(uint16_t date, uint16_t time) {
  const unsigned year = 1980u + (date >> 9), month = date >> 5 & 0xFu, day = date & 0x1Fu;
  if (month < 1 || month > 12 || day < 1 || (time >> 11) > 23 || (time >> 5 & 0x3Fu) > 59 ||
      (time & 0x1Fu) > 29)
    return false;
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= (month == 2 && leap ? 29u : kDays[month - 1]);
}

// Writes "dd/mm/yyyy  hh:nn" with the locale's date and time separators:
// the converted stamp when it is valid, its fields as stored otherwise.
// Returns the count written (always kDateTextBytes).
constexpr size_t kDateTextBytes = 17;
size_t PutDateText(char* out, uint16_t date, uint16_t time, char dateSep, char timeSep);

// Seconds from 1970-01-01 00:00 to the stamp, the stored local time taken
// as UTC (FAT keeps no zone); 0 when the stamp is not valid.
int64_t DosStampSeconds(uint16_t date, uint16_t time);

}  // namespace fatscope
