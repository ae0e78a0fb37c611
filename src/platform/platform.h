// The one door to the operating system. Everything above this header is
// portable C++; only platform_posix.cpp and platform_win32.cpp include
// system headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/conventions.h"

namespace fatscope::platform {

// A read-only view of part of a file, mapped into memory; unmapped when
// destroyed. Empty when the file could not be mapped.

class FileView {
 public:
  FileView() = default;
  ~FileView();
  FileView(FileView&& other) noexcept
      : base_(other.base_), length_(other.length_), data_(other.data_), guard_(other.guard_) {
    other.base_ = nullptr;
    other.guard_ = kNoGuard;
  }
  FileView& operator=(FileView&&) = delete;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  const uint8_t* Data() const { return base_ ? data_ : nullptr; }
  // False once the file was cut under the view: the bytes past its new end
  // read as zeros since, and whatever was made of them is void.
  bool Intact() const;
  // For a view far larger than is used at once (its pages come in as they
  // are first touched): the pages of the `count` bytes at `at` (from
  // Data()) brought in ahead of their use, false when the file no longer
  // holds them all (a touch would read zeros: read the bytes instead); and
  // let go once used, so that no more than a run's pages stay mapped.
  bool Touch(size_t at, size_t count) const;
  void Release(size_t at, size_t count) const;

 private:
  friend class File;
  static constexpr int kNoGuard = -1;
  void* base_ = nullptr;  // where the mapping begins, at an aligned offset
  size_t length_ = 0;
  const uint8_t* data_ = nullptr;
  int guard_ = kNoGuard;  // the guard slot that watches it
};

// A source opened for reading: an image file or a raw device. Owns its
// handle and closes it on destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept
      : handle_(other.handle_), device_(other.device_), alignment_(other.alignment_) {
    other.handle_ = kNoHandle;
  }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      device_ = other.device_;
      alignment_ = other.alignment_;
      other.handle_ = kNoHandle;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return handle_ != kNoHandle; }

  // Reads up to `count` bytes at byte `offset`. Returns the number of bytes
  // read (0 at or past the end), or -1 when the system refuses the read.
  // Short reads are retried internally until the end of the source.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t count);

  // Size of the source in bytes, or -1 when the system can't tell.
  int64_t Size();

  // True for a raw device (block or character device, "\\.\" names).
  bool IsDevice() const { return device_; }

  // Alignment in bytes that device reads need (1 for files and for
  // devices that accept any offset).
  uint32_t Alignment() const { return alignment_; }

  // The logical sector size a disk device reports, or 0 for files and for
  // devices that don't tell.
  uint32_t LogicalSectorSize();

  // A view of the `count` bytes at `offset` of a regular file, where that
  // is faster than reading them, and never of a device (whose read errors
  // a view could not report). The file can shrink or vanish under it (a
  // cut on POSIX; on Windows, where the sharing mode keeps writers out, a
  // card pulled out of its reader): the view is guarded, so its lost
  // bytes read as zeros and Intact() turns false, not a signal or an
  // unhandled exception. Empty otherwise: then read the bytes.
  FileView Map(uint64_t offset, size_t count);

  // Opens `path` read-only, letting others read but not write. On failure
  // returns a closed File and the last error code is set.
  static File OpenForReading(const std::string& path);

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
  bool device_ = false;
  uint32_t alignment_ = 1;
  void Close() noexcept;
};

// Where files taken out of a volume are written. Names given to a HostDir
// are single components, made safe by the caller; each is created under
// the directory's own handle and exclusively, and no link (a symlink; a
// reparse point on Windows) is ever followed below the root.
enum class Made { Created, Existed, Failed };

// Why an output file was not opened for writing.
enum class Refused {
  NotRefused,
  Link,      // a link at the name
  Device,    // a device that stores data (a disk, a partition, a raw device)
  Source,    // the source itself
  Holds,     // a file the source is stored in
  StoredOn,  // a file stored on the source
};

// A file created for writing; closed on destruction.
class HostFile {
 public:
  HostFile() = default;
  ~HostFile();
  HostFile(HostFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  HostFile& operator=(HostFile&&) = delete;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  bool IsOpen() const { return handle_ != kNoHandle; }
  // A file the user named for an output (--map=FILE.svg): created, or
  // written over from its start when it exists; EndHere then cuts what is
  // left of the old content. A pipe, a terminal or the null device is
  // written to as it is. Never a device that stores data, never a link at
  // the name (one to a pipe or a terminal, as /dev/stdout is, aside), and
  // never a file that shares storage with `source`: the source itself,
  // a file it is stored in (a loop device's backing file), or a file
  // stored on it (in a file system on it or on one of its partitions).
  // Closed on failure, with `refused` telling which of
  // these it was, or NotRefused and the error code set.
  static HostFile Replace(const std::string& path, const std::string& source, Refused& refused);
  // Ends a regular file at the bytes written so far; false on failure.
  bool EndHere();
  // Writes all `count` bytes; false on failure (the error code tells why).
  bool Write(const void* data, size_t count);
  // Sets the access and modification times to `unixSeconds` (UTC).
  bool SetModified(int64_t unixSeconds);
  // Closes the file; false when the system reports a failure at close.
  bool Close();

 private:
  friend class HostDir;
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
};

// Which directory a HostDir is, kept while it is closed: the volume and
// the file's number there.
struct HostDirId {
  uint64_t Volume = 0;
  uint64_t Index = 0;
  bool operator==(const HostDirId&) const = default;
};

class HostDir {
 public:
  HostDir() = default;
  ~HostDir();
  HostDir(HostDir&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  HostDir& operator=(HostDir&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = kNoHandle;
    }
    return *this;
  }
  HostDir(const HostDir&) = delete;
  HostDir& operator=(const HostDir&) = delete;
  bool IsOpen() const { return handle_ != kNoHandle; }

  // The root of the output: `path` as the user gave it (links in it are
  // the user's own and followed), created when missing (its parent must
  // exist), then opened. A closed HostDir with the error code set on
  // failure.
  static HostDir OpenRoot(const std::string& path, Made& made);
  // The directory `name` below this one: created, or one that exists and
  // is a real directory (never a link); opened.
  HostDir Child(const std::string& name, Made& made) const;
  // A new file `name` below this one; never one that exists (Existed),
  // never through a link.
  HostFile NewFile(const std::string& name, Made& made) const;
  // Closes `file`, made here as `name` by NewFile, and removes it: a file
  // that could not be written whole. False when it stays.
  bool Discard(HostFile& file, const std::string& name) const;
  // Which directory this is; all zero when the system can't tell.
  HostDirId Id() const;
  // The directory above this one, opened again: closed, with the error
  // code set, unless it is the directory `above` names (a folder moved
  // meanwhile is not followed).
  HostDir Parent(const HostDirId& above) const;
  // Sets this directory's access and modification times.
  bool SetModified(int64_t unixSeconds);

 private:
  static constexpr intptr_t kNoHandle = -1;
  void Close() noexcept;
  intptr_t handle_ = kNoHandle;
};

// Folders of the output tree held open at once along the current path
// (the rest are closed and opened again with Parent): POSIX limits a
// process's descriptors, often to 1,024; Windows gives millions of
// handles, and its Parent would walk a path.
#ifdef _WIN32
inline constexpr size_t kHostDirsHeld = SIZE_MAX;
#else
inline constexpr size_t kHostDirsHeld = 64;
#endif

// The form of a host name that two names take alike when the host's file
// system takes them for one: ASCII letters folded on POSIX (for the
// case-blind file systems it may write to), every letter as NTFS's upcase
// table folds it on Windows.
std::string FoldedHostName(const std::string& name);

// True when `path` opens for reading with sharing for readers and writers;
// the handle is closed at once and nothing is read.
bool ProbeDevice(const std::string& path);

// `path` made absolute against the current directory, without touching the
// file system beyond the current directory's name.
std::string FullPathName(const std::string& path);

// The calling thread's last error code (errno on POSIX).
uint32_t LastErrorCode();

// Sets the calling thread's last error code again (errno on POSIX).
void SetLastErrorCode(uint32_t code);

// The system's text for an error code, trailing blanks and periods removed;
// empty when the system has none.
std::string SystemErrorText(uint32_t code);

// Case-insensitive equality in the user's locale.
bool SameTextIgnoreCase(const std::string& a, const std::string& b);

// The command-line arguments after the program's own name, empty ones
// included (an empty "$IMG" is a source that can't be opened).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The user's separators (see conventions.h).
Separators ReadLocaleSeparators();

// A device the menu may offer: its name and whether it is a whole disk
// (tag 1, read with its master boot record) or a volume (tag 0).
struct DeviceCandidate {
  std::string Name;
  int Tag = 0;
};
// Candidate device names in menu order: volumes first, then whole disks.
std::vector<DeviceCandidate> DeviceCandidates();

// Calendar fields of a DOS stamp that is known to be valid (see
// IsValidDosStamp), without time-zone shift.
struct CalendarTime {
  uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};
#ifdef _WIN32
CalendarTime DosStampToCalendar(uint16_t date, uint16_t time);
#else
// POSIX has no such conversion: a valid stamp's fields are its calendar
// fields. Inline, since the listing converts one stamp per entry and the
// compiler can then fold the conversion away.
inline CalendarTime DosStampToCalendar(uint16_t date, uint16_t time) {
  CalendarTime t;
  t.Year = static_cast<uint16_t>(1980 + (date >> 9));
  t.Month = static_cast<uint16_t>(date >> 5 & 0xF);
  t.Day = static_cast<uint16_t>(date & 0x1F);
  t.Hour = static_cast<uint16_t>(time >> 11);
  t.Minute = static_cast<uint16_t>(time >> 5 & 0x3F);
  t.Second = static_cast<uint16_t>((time & 0x1F) * 2);
  return t;
}
#endif

// A hint that the `count` bytes at `data`, not yet touched, are about to be
// filled: where the system offers it, they are backed by large pages, so a
// FAT or directory chain of hundreds of MiB costs a few hundred page faults
// instead of tens of thousands. Blocks under 4 MiB are left alone.
void AdviseLargeBlock(void* data, size_t count);

// The process's peak resident memory so far, in bytes; 0 where unknown.
uint64_t PeakMemoryBytes();

// Console plumbing. Standard output is written raw (no newline
// translation); the console layer adds kLineEnd itself.
void InitConsole();
bool StdoutIsTerminal();
bool StderrIsTerminal();
// Columns of the terminal that standard output is; 0 when it is none or
// the system does not tell.
uint32_t StdoutColumns();
// Asks the terminal of standard output to take colour escapes (a Windows
// console must be switched to them); false when it can't.
bool EnableStdoutEscapes();
// The value of the environment variable `name`; empty when it is unset.
std::string EnvironmentText(const char* name);
// Writes all bytes; false on failure (closed pipe, full disk, ...).
bool WriteStdout(const char* data, size_t count);
// From now on standard output is UTF-8 text. Redirected, its bytes are
// written as they are (on both builds); a Windows console is given the same
// characters through its wide-character call instead (bytes that are not
// UTF-8 show as U+FFFD there).
void SetStdoutUtf8();
bool WriteStderr(const char* data, size_t count);
// Reads up to `count` bytes of standard input; 0 at the end, -1 on error.
int64_t ReadStdin(char* buffer, size_t count);
// A failed write's error code says that the reading end of the pipe was
// closed (EPIPE; ERROR_NO_DATA, ERROR_BROKEN_PIPE or ERROR_PIPE_NOT_CONNECTED
// on Windows).
bool ReaderHasGone(uint32_t code);
// Ends the process as tools in a pipeline end when their reader has gone:
// on POSIX by SIGPIPE (the shell's status 141); elsewhere, with no such
// signal, it returns `status` to end with.
int EndForClosedOutput(int status);

}  // namespace fatscope::platform
