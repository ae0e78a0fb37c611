// How text differs between the builds: the line end, the switch
// character and the user's separators. Constants and plain records only,
// so the console and the steps that print can use them without the door
// (platform.h) itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace fatscope::platform {

#ifdef _WIN32
// Text lines end as Windows text does.
inline constexpr std::string_view kLineEnd = "\r\n";
// "/" starts switches, so an argument 1 that begins with it is never a path.
inline constexpr bool kSlashStartsSwitches = true;
// Between the names of a path, as the system writes paths.
inline constexpr char kPathSeparator = '\\';
// Names written to the host follow Windows' rules (reserved characters and
// device names, no trailing dot or blank).
inline constexpr bool kWindowsNames = true;
// Longest name of one path component, in UTF-16 units (a FAT long name
// has as many, but its shown form's escapes take three for one).
inline constexpr size_t kLongestHostName = 255;
// A valid DOS stamp's calendar fields come from the system
// (DosStampToCalendar), so a stamp's text is made whole.
inline constexpr bool kStampFieldsAsStored = false;
#else
inline constexpr std::string_view kLineEnd = "\n";
inline constexpr bool kSlashStartsSwitches = false;
inline constexpr char kPathSeparator = '/';
inline constexpr bool kWindowsNames = false;
inline constexpr size_t kLongestHostName = 255;  // NAME_MAX of Linux file systems
// A stamp's calendar fields are the fields it stores (DosStampToCalendar
// is inline), so the text of its date depends on its date word alone.
inline constexpr bool kStampFieldsAsStored = true;
#endif

// The user's decimal, date and time separators, one character each.
struct Separators {
  char Decimal = '.';
  char Date = '/';
  char Time = ':';
};

}  // namespace fatscope::platform
