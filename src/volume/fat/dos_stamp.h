// FAT date and time words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/conventions.h"
#include "rtl/format.h"
#include "volume/layout.h"

namespace fatscope {

// The fields of a date and time word pair as stored, whatever their values:
// the only place where the words' bits are split.
struct DosStampFields {
  unsigned Year, Month, Day, Hour, Minute, Second;  // Second: even, 0-62
};
constexpr DosStampFields DecodeDosStamp(uint16_t date, uint16_t time) {
  namespace st = layout::stamp;
  return {st::kYearBase + (date >> st::kYearShift),
          date >> st::kMonthShift & st::kMonthMask,
          date & st::kDayMask,
          static_cast<unsigned>(time >> st::kHourShift),
          time >> st::kMinuteShift & st::kMinuteMask,
          (time & st::kTwoSecondsMask) * 2u};
}

// A time word's bits below its hour (minute and two-second count): the
// hour is the word shifted right by this.
constexpr unsigned kDosTimeHourShift = layout::stamp::kHourShift;

// A date word names a real day: month 1-12, day within the month
// (Gregorian leap years). A time word names a real time: hour up to 23,
// minute up to 59, two-second count up to 29. The rule is ours, so both
// builds judge stamps alike.
inline bool IsValidDosDate(uint16_t date) {
  const DosStampFields f = DecodeDosStamp(date, 0);
  const unsigned year = f.Year, month = f.Month, day = f.Day;
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= (month == 2 && leap ? 29u : kDays[month - 1]);
}
inline bool IsValidDosTime(uint16_t time) {
  const DosStampFields f = DecodeDosStamp(0, time);
  return f.Hour <= 23 && f.Minute <= 59 && f.Second <= 58;
}
// Both words of a stamp are valid.
inline bool IsValidDosStamp(uint16_t date, uint16_t time) {
  return IsValidDosDate(date) && IsValidDosTime(time);
}

// Writes "dd/mm/yyyy  hh:nn" with the locale's date and time separators:
// the converted stamp when it is valid, its fields as stored otherwise.
// Returns the count written (always kDateTextBytes).
constexpr size_t kDateTextBytes = 17;
size_t PutDateText(char* out, uint16_t date, uint16_t time, char dateSep, char timeSep);

// PutDateText with the texts of recent stamps kept: the entries of a
// directory share a few days, and converting a stamp costs more than
// copying it. Where a stamp's fields are its calendar fields, only the
// date's part ("dd/mm/yyyy  ") is kept and "hh:nn" is written each time,
// since the entries share their days far more often than their minutes.
class DateTextMemo {
 public:
  size_t Put(char* out, uint16_t date, uint16_t time, char dateSep, char timeSep) {
    constexpr bool kByDate = platform::kStampFieldsAsStored;
    const uint64_t key = kKnown | uint64_t{date} << 32 | (kByDate ? 0 : uint64_t{time} << 16) |
                         uint64_t{static_cast<uint8_t>(dateSep)} << 8 |
                         static_cast<uint8_t>(timeSep);
    Slot& slot = slots_[(date ^ (kByDate ? 0 : time)) % kSlots];
    if (slot.Key != key) {
      PutDateText(slot.Text, date, time, dateSep, timeSep);
      slot.Key = key;
    }
    if constexpr (kByDate) {
      std::memcpy(out, slot.Text, kClockAt);
      const DosStampFields f = DecodeDosStamp(date, time);
      PutTwoDigits(out + kClockAt, f.Hour);  // 5 bits, 6 bits: two digits each
      out[kClockAt + 2] = timeSep;
      PutTwoDigits(out + kClockAt + 3, f.Minute);
    } else {
      std::memcpy(out, slot.Text, kDateTextBytes);
    }
    return kDateTextBytes;
  }

 private:
  static constexpr size_t kClockAt = 12;                 // "hh:nn" after "dd/mm/yyyy  "
  static constexpr uint64_t kKnown = uint64_t{1} << 63;  // in every key made, so no slot's 0
  // Slots by the date word's low bits (its day and a bit of its month): the
  // days of a month or two each have their own.
  static constexpr size_t kSlots = 64;
  struct Slot {
    uint64_t Key = 0;
    char Text[kDateTextBytes];
  };
  Slot slots_[kSlots];
};

// Seconds from 1970-01-01 00:00 to the stamp, the stored local time taken
// as UTC (FAT keeps no zone); 0 when the stamp is not valid.
int64_t DosStampSeconds(uint16_t date, uint16_t time);

}  // namespace fatscope
