// POSIX backend: Linux and other Unix-like systems.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/platform.h"

namespace fatscope::platform {

File::~File() { Close(); }

void File::Close() noexcept {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

File File::OpenForReading(const std::string& path) {
  File f;
  // Read-only; O_NOCTTY so a terminal device named by mistake can't become
  // our controlling terminal; O_NONBLOCK so a FIFO without a writer can't
  // hold the open for ever (its first positioned read then fails).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return f;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return f;
  }
  // Reads block as usual from here on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return f;
  }
  f.handle_ = fd;
  f.device_ = ::fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
  return f;
}

int64_t File::ReadAt(uint64_t offset, void* buffer, size_t count) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const size_t chunk = std::min<size_t>(count - done, size_t{1} << 30);
    const ssize_t got =
        ::pread(static_cast<int>(handle_), out + done, chunk, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return done ? static_cast<int64_t>(done) : -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t File::Size() {
  const int fd = static_cast<int>(handle_);
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return st.st_size;
#ifdef BLKGETSIZE64
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return static_cast<int64_t>(bytes);
  }
#endif
  return -1;
}

namespace {

// Views of files that another process may cut while they are mapped. A
// touch of a page past the new end raises SIGBUS; the handler maps zero
// pages over the rest of that view, marks it lost and lets the touch go
// on, so the run reads zeros there and the view's owner turns the mark
// into "Stream read error". A signal handler reaches nothing but what is
// global: these slots are the one such state of the platform layer,
// written only by Map and the view's destructor, and read by the handler.
constexpr size_t kGuardSlots = 8;
struct GuardSlot {
  std::atomic<uintptr_t> Begin{0}, End{0};  // the mapping; Begin 0: free
  std::atomic<bool> Lost{false};
};
GuardSlot g_guards[kGuardSlots];
uintptr_t g_pageBytes = 0;
struct sigaction g_otherBusHandler {};

void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardSlot& slot : g_guards) {
    const uintptr_t begin = slot.Begin.load(), end = slot.End.load();
    if (begin == 0 || at < begin || at >= end) continue;
    const uintptr_t page = at & ~(g_pageBytes - 1);
    if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      slot.Lost.store(true);
      return;  // the touch is made again, of a zero page
    }
  }
  // Not a guarded view: what would have happened without the guard.
  if (g_otherBusHandler.sa_flags & SA_SIGINFO) {
    if (g_otherBusHandler.sa_sigaction)
      return g_otherBusHandler.sa_sigaction(signal, info, context);
  } else if (g_otherBusHandler.sa_handler != SIG_DFL && g_otherBusHandler.sa_handler != SIG_IGN) {
    return g_otherBusHandler.sa_handler(signal);
  }
  ::signal(SIGBUS, SIG_DFL);                // a touch is made again, and ends the run
  if (info->si_code <= 0) ::raise(SIGBUS);  // sent, not a touch: it ends the run now
}

// A free slot for [begin, end), the handler installed; -1 when none is free.
int Guard(uintptr_t begin, uintptr_t end) {
  if (g_pageBytes == 0) {
    g_pageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_otherBusHandler) != 0) {
      g_pageBytes = 0;
      return -1;
    }
  }
  for (size_t i = 0; i < kGuardSlots; ++i) {
    uintptr_t free = 0;
    GuardSlot& slot = g_guards[i];
    if (!slot.Begin.compare_exchange_strong(free, begin)) continue;
    slot.Lost.store(false);
    slot.End.store(end);  // until now 0, which no address is below
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

FileView::~FileView() {
  if (!base_) return;
  if (guard_ != kNoGuard) {
    g_guards[guard_].End.store(0);
    g_guards[guard_].Begin.store(0);
  }
  ::munmap(base_, length_);
}

bool FileView::Intact() const { return guard_ == kNoGuard || !g_guards[guard_].Lost.load(); }

namespace {

// madvise over the whole pages of the mapping at `base` (of `length`
// bytes) that hold the `count` bytes at `at` from `data`; its result, or
// 0 when there is nothing to advise.
int AdvisePages(void* base, size_t length, const uint8_t* data, size_t at, size_t count,
                int advice) {
  if (!base || count == 0) return 0;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(base);
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + at) & ~(page - 1);
  const uintptr_t to = std::min(reinterpret_cast<uintptr_t>(data) + at + count, begin + length);
  if (from < begin || to <= from) return 0;
  return ::madvise(reinterpret_cast<void*>(from), to - from, advice);
}

}  // namespace

bool FileView::Touch(size_t at, size_t count) const {
#ifdef MADV_POPULATE_READ
  const int savedErrno = errno;
  // EFAULT: a page lies past the file's end now. EINVAL: a system before
  // Linux 5.14, where the touches themselves bring the pages in.
  const bool held =
      AdvisePages(base_, length_, data_, at, count, MADV_POPULATE_READ) == 0 || errno == EINVAL;
  errno = savedErrno;
  return held;
#else
  (void)at;
  (void)count;
  return true;
#endif
}

void FileView::Release(size_t at, size_t count) const {
  // The view is read-only and private: a page let go comes back from the
  // page cache (or, for a page of a cut file, as zeros) when touched again.
  const int savedErrno = errno;
  AdvisePages(base_, length_, data_, at, count, MADV_DONTNEED);
  errno = savedErrno;
}

FileView File::Map(uint64_t offset, size_t count) {
  FileView view;
  const int fd = static_cast<int>(handle_);
  const int savedErrno = errno;  // a view that can't be had is no failure
  struct stat st;
  // Every size: a read into fresh memory costs more, and much more when the
  // large pages it asks for must first be compacted out of a busy page
  // cache (a 256 MiB FAT took twice the CPU time read, and up to seconds).
  if (count == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return view;
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = offset & ~(page - 1);
  const auto length = static_cast<size_t>(offset - start + count);
  // Not populated: a walk touches the pages of the chains it follows, a
  // fault mapping each page's neighbours too; a pass over every FAT entry
  // reads the table in pieces instead (setting up the whole table's page
  // entries took as long as reading it), and a whole source's view brings
  // in a run's pages at a time (FileView::Touch).
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    errno = savedErrno;
    return view;
  }
  const auto begin = reinterpret_cast<uintptr_t>(base);
  const int guard = Guard(begin, begin + length);
  if (guard == FileView::kNoGuard) {  // unguarded, a cut would end the run: read instead
    ::munmap(base, length);
    errno = savedErrno;
    return view;
  }
  view.base_ = base;
  view.length_ = length;
  view.data_ = static_cast<const uint8_t*>(base) + (offset - start);
  view.guard_ = guard;
  return view;
}

uint32_t File::LogicalSectorSize() {
#ifdef BLKSSZGET
  const int fd = static_cast<int>(handle_);
  struct stat st;
  int bytes = 0;
  if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ::ioctl(fd, BLKSSZGET, &bytes) == 0 &&
      bytes > 0)
    return static_cast<uint32_t>(bytes);
#endif
  return 0;
}

bool ProbeDevice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string FullPathName(const std::string& path) {
  // An empty path names nothing, not the current directory.
  if (path.empty()) return path;
  std::string joined;
  if (!path.empty() && path[0] == '/') {
    joined = path;
  } else {
    char cwd[4096];
    joined = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    joined += '/';
    joined += path;
  }
  // Lexical clean-up of ".", ".." and doubled slashes, as the system's
  // own full-path routine does; links are not followed.
  std::string out;
  size_t i = 0;
  while (i < joined.size()) {
    while (i < joined.size() && joined[i] == '/') ++i;
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    const std::string part = joined.substr(i, j - i);
    if (part == "..") {
      const size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = j;
  }
  return out.empty() ? "/" : out;
}

uint32_t LastErrorCode() { return static_cast<uint32_t>(errno); }

void SetLastErrorCode(uint32_t code) { errno = static_cast<int>(code); }

std::string SystemErrorText(uint32_t code) {
  std::string text = std::strerror(static_cast<int>(code));
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

bool SameTextIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

namespace {
// First character of a date or time format that is not part of a
// conversion, e.g. '/' in "%m/%d/%y".
char SeparatorOf(const char* format, char fallback) {
  for (const char* p = format; p && *p; ++p) {
    if (*p == '%') {
      if (*++p == '\0') break;
      continue;
    }
    return *p;
  }
  return fallback;
}

// The locale that `category` takes from the environment, as setlocale
// picks it: LC_ALL, then the category's own variable, then LANG.
const char* LocaleNameOf(const char* category) {
  for (const char* variable : {"LC_ALL", category, "LANG"}) {
    const char* name = std::getenv(variable);
    if (name && *name) return name;
  }
  return "C";
}

// The C locale under its names; its separators are Separators' own.
bool IsCLocale(const char* name) {
  for (const char* c : {"C", "POSIX", "C.UTF-8", "C.utf8"})
    if (std::strcmp(name, c) == 0) return true;
  return false;
}
}  // namespace

Separators ReadLocaleSeparators() {
  Separators s;
  // Nothing to load for the C locale, which most scripted runs have: glibc
  // would still read its alias file to find it.
  if (IsCLocale(LocaleNameOf("LC_NUMERIC")) && IsCLocale(LocaleNameOf("LC_TIME"))) return s;
  // Only the two categories read: loading the user's whole locale opens a
  // file per category, as long as the rest of a small listing's start-up.
  // The process's own locale stays as it is.
  const locale_t user = ::newlocale(LC_NUMERIC_MASK | LC_TIME_MASK, "", locale_t{});
  if (user) {
    const char* decimal = ::nl_langinfo_l(RADIXCHAR, user);
    if (decimal && decimal[0] && !decimal[1]) s.Decimal = decimal[0];
    s.Date = SeparatorOf(::nl_langinfo_l(D_FMT, user), s.Date);
    s.Time = SeparatorOf(::nl_langinfo_l(T_FMT, user), s.Time);
    ::freelocale(user);
  }
  return s;
}

namespace {
long long SysfsNumber(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 ? std::atoll(text) : -1;
}
}  // namespace

std::vector<DeviceCandidate> DeviceCandidates() {
  // Block devices from sysfs: partitions are the volumes, whole disks the
  // drives with a master boot record.
  std::vector<std::string> partitions, disks;
  if (DIR* dir = ::opendir("/sys/class/block")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string name = e->d_name;
      // Empty devices (unused loop devices, card readers without a card)
      // can't hold a volume.
      if (SysfsNumber("/sys/class/block/" + name + "/size") == 0) continue;
      struct stat st;
      const std::string marker = "/sys/class/block/" + name + "/partition";
      (::stat(marker.c_str(), &st) == 0 ? partitions : disks).push_back("/dev/" + name);
    }
    ::closedir(dir);
  }
  std::sort(partitions.begin(), partitions.end());
  std::sort(disks.begin(), disks.end());
  std::vector<DeviceCandidate> out;
  for (auto& p : partitions) out.push_back({p, 0});
  for (auto& d : disks) out.push_back({d, 1});
  return out;
}

uint64_t PeakMemoryBytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
}

void AdviseLargeBlock(void* data, size_t count) {
#ifdef MADV_HUGEPAGE
  if (count < size_t{4} << 20) return;
  // Every page the block touches, so a block that has a mapping of its own
  // keeps one set of flags (a split mapping could no longer be grown in
  // place by realloc).
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = start & ~(page - 1);
  const uintptr_t end = (start + count + page - 1) & ~(page - 1);
  // Only a hint: a system without transparent huge pages refuses it.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)count;
#endif
}

void InitConsole() {
  // A closed output pipe must be a write error, not a kill in the middle of
  // a write: the console layer tells it apart and ends by EndForClosedOutput.
  std::signal(SIGPIPE, SIG_IGN);
}

bool ReaderHasGone(uint32_t code) { return code == EPIPE; }

int EndForClosedOutput(int) {
  // Die by the signal as `yes | head` does, so that the shell and
  // `set -o pipefail` see what they expect of a closed pipe.
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
  std::raise(SIGPIPE);
  return 128 + SIGPIPE;  // the status a shell shows for the signal
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

uint32_t StdoutColumns() {
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// A POSIX terminal takes the escapes as they are.
bool EnableStdoutEscapes() { return true; }

std::string EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

namespace {
bool WriteAll(int fd, const char* data, size_t count) {
  while (count) {
    const ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

bool WriteStdout(const char* data, size_t count) { return WriteAll(STDOUT_FILENO, data, count); }

// Bytes go out as they are: the terminal decodes them.
void SetStdoutUtf8() {}
bool WriteStderr(const char* data, size_t count) { return WriteAll(STDERR_FILENO, data, count); }

int64_t ReadStdin(char* buffer, size_t count) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace fatscope::platform

namespace fatscope::platform {

namespace {

bool SetTimes(int fd, int64_t unixSeconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unixSeconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return ::futimens(fd, times) == 0;
}

}  // namespace

HostFile::~HostFile() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
}

HostFile HostFile::Replace(const std::string& path) {
  HostFile f;
  // Not O_TRUNC: emptying a file whose pages are still being written back
  // waits for that I/O (tens of ms after the last run's write on ext4, which
  // also flushes a file emptied and closed). Writing over it does not wait.
  f.handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (f.handle_ < 0) f.handle_ = kNoHandle;
  return f;
}

bool HostFile::EndHere() {
  const int fd = static_cast<int>(handle_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // A pipe or a device (--map=/dev/stdout) has no end to cut.
  if (!S_ISREG(st.st_mode)) return true;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  return st.st_size <= at || ::ftruncate(fd, at) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

bool HostFile::Write(const void* data, size_t count) {
  return WriteAll(static_cast<int>(handle_), static_cast<const char*>(data), count);
}

bool HostFile::SetModified(int64_t unixSeconds) {
  return SetTimes(static_cast<int>(handle_), unixSeconds);
}

bool HostFile::Close() {
  const int fd = static_cast<int>(handle_);
  handle_ = kNoHandle;
  return ::close(fd) == 0;
}

HostDir::~HostDir() { Close(); }

void HostDir::Close() noexcept {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

namespace {

// Makes the directory `name` under `parent` (AT_FDCWD: the current one)
// unless it exists, then opens it with `flags`; the descriptor, or -1.
int MakeAndOpen(int parent, const std::string& name, int flags, Made& made) {
  made = ::mkdirat(parent, name.c_str(), 0777) == 0 ? Made::Created : Made::Existed;
  if (made == Made::Existed && errno != EEXIST) {
    made = Made::Failed;
    return -1;
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) made = Made::Failed;
  return fd;
}

}  // namespace

HostDir HostDir::OpenRoot(const std::string& path, Made& made) {
  HostDir d;
  d.handle_ = MakeAndOpen(AT_FDCWD, path, 0, made);
  return d;
}

HostDir HostDir::Child(const std::string& name, Made& made) const {
  HostDir d;
  // O_NOFOLLOW: a link that stands at the name (made by someone else, or
  // before the run) fails the open instead of leading out of the tree.
  d.handle_ = MakeAndOpen(static_cast<int>(handle_), name, O_NOFOLLOW, made);
  return d;
}

HostFile HostDir::NewFile(const std::string& name, Made& made) const {
  HostFile f;
  // O_EXCL: never an existing file, and never through a link at the name.
  const int fd = ::openat(static_cast<int>(handle_), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    made = errno == EEXIST ? Made::Existed : Made::Failed;
    return f;
  }
  made = Made::Created;
  f.handle_ = fd;
  return f;
}

bool HostDir::Discard(HostFile& file, const std::string& name) const {
  if (file.IsOpen()) ::close(static_cast<int>(file.handle_));
  file.handle_ = HostFile::kNoHandle;
  return ::unlinkat(static_cast<int>(handle_), name.c_str(), 0) == 0;
}

HostDirId HostDir::Id() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

HostDir HostDir::Parent(const HostDirId& above) const {
  HostDir d;
  // ".." from the open directory: the one it lies in now, whatever path
  // led there.
  const int fd = ::openat(static_cast<int>(handle_), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return d;
  d.handle_ = fd;
  if (!(d.Id() == above)) {
    d.Close();
    errno = ESTALE;
  }
  return d;
}

bool HostDir::SetModified(int64_t unixSeconds) {
  return SetTimes(static_cast<int>(handle_), unixSeconds);
}

std::string FoldedHostName(const std::string& name) {
  std::string folded = name;
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return folded;
}

}  // namespace fatscope::platform
