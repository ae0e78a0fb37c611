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
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// A place a file's bytes live in: a file (its device and inode) or a block
// device (its number).
struct Store {
  bool IsFile = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool operator==(const Store& o) const {
    return IsFile == o.IsFile && Dev == o.Dev && (!IsFile || Ino == o.Ino);
  }
};

// Far more than any real stack of partitions, loop and mapped devices.
constexpr size_t kMostStores = 64;

#ifdef __linux__
// The number in a sysfs "dev" file ("MAJOR:MINOR"); false when unreadable.
bool SysfsDevice(const std::string& dir, dev_t& dev) {
  const int fd = ::open((dir + "/dev").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  unsigned major = 0, minor = 0;
  if (n <= 0 || std::sscanf(text, "%u:%u", &major, &minor) != 2) return false;
  dev = makedev(major, minor);
  return true;
}

// What block device `dev` keeps its bytes in, from sysfs: the disk of a
// partition, the backing file of a loop device, the devices under a
// mapped (dm) or RAID (md) device.
void StoresUnder(dev_t dev, std::vector<Store>& under) {
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  char* real = ::realpath(link.c_str(), nullptr);
  if (!real) return;
  const std::string dir = real;
  std::free(real);
  struct stat st;
  dev_t parent = 0;
  if (::stat((dir + "/partition").c_str(), &st) == 0 &&
      SysfsDevice(dir.substr(0, dir.rfind('/')), parent))
    under.push_back({false, parent, 0});
  // The path the loop device was set up with (a moved or deleted file is
  // found no more: the source then names the device, which is refused).
  const int fd = ::open((dir + "/loop/backing_file").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char path[4097] = {};
    const ssize_t n = ::read(fd, path, sizeof path - 1);
    ::close(fd);
    std::string backing(path, n > 0 ? static_cast<size_t>(n) : 0);
    while (!backing.empty() && backing.back() == '\n') backing.pop_back();
    if (!backing.empty() && ::stat(backing.c_str(), &st) == 0)
      under.push_back({true, st.st_dev, st.st_ino});
  }
  if (DIR* slaves = ::opendir((dir + "/slaves").c_str())) {
    while (const dirent* e = ::readdir(slaves)) {
      dev_t slave = 0;
      if (e->d_name[0] != '.' && SysfsDevice(dir + "/slaves/" + e->d_name, slave))
        under.push_back({false, slave, 0});
    }
    ::closedir(slaves);
  }
}
#endif

// `top` and every place below it that its bytes are stored in.
std::vector<Store> StoresBelow(const Store& top) {
  std::vector<Store> all{top};
  for (size_t i = 0; i < all.size() && all.size() < kMostStores; ++i) {
    std::vector<Store> under;
    if (all[i].IsFile) {
      under.push_back({false, all[i].Dev, 0});  // the file system's device
    } else {
#ifdef __linux__
      StoresUnder(all[i].Dev, under);
#endif
    }
    for (const Store& s : under)
      if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  }
  return all;
}

bool Contains(const std::vector<Store>& stores, const Store& s) {
  return std::find(stores.begin(), stores.end(), s) != stores.end();
}

// The source as a store; false when it can't be found.
bool SourceStore(const std::string& source, Store& store) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return false;
  store = S_ISBLK(st.st_mode) ? Store{false, st.st_rdev, 0} : Store{true, st.st_dev, st.st_ino};
  return true;
}

// A character device that holds no data of its own.
bool IsHarmlessCharDevice(int fd, const struct stat& st) {
  struct stat null;
  return ::isatty(fd) ||
         (::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev);
}

// The directory part of `path` ("." for a bare name) and the last name.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

HostFile HostFile::Replace(const std::string& path, const std::string& source, Refused& refused) {
  HostFile f;
  refused = Refused::NotRefused;
  Store src;
  const bool known = SourceStore(source, src);
  const std::vector<Store> srcBelow = known ? StoresBelow(src) : std::vector<Store>{};
  const auto [dirName, name] = SplitPath(path);
  if (name.empty()) {
    errno = EISDIR;
    return f;
  }
  // Links in the directory part are the user's own; what counts is where
  // the file ends up, told by the handles below.
  const int dir = ::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return f;
  struct stat st;
  int fd = -1;
  // Nothing is created in a file system stored on the source.
  if (::fstat(dir, &st) == 0 && known && Contains(StoresBelow({false, st.st_dev, 0}), src)) {
    refused = Refused::StoredOn;
  } else if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISBLK(st.st_mode)) {
    refused = Refused::Device;  // not even opened
  } else {
    // Not O_TRUNC: emptying a file whose pages are still being written
    // back waits for that I/O (tens of ms after the last run's write on
    // ext4, which also flushes a file emptied and closed). Writing over it
    // does not wait. O_NOFOLLOW: a link at the name is not followed.
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ELOOP) {
      // A link to a pipe or a terminal (/dev/stdout) is followed, never
      // one to anything that can be created or stores data.
      struct stat target;
      if (::fstatat(dir, name.c_str(), &target, 0) == 0 &&
          (S_ISFIFO(target.st_mode) || S_ISSOCK(target.st_mode) || S_ISCHR(target.st_mode)))
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0 && (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) refused = Refused::Link;
    }
  }
  const int code = errno;
  ::close(dir);
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    const Store out{true, st.st_dev, st.st_ino};
    if (S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && !IsHarmlessCharDevice(fd, st)))
      refused = Refused::Device;
    else if (known && S_ISREG(st.st_mode) && out == src)
      refused = Refused::Source;
    else if (S_ISREG(st.st_mode) && Contains(srcBelow, out))
      refused = Refused::Holds;
    else if (known && S_ISREG(st.st_mode) && Contains(StoresBelow(out), src))
      refused = Refused::StoredOn;
    if (refused != Refused::NotRefused) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    f.handle_ = fd;
  } else if (refused == Refused::NotRefused) {
    errno = code;
  }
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
