// Win32 backend: the tool's home build, cross-compiled with mingw-w64.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off: <windows.h> before the headers that build on it
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
// After windows.h, which it needs.
#include <psapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/command_line.h"
#include "platform/platform.h"

namespace fatscope::platform {

namespace {

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Queries made on our own behalf leave the last error as they found it, so
// the error report shows what the failing operation set.
class KeepLastError {
 public:
  KeepLastError() : code_(GetLastError()) {}
  ~KeepLastError() { SetLastError(code_); }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  DWORD code_;
};

bool IsDeviceName(const std::string& path) { return path.rfind("\\\\.\\", 0) == 0; }

// The sector size a device read must be aligned to, or 1 when the device
// doesn't tell (wine's mapped images among them).
uint32_t DeviceAlignment(HANDLE h) {
  const KeepLastError keep;
  DWORD got = 0;
  uint32_t bytes = 0;
  DISK_GEOMETRY geometry{};
  if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry,
                      &got, nullptr) &&
      got >= sizeof geometry) {
    bytes = geometry.BytesPerSector;
  } else {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageAccessAlignmentProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment{};
    if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &alignment,
                        sizeof alignment, &got, nullptr) &&
        got >= offsetof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR, BytesPerLogicalSector) +
                   sizeof alignment.BytesPerLogicalSector) {
      bytes = alignment.BytesPerLogicalSector;
    }
  }
  // Only a power of two of sane size is believed.
  if (bytes < 2 || bytes > (1u << 16) || (bytes & (bytes - 1)) != 0) return 1;
  return bytes;
}

}  // namespace

File::~File() { Close(); }

void File::Close() noexcept {
  if (handle_ != kNoHandle) CloseHandle(AsHandle(handle_));
  handle_ = kNoHandle;
}

File File::OpenForReading(const std::string& path) {
  File f;
  // Others may go on reading, not writing: a listed device that someone
  // has open for writing refuses this open.
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.device_ = IsDeviceName(path);
  if (f.device_) f.alignment_ = DeviceAlignment(h);
  return f;
}

int64_t File::ReadAt(uint64_t offset, void* buffer, size_t count) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, size_t{1} << 30));
    const uint64_t at = offset + done;
    // A positioned read: the handle keeps no position of its own for us.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!ReadFile(AsHandle(handle_), out + done, chunk, &got, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return done ? static_cast<int64_t>(done) : -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

namespace {

// Views of files that may lose their bytes while mapped: the sharing mode
// keeps other programs' writers out, but not a card pulled out of its
// reader, nor (under wine) a Linux program that cuts the file. A touch of
// a lost page raises an exception (an in-page error; an access violation
// under wine). The handler puts zero pages where the view was, marks it
// lost and lets the touch go on, so the run reads zeros there and the
// view's owner turns the mark into "Stream read error", as on POSIX.
constexpr size_t kGuardSlots = 8;
struct GuardSlot {
  uintptr_t Begin = 0, End = 0;  // the view; Begin 0: free
  std::atomic<bool> Lost{false};
};
GuardSlot g_guards[kGuardSlots];
// Held by the handler while it swaps a view for zeros, so that a touch of
// the same view on another thread waits for the zeros.
SRWLOCK g_guardLock = SRWLOCK_INIT;
INIT_ONCE g_handlerOnce = INIT_ONCE_STATIC_INIT;

LONG CALLBACK OnLostPage(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD* r = e->ExceptionRecord;
  if ((r->ExceptionCode != EXCEPTION_IN_PAGE_ERROR &&
       r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) ||
      r->NumberParameters < 2 || r->ExceptionInformation[0] != 0)  // 0: a read
    return EXCEPTION_CONTINUE_SEARCH;
  const auto at = static_cast<uintptr_t>(r->ExceptionInformation[1]);
  LONG result = EXCEPTION_CONTINUE_SEARCH;
  AcquireSRWLockExclusive(&g_guardLock);
  for (GuardSlot& slot : g_guards) {
    if (slot.Begin == 0 || at < slot.Begin || at >= slot.End) continue;
    if (!slot.Lost.load()) {
      auto* base = reinterpret_cast<void*>(slot.Begin);
      UnmapViewOfFile(base);
      // Zero pages at the same place; should another allocation have taken
      // it meanwhile, the touch ends the run as it would unguarded.
      if (VirtualAlloc(base, slot.End - slot.Begin, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY) ==
          base)
        slot.Lost.store(true);
    }
    if (slot.Lost.load()) result = EXCEPTION_CONTINUE_EXECUTION;
    break;
  }
  ReleaseSRWLockExclusive(&g_guardLock);
  return result;
}

BOOL CALLBACK InstallHandler(PINIT_ONCE, PVOID, PVOID*) {
  return AddVectoredExceptionHandler(1, OnLostPage) != nullptr;
}

// A free slot for [begin, end), the handler installed; -1 when none is free.
int Guard(uintptr_t begin, uintptr_t end) {
  if (!InitOnceExecuteOnce(&g_handlerOnce, InstallHandler, nullptr, nullptr)) return -1;
  int found = -1;
  AcquireSRWLockExclusive(&g_guardLock);
  for (size_t i = 0; i < kGuardSlots; ++i) {
    if (g_guards[i].Begin != 0) continue;
    g_guards[i].Begin = begin;
    g_guards[i].End = end;
    g_guards[i].Lost.store(false);
    found = static_cast<int>(i);
    break;
  }
  ReleaseSRWLockExclusive(&g_guardLock);
  return found;
}

}  // namespace

FileView::~FileView() {
  if (!base_ || guard_ == kNoGuard) return;  // every view that holds memory has its guard
  AcquireSRWLockExclusive(&g_guardLock);
  GuardSlot& slot = g_guards[guard_];
  if (slot.Lost.load())
    VirtualFree(base_, 0, MEM_RELEASE);  // the zero pages
  else
    UnmapViewOfFile(base_);
  slot.Begin = slot.End = 0;
  ReleaseSRWLockExclusive(&g_guardLock);
}

bool FileView::Intact() const { return guard_ == kNoGuard || !g_guards[guard_].Lost.load(); }

// A view's pages come in as they are touched and stay while the system
// has room for them: its working set is trimmed as memory runs short. A
// page that can't be had any more is a zero page (see Guard).
bool FileView::Touch(size_t /*at*/, size_t /*count*/) const { return true; }
void FileView::Release(size_t /*at*/, size_t /*count*/) const {}

FileView File::Map(uint64_t offset, size_t count) {
  FileView view;
  const HANDLE h = AsHandle(handle_);
  const KeepLastError keep;
  if (count == 0 || device_ || GetFileType(h) != FILE_TYPE_DISK) return view;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uint64_t start = offset & ~static_cast<uint64_t>(info.dwAllocationGranularity - 1);
  const auto length = static_cast<size_t>(offset - start + count);
  const HANDLE mapping = CreateFileMappingA(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return view;
  // The view keeps the mapping alive on its own.
  void* base = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                             static_cast<DWORD>(start), length);
  CloseHandle(mapping);
  if (!base) return view;
  const auto begin = reinterpret_cast<uintptr_t>(base);
  const int guard = Guard(begin, begin + length);
  if (guard < 0) {  // unguarded, a lost page would end the run: read instead
    UnmapViewOfFile(base);
    return view;
  }
  view.base_ = base;
  view.length_ = length;
  view.data_ = static_cast<const uint8_t*>(base) + (offset - start);
  view.guard_ = guard;
  return view;
}

uint32_t File::LogicalSectorSize() { return device_ && alignment_ > 1 ? alignment_ : 0; }

int64_t File::Size() {
  const HANDLE h = AsHandle(handle_);
  const KeepLastError keep;
  if (device_) {
    GET_LENGTH_INFORMATION length{};
    DWORD got = 0;
    if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got,
                        nullptr) &&
        got >= sizeof length)
      return length.Length.QuadPart;
    // Not a disk driver's device (wine serves "\\.\D:" from a plain
    // file): the file's own size, when it has one.
  }
  // A pipe or a console has no size, whatever GetFileSizeEx says of it (0
  // for a FIFO under wine, which would read as an empty source).
  if (GetFileType(h) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size)) return size.QuadPart;
  return -1;
}

bool ProbeDevice(const std::string& path) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Present when the handle, as a signed 32-bit value, is above 0.
  const auto value = static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
  if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  return value > 0;
}

std::string FullPathName(const std::string& path) {
  std::string full(MAX_PATH, '\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);  // n counts the terminating zero when the buffer is short
  }
}

uint32_t LastErrorCode() { return GetLastError(); }

void SetLastErrorCode(uint32_t code) { SetLastError(code); }

std::string SystemErrorText(uint32_t code) {
  char text[256];
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      nullptr, code, 0, text, sizeof text, nullptr);
  if (n > sizeof text) n = 0;
  while (n > 0 && (static_cast<unsigned char>(text[n - 1]) <= ' ' || text[n - 1] == '.')) --n;
  return std::string(text, n);
}

bool SameTextIgnoreCase(const std::string& a, const std::string& b) {
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

std::vector<std::string> CommandLineArguments(int, char**) {
  // The process's own command line, not the C run-time's argv: the
  // quoting rules are ours, and mingw's argv would expand wildcards.
  const char* line = GetCommandLineA();
  std::vector<std::string> words = SplitCommandLine(line ? line : "");
  if (!words.empty()) words.erase(words.begin());
  return words;
}

namespace {
char LocaleChar(LCTYPE what, char fallback) {
  char value[8];
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, what, value, sizeof value) >= 2 && value[0] != '\0')
    return value[0];
  return fallback;
}
}  // namespace

Separators ReadLocaleSeparators() {
  Separators s;
  s.Decimal = LocaleChar(LOCALE_SDECIMAL, s.Decimal);
  s.Date = LocaleChar(LOCALE_SDATE, s.Date);
  s.Time = LocaleChar(LOCALE_STIME, s.Time);
  return s;
}

std::vector<DeviceCandidate> DeviceCandidates() {
  std::vector<DeviceCandidate> out;
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    out.push_back({std::string("\\\\.\\") + letter + ":", 0});
  for (int drive = 0; drive <= 16; ++drive)
    out.push_back({"\\\\.\\PhysicalDrive" + std::to_string(drive), 1});
  return out;
}

CalendarTime DosStampToCalendar(uint16_t date, uint16_t time) {
  FILETIME file{};
  SYSTEMTIME calendar{};
  DosDateTimeToFileTime(date, time, &file);
  FileTimeToSystemTime(&file, &calendar);
  CalendarTime t;
  t.Year = calendar.wYear;
  t.Month = calendar.wMonth;
  t.Day = calendar.wDay;
  t.Hour = calendar.wHour;
  t.Minute = calendar.wMinute;
  t.Second = calendar.wSecond;
  return t;
}

// Large pages on Windows need a privilege that a user's console lacks.
void AdviseLargeBlock(void*, size_t) {}

uint64_t PeakMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

void InitConsole() {
  // Output goes through WriteFile on the standard handles, byte for byte;
  // the C streams are put in binary mode too, so nothing anywhere turns
  // LF into CR LF behind the console layer's back.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// ERROR_NO_DATA is what Windows gives once the reader has closed its end;
// wine gives ERROR_PIPE_NOT_CONNECTED.
bool ReaderHasGone(uint32_t code) {
  return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
}

// Windows has no SIGPIPE: a quiet end with the status given.
int EndForClosedOutput(int status) { return status; }

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool StderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

uint32_t StdoutColumns() {
  const KeepLastError keep;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<uint32_t>(columns) : 0;
}

// Consoles before Windows 10 refuse the mode: their output stays plain.
bool EnableStdoutEscapes() {
  const KeepLastError keep;
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return false;
  constexpr DWORD kEscapes = ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  return (mode & kEscapes) != 0 || SetConsoleMode(h, mode | kEscapes) != 0;
}

std::string EnvironmentText(const char* name) {
  const KeepLastError keep;
  std::string value(256, '\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero when the buffer is short
  }
}

namespace {
bool WriteAll(DWORD which, const char* data, size_t count) {
  const HANDLE h = GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  while (count) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, size_t{1} << 20));
    DWORD wrote = 0;
    if (!WriteFile(h, data, chunk, &wrote, nullptr) || wrote == 0) return false;
    data += wrote;
    count -= wrote;
  }
  return true;
}
}  // namespace

namespace {
// Standard output as UTF-8 text on a console (SetStdoutUtf8): the bytes of
// a character that a flush cut wait here for the rest.
struct Utf8Console {
  bool On = false;
  std::string Pending;
};
Utf8Console& Utf8Output() {
  static Utf8Console state;
  return state;
}

// Where the last whole character of `text` ends: before a lead byte whose
// sequence is not complete.
size_t WholeCharacters(const std::string& text) {
  size_t i = text.size();
  while (i > 0 && text.size() - i < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80)
    --i;
  if (i == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > 1 && text.size() - (i - 1) < need ? i - 1 : text.size();
}

bool WriteConsoleUtf8(const char* data, size_t count) {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  Utf8Console& state = Utf8Output();
  std::string text = std::move(state.Pending);
  text.append(data, count);
  const size_t whole = WholeCharacters(text);
  state.Pending.assign(text, whole, std::string::npos);
  size_t from = 0;
  while (from < whole) {
    // Pieces of up to 32 KiB, cut before a character's continuation bytes.
    size_t to = std::min(whole, from + (size_t{1} << 15));
    while (to < whole && to > from && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) --to;
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data() + from,
                                          static_cast<int>(to - from), nullptr, 0);
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data() + from, static_cast<int>(to - from), wide.data(),
                        units);
    const wchar_t* p = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left) {
      DWORD wrote = 0;
      if (!WriteConsoleW(h, p, left, &wrote, nullptr) || wrote == 0) return false;
      p += wrote;
      left -= wrote;
    }
    from = to;
  }
  return true;
}
}  // namespace

void SetStdoutUtf8() { Utf8Output().On = StdoutIsTerminal(); }

bool WriteStdout(const char* data, size_t count) {
  if (Utf8Output().On) return WriteConsoleUtf8(data, count);
  return WriteAll(STD_OUTPUT_HANDLE, data, count);
}
bool WriteStderr(const char* data, size_t count) { return WriteAll(STD_ERROR_HANDLE, data, count); }

int64_t ReadStdin(char* buffer, size_t count) {
  const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return 0;
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(count, size_t{1} << 20));
  if (!ReadFile(h, buffer, want, &got, nullptr)) {
    // The writer of a pipe closing its end is the pipe's end of input.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return -1;
  }
  return got;
}

}  // namespace fatscope::platform

namespace fatscope::platform {

namespace {

std::wstring Widened(const std::string& text, UINT codePage) {
  if (text.empty()) return {};
  const int units =
      MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0)
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        units);
  return wide;
}

std::string Narrowed(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  return text;
}

// FILETIME of a count of seconds since 1970 (UTC).
FILETIME FileTimeOf(int64_t unixSeconds) {
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000u;
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

bool SetTimes(HANDLE h, int64_t unixSeconds) {
  const FILETIME t = FileTimeOf(unixSeconds);
  return SetFileTime(h, nullptr, &t, &t) != 0;
}

// What a folder of the output tree is opened with: for its times, and
// for making its entries relative to its handle.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE |
                                      FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES |
                                      FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;

// Opens `name` in the folder `parent` relative to its handle, so that no
// path from the root is walked again (a folder above renamed or replaced
// by a link meanwhile changes nothing), and never through a reparse point
// at the name. Null with the last error set on failure; `status` the
// system's own code.
HANDLE OpenBelow(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                 ULONG options, NTSTATUS& status) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  status = NtCreateFile(
      &h, access, &object, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE,
      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return nullptr;
  }
  return h;
}

// The path the system gives an open file, \\?\ form; empty when it
// gives none.
std::wstring FinalPath(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);
  }
}

// Whether the folder `child`, opened as `name` below `parent`, is a real
// folder there: no reparse point (Windows opens the point itself), and its
// path the parent's and the name (wine follows a host's symbolic link
// without a word, to wherever it leads: only the path tells).
bool IsRealChild(HANDLE parent, HANDLE child, const std::wstring& name) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(child, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  std::wstring want = FinalPath(parent);
  const std::wstring got = FinalPath(child);
  if (want.empty() || got.empty()) return false;
  if (want.back() != L'\\') want += L'\\';
  want += name;
  return CompareStringOrdinal(want.data(), static_cast<int>(want.size()), got.data(),
                              static_cast<int>(got.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

HostFile::~HostFile() {
  if (handle_ != kNoHandle) CloseHandle(AsHandle(handle_));
}

namespace {

// The volume and index that name an existing file; false when it can't be
// opened.
bool FileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
  const HANDLE h =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool got = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return got;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A name in the device namespace: "\\.\C:", "\\.\PhysicalDrive0",
// "\\?\Volume{...}", "\\?\GLOBALROOT\...". Under "\\?\" only a drive path,
// a share and a path inside a volume name a file.
bool NamesDevice(const std::wstring& path) {
  if (path.size() < 4 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || !IsSeparator(path[3]))
    return false;
  if (path[2] == L'.') return true;
  if (path[2] != L'?') return false;
  const std::wstring rest = path.substr(4);
  const bool drive =
      rest.size() >= 4 && iswalpha(rest[0]) && rest[1] == L':' && IsSeparator(rest[2]);
  const bool share =
      rest.size() >= 5 && _wcsnicmp(rest.c_str(), L"UNC", 3) == 0 && IsSeparator(rest[3]);
  const size_t close = rest.find(L'}');
  const bool inVolume = _wcsnicmp(rest.c_str(), L"Volume{", 7) == 0 &&
                        close != std::wstring::npos && close + 2 < rest.size() &&
                        IsSeparator(rest[close + 1]);
  return !drive && !share && !inVolume;
}

// The volume name ("\\?\Volume{...}\") of the volume that holds `path`;
// empty when the system can't tell.
std::wstring VolumeOf(const std::wstring& path) {
  wchar_t mount[MAX_PATH + 1] = {}, volume[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(path.c_str(), mount, MAX_PATH) ||
      !GetVolumeNameForVolumeMountPointW(mount, volume, MAX_PATH))
    return {};
  return volume;
}

// The volume name of the volume device `device` ("\\.\E:",
// "\\?\Volume{...}"); empty for other devices and when the system can't
// tell.
std::wstring VolumeOfDevice(const std::wstring& device) {
  wchar_t volume[MAX_PATH + 1] = {};
  std::wstring mount;
  if (device.size() == 6 && iswalpha(device[4]) && device[5] == L':')
    mount = device.substr(4) + L"\\";  // "\\.\E:" is the volume mounted at "E:\"
  else
    mount = L"\\\\?\\" + device.substr(4) + L"\\";
  if (!GetVolumeNameForVolumeMountPointW(mount.c_str(), volume, MAX_PATH)) return {};
  return volume;
}

// The number of the whole disk `device` names; false for anything else.
bool WholeDiskNumber(const std::wstring& device, DWORD& disk) {
  const HANDLE h = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  STORAGE_DEVICE_NUMBER number{};
  const bool whole = DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                     sizeof number, &got, nullptr) &&
                     got >= sizeof number && number.DeviceType == FILE_DEVICE_DISK &&
                     number.PartitionNumber == 0;
  CloseHandle(h);
  disk = number.DeviceNumber;
  return whole;
}

// Whether the volume named `volume` ("\\?\Volume{...}\") lies on disk
// `disk`, in one of its extents (a spanned volume has several).
bool VolumeOnDisk(std::wstring volume, DWORD disk) {
  if (!volume.empty() && IsSeparator(volume.back())) volume.pop_back();  // the device itself
  const HANDLE h = CreateFileW(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  constexpr DWORD kMostExtents = 32;
  alignas(VOLUME_DISK_EXTENTS) char
      buffer[sizeof(VOLUME_DISK_EXTENTS) + (kMostExtents - 1) * sizeof(DISK_EXTENT)];
  DWORD got = 0;
  bool on = false;
  if (DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer, sizeof buffer,
                      &got, nullptr)) {
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer);
    for (DWORD i = 0; i < extents->NumberOfDiskExtents && i < kMostExtents; ++i)
      on = on || extents->Extents[i].DiskNumber == disk;
  }
  CloseHandle(h);
  return on;
}

// Whether the file `path` would lie on the source device `source`: on the
// volume it names, or on a volume of the whole disk it names.
bool StoredOnSource(const std::wstring& path, const std::wstring& source) {
  if (!NamesDevice(source)) return false;
  const std::wstring volume = VolumeOf(path);
  if (volume.empty()) return false;
  const std::wstring sourceVolume = VolumeOfDevice(source);
  if (!sourceVolume.empty()) return _wcsicmp(volume.c_str(), sourceVolume.c_str()) == 0;
  DWORD disk = 0;
  return WholeDiskNumber(source, disk) && VolumeOnDisk(volume, disk);
}

}  // namespace

HostFile HostFile::Replace(const std::string& path, const std::string& source, Refused& refused) {
  HostFile f;
  refused = Refused::NotRefused;
  const std::wstring wide = Widened(path, CP_ACP), sourceWide = Widened(source, CP_ACP);
  {
    const KeepLastError keep;
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    if (NamesDevice(wide)) {
      refused = Refused::Device;
    } else if (FileIdentity(wide, x) && FileIdentity(sourceWide, y) &&
               x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
               x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow) {
      refused = Refused::Source;  // by any name (the open would only meet our sharing mode)
    } else if (StoredOnSource(wide, sourceWide)) {
      refused = Refused::StoredOn;
    }
  }
  if (refused != Refused::NotRefused) return f;
  // OPEN_ALWAYS, not CREATE_ALWAYS: a file refused below is left as it
  // was (EndHere cuts the old content after writing). A reparse point at
  // the name (a symbolic link, a junction) is opened itself, not followed.
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return f;
  // A pipe or a character device (the console, NUL) is written as it is.
  if (GetFileType(h) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
      refused = Refused::Device;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      refused = Refused::Link;
  }
  if (refused != Refused::NotRefused) {
    CloseHandle(h);
    return f;
  }
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

// Where writing stopped is the file's end; a pipe or a console has none.
bool HostFile::EndHere() {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  return GetFileType(h) != FILE_TYPE_DISK || SetEndOfFile(h) != 0;
}

bool HostFile::Write(const void* data, size_t count) {
  const auto* p = static_cast<const char*>(data);
  while (count) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(count, size_t{1} << 30));
    DWORD wrote = 0;
    if (!WriteFile(AsHandle(handle_), p, piece, &wrote, nullptr) || wrote == 0) return false;
    p += wrote;
    count -= wrote;
  }
  return true;
}

bool HostFile::SetModified(int64_t unixSeconds) { return SetTimes(AsHandle(handle_), unixSeconds); }

bool HostFile::Close() {
  const HANDLE h = AsHandle(handle_);
  handle_ = kNoHandle;
  return CloseHandle(h) != 0;
}

HostDir::~HostDir() { Close(); }

void HostDir::Close() noexcept {
  if (handle_ != kNoHandle) CloseHandle(AsHandle(handle_));
  handle_ = kNoHandle;
}

HostDir HostDir::OpenRoot(const std::string& path, Made& made) {
  HostDir d;
  // The command line's code page; the full path with the \\?\ prefix, so
  // that a long one is not cut at MAX_PATH.
  const std::wstring given = Widened(path, CP_ACP);
  const DWORD units = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  std::wstring full(units, L'\0');
  if (units == 0 || GetFullPathNameW(given.c_str(), units, full.data(), nullptr) == 0) {
    made = Made::Failed;
    return d;
  }
  full.resize(wcslen(full.c_str()));
  if (full.rfind(L"\\\\", 0) == 0) {
    if (full.rfind(L"\\\\?\\", 0) != 0) full = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    full = L"\\\\?\\" + full;
  }
  while (full.size() > 7 && full.back() == L'\\') full.pop_back();
  made = CreateDirectoryW(full.c_str(), nullptr) ? Made::Created : Made::Existed;
  if (made == Made::Existed && GetLastError() != ERROR_ALREADY_EXISTS) {
    made = Made::Failed;
    return d;
  }
  // The root may be a link the user made; only what lies below it must
  // not be.
  const HANDLE h = CreateFileW(full.c_str(), kFolderAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    made = Made::Failed;
    return d;
  }
  d.handle_ = reinterpret_cast<intptr_t>(h);
  return d;
}

HostDir HostDir::Child(const std::string& name, Made& made) const {
  HostDir d;
  const HANDLE parent = AsHandle(handle_);
  const std::wstring wide = Widened(name, CP_UTF8);
  // Made, or else opened as it is; held without delete sharing, so that
  // it can't be renamed or replaced while we write in it.
  NTSTATUS status;
  made = Made::Created;
  HANDLE h = OpenBelow(parent, wide, kFolderAccess, FILE_CREATE, FILE_DIRECTORY_FILE, status);
  if (!h && status == static_cast<NTSTATUS>(0xC0000035L)) {  // STATUS_OBJECT_NAME_COLLISION
    made = Made::Existed;
    h = OpenBelow(parent, wide, kFolderAccess, FILE_OPEN, FILE_DIRECTORY_FILE, status);
    if (h && !IsRealChild(parent, h, wide)) {
      CloseHandle(h);
      h = nullptr;
      SetLastError(ERROR_DIRECTORY);
    }
  }
  if (!h) {
    made = Made::Failed;
    return d;
  }
  d.handle_ = reinterpret_cast<intptr_t>(h);
  return d;
}

HostFile HostDir::NewFile(const std::string& name, Made& made) const {
  HostFile f;
  // FILE_CREATE: never an existing file, nor one behind a reparse point
  // that stands at the name. DELETE: Discard's.
  NTSTATUS status;
  const HANDLE h = OpenBelow(AsHandle(handle_), Widened(name, CP_UTF8),
                             GENERIC_WRITE | FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE,
                             FILE_CREATE, FILE_NON_DIRECTORY_FILE, status);
  if (!h) {
    const DWORD e = GetLastError();
    made = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? Made::Existed : Made::Failed;
    return f;
  }
  made = Made::Created;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

bool HostDir::Discard(HostFile& file, const std::string& name) const {
  HANDLE h = AsHandle(file.handle_);
  file.handle_ = HostFile::kNoHandle;
  if (h == AsHandle(HostFile::kNoHandle)) {  // closed already: found again by its name
    NTSTATUS status;
    h = OpenBelow(AsHandle(handle_), Widened(name, CP_UTF8), DELETE | SYNCHRONIZE, FILE_OPEN,
                  FILE_NON_DIRECTORY_FILE, status);
    if (!h) return false;
  }
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  const bool removed = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
  CloseHandle(h);
  return removed;
}

HostDirId HostDir::Id() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(AsHandle(handle_), &info)) return {};
  return {info.dwVolumeSerialNumber,
          static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

HostDir HostDir::Parent(const HostDirId& above) const {
  HostDir d;
  // NtCreateFile takes no "..": the folder above by its path now, taken
  // only when it is the one we left.
  std::wstring path = FinalPath(AsHandle(handle_));
  const size_t cut = path.rfind(L'\\');
  if (path.empty() || cut == std::wstring::npos) return d;
  path.resize(cut);
  const HANDLE h = CreateFileW(path.c_str(), kFolderAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return d;
  d.handle_ = reinterpret_cast<intptr_t>(h);
  if (!(d.Id() == above)) {
    d.Close();
    SetLastError(ERROR_PATH_NOT_FOUND);
  }
  return d;
}

bool HostDir::SetModified(int64_t unixSeconds) { return SetTimes(AsHandle(handle_), unixSeconds); }

std::string FoldedHostName(const std::string& name) {
  // Upper case character by character, as NTFS's upcase table compares
  // names; no locale's rules.
  const std::wstring wide = Widened(name, CP_UTF8);
  std::wstring upper(wide.size(), L'\0');
  if (wide.empty() ||
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                    static_cast<int>(wide.size()), upper.data(), static_cast<int>(upper.size()),
                    nullptr, nullptr, 0) != static_cast<int>(wide.size()))
    return name;
  return Narrowed(upper);
}

}  // namespace fatscope::platform
