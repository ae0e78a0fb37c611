// "hh:mm:ss" of a FAT time word from two tables: one look-up for its hour
// and one for its minute and seconds together, whatever their values, with
// whether the word names a real time. Entries of a directory rarely share
// a time, so nothing is kept between entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "volume/fat/dos_stamp.h"

namespace fatscope {

constexpr size_t kClockTextBytes = sizeof "hh:mm:ss" - 1;

namespace detail {
// Bits below the hour: the minute (6) and the two-second count (5).
constexpr unsigned kClockLowBits = kDosTimeHourShift;
static_assert(kClockLowBits == 11 && DecodeDosStamp(0, 0x7FF).Minute == 63 &&
              DecodeDosStamp(0, 0x7FF).Second == 62);

struct ClockTables {
  char Hour[32][2];  // "00" to "31"
  // By the word's low 11 bits: ":mm:ss" (minute up to 63, seconds up to
  // 62), then whether minute and seconds are real (up to 59 and 58).
  struct Rest {
    char Text[6];
    bool Valid;
    char Unused;
  } Low[1u << kClockLowBits];
};
inline constexpr ClockTables kClock = [] {
  ClockTables t{};
  const auto two = [](char* out, unsigned v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
  };
  for (unsigned h = 0; h < 32; ++h) two(t.Hour[h], h);
  for (unsigned low = 0; low < (1u << kClockLowBits); ++low) {
    const DosStampFields f = DecodeDosStamp(0, static_cast<uint16_t>(low));
    const unsigned minute = f.Minute, seconds = f.Second;
    ClockTables::Rest& l = t.Low[low];
    l.Text[0] = l.Text[3] = ':';
    two(l.Text + 1, minute);
    two(l.Text + 4, seconds);
    l.Valid = minute <= 59 && seconds <= 58;
  }
  return t;
}();
// The first hour past a real time (23), as the word's top bits.
constexpr uint16_t kFirstUnrealHour = 24u << kClockLowBits;
}  // namespace detail

// Writes "hh:mm:ss" of `time`, its fields as stored (kClockTextBytes at
// `out`); returns whether the word names a real time (IsValidDosTime).
[[gnu::always_inline]] inline bool PutClockText(char* out, uint16_t time) {
  const detail::ClockTables::Rest& low =
      detail::kClock.Low[time & ((1u << detail::kClockLowBits) - 1)];
  std::memcpy(out, detail::kClock.Hour[time >> detail::kClockLowBits], 2);
  std::memcpy(out + 2, low.Text, sizeof low.Text);
  return low.Valid & (time < detail::kFirstUnrealHour);
}

}  // namespace fatscope
