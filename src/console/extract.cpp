#include "console/extract.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>

#include "console/directory_listing.h"
#include "console/file_out.h"
#include "console/host_names.h"
#include "console/json_text.h"
#include "console/umain.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/sha256.h"
#include "volume/exfat/exfat_file.h"
#include "volume/exfat/exfat_walk.h"
#include "volume/fat/dos_stamp.h"
#include "volume/model/analyst_entry.h"
#include "volume/model/file_clusters.h"
#include "volume/model/free_clusters.h"
#include "volume/model/path_table.h"
#include "volume/questions/path_lookup.h"

namespace fatscope {

namespace {

using platform::HostDir;
using platform::Made;

// A write on the host failed: the run stops.
class EHostWriteError : public Exception {
 public:
  explicit EHostWriteError(const std::string& what)
      : Exception(what + ": " + platform::SystemErrorText(platform::LastErrorCode())) {}
};

// What the run did, for the summary.
struct Tally {
  uint64_t Files = 0;
  uint64_t Bytes = 0;
  uint64_t Grades[6] = {};  // by Recovery
  uint64_t NotWritten = 0;
  uint64_t Short = 0;
};

// The progress line on a terminal: files and bytes done of the total and
// the rate, redrawn at most ten times a second, erased at the end.
class Progress {
 public:
  // The first call draws at once, so a short run shows its line too.
  explicit Progress(const Tally* total)
      : total_(total), start_(Clock::now()), last_(start_ - kInterval) {}
  ~Progress() { Erase(); }
  void Show(const Tally& done, uint64_t extraBytes) {
    if (!total_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < kInterval) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const uint64_t bytes = done.Bytes + extraBytes;
    char rate[24];
    const double perSecond = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    const size_t n = PutSizeText(rate, static_cast<uint64_t>(perSecond), '.');
    std::string line = "\r" + UIntToStr(done.Files) + " of " + UIntToStr(total_->Files) +
                       " files, " + FormatSize(static_cast<int64_t>(bytes)) + " of " +
                       FormatSize(static_cast<int64_t>(total_->Bytes)) + ", " +
                       std::string(rate, n) + "/s";
    width_ = std::max(width_, line.size());
    line.resize(width_, ' ');
    platform::WriteStderr(line.data(), line.size());
    shown_ = true;
  }
  void Erase() {
    if (!shown_) return;
    std::string blank = "\r" + std::string(width_, ' ') + "\r";
    platform::WriteStderr(blank.data(), blank.size());
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{100};
  const Tally* total_;  // null: no line (standard error is not a terminal)
  Clock::time_point start_, last_;
  size_t width_ = 0;
  bool shown_ = false;
};

// One directory of the volume as the host holds it, in one of the two
// trees (live, deleted): made when something is first written in it.
struct HostPlace {
  // On the heap: writer threads hold its address until its files are done.
  std::unique_ptr<HostDir> Dir;
  size_t PathEnd = 0;  // its path, as the manifest shows it: so long in the tree's
  NameSet Names;
  size_t Writer = 0;  // the thread that makes its small files
  bool Tried = false;
  bool Created = false;
  // Closed while the walk is deep below (kFoldersHeld), and opened again
  // from the folder below it on the way back: the one Id names.
  bool Away = false;
  platform::HostDirId Id;
  bool IsOpen() const { return Dir && Dir->IsOpen(); }
};

// One open directory of the volume. Its paths are kept once for all the
// open levels (Extractor's volumePath_ and hostPath_), each level knowing
// where its own ends: a level's own copy would cost the square of the
// depth.
struct Level {
  size_t NameAt = 0;   // its name, as the analyst's listing shows it, in the volume path
  size_t PathEnd = 0;  // the path of its entries, ending in the separator: so long
  bool Deleted = false;
  bool Selected = false;
  std::vector<bool> Alive;  // --only paths that may still lead below
  DosStamp Write;
  HostPlace Host[2];  // [deleted]
};

constexpr char kSep = platform::kPathSeparator;

// One file for a writer thread: made, filled, stamped and closed there.
struct FileJob {
  const HostDir* Dir = nullptr;
  std::string Name;  // in Dir
  std::string VolumePath, HostPath;
  // The file's bytes: a FAT file's clusters, or an exFAT file.
  std::optional<FileClusters> Clusters;
  std::optional<ExFatFile> ExFat;
  DosStamp Write;
  bool Deleted = false;
  size_t Writer = 0;  // the thread it was given to
  // What the writer found; read once Done.
  Made Outcome = Made::Failed;
  std::string Error;           // why it could not be made
  std::string Digest;          // of the bytes written
  std::exception_ptr Failure;  // a read or write error: the run stops
  bool Removed = false;        // begun, failed, and removed again
  bool Cancelled = false;      // the run stopped before its turn
  std::atomic<bool> Done{false};
};

// Files of this size and above are spread by bytes, not kept to their
// folder's thread, and written two at a time.
constexpr uint64_t kSpreadBytes = uint64_t{1} << 20;

// Threads that write files while the walk goes on: creating, filling and
// closing files is most of the time of a run, and the system does it for
// several files at once. Each thread has a queue of its own; what the
// threads did is read back in the walk's order by the caller. A thread is
// woken only when it sleeps, and the caller only when it waits: a wake-up
// costs a system call, and a run may hand out millions of empty files.
class Writers {
 public:
  // At most this many threads.
  static constexpr unsigned kMaxThreads = 8;

  explicit Writers(const TVolumeInfo& vi) : vi_(vi) {
    // The source seen in place where it allows: the bytes are hashed and
    // written from there, with no copy of their own.
    const int64_t size = vi.Stream->Size();
    if (size > 0) {
      whole_ = vi.Stream->ViewOnTouch(0, static_cast<uint64_t>(size));
      if (whole_.Data()) wholeBytes_ = static_cast<uint64_t>(size);
    }
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    for (unsigned i = 0; i < n; ++i) queues_.push_back(std::make_unique<Queue>());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { Work(*queues_[i]); });
  }
  ~Writers() {
    cancel_.store(true);
    for (const std::unique_ptr<Queue>& q : queues_) {
      {
        std::lock_guard<std::mutex> lock(q->Mutex);
        q->Stop = true;
      }
      q->Wake.notify_one();
    }
    for (std::thread& t : threads_) t.join();
  }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  size_t Threads() const { return queues_.size(); }

  // The thread with the fewest bytes queued.
  size_t LeastBusy() const {
    size_t thread = 0;
    for (size_t i = 1; i < queues_.size(); ++i)
      if (queues_[i]->Bytes.load(std::memory_order_relaxed) <
          queues_[thread]->Bytes.load(std::memory_order_relaxed))
        thread = i;
    return thread;
  }

  // Queues `job` for thread `thread`, or for the LeastBusy one when
  // `thread` is past the last.
  void Submit(FileJob* job, size_t thread) {
    if (thread >= queues_.size()) thread = LeastBusy();
    job->Writer = thread;
    Queue& q = *queues_[thread];
    q.Bytes.fetch_add(Cost(*job), std::memory_order_relaxed);
    bool wake;
    {
      std::lock_guard<std::mutex> lock(q.Mutex);
      q.Jobs.push_back(job);
      wake = q.Idle;
    }
    if (wake) q.Wake.notify_one();
  }

  // Waits until `job` is done or `timeout` has passed.
  void WaitFor(const FileJob& job, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(doneMutex_);
    awaited_.store(&job);
    done_.wait_for(lock, timeout, [&] { return job.Done.load(); });
    awaited_.store(nullptr);
  }

  // Jobs not yet begun are dropped (Cancelled); those begun finish.
  void Cancel() { cancel_.store(true); }

  // Bytes written so far by every thread.
  uint64_t BytesWritten() const { return written_.load(std::memory_order_relaxed); }

 private:
  struct Queue {
    std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<FileJob*> Jobs;
    bool Idle = false;  // asleep in Wake
    bool Stop = false;
    std::atomic<uint64_t> Bytes{0};  // the Cost of the jobs not yet done
  };

  // A file's weight in the balance: its bytes, and what making it costs.
  static uint64_t Cost(const FileJob& job) {
    return (job.ExFat ? job.ExFat->Bytes() : job.Clusters->Bytes()) + (64 << 10);
  }

  void Work(Queue& q) {
    RunBuffer buffers[2];
    Lane lanes[2];
    for (;;) {
      Lane* const begun = lanes[0].Job ? &lanes[0] : lanes[1].Job ? &lanes[1] : nullptr;
      FileJob* const job = Take(q, begun != nullptr);
      if (!job) {
        if (!begun) return;  // stopped, and nothing left
        // Nothing to pair with now: a piece alone, then a look again.
        if (!StepAlone(*begun)) Done(q, *begun);
        continue;
      }
      if (cancel_.load()) {
        job->Cancelled = true;
        Finished(q, *job);
        continue;
      }
      if (!Pairs(*job)) {  // only taken when no file is begun
        Write(*job, buffers[0]);
        Finished(q, *job);
        continue;
      }
      Lane& lane = lanes[0].Job ? lanes[1] : lanes[0];
      if (!Begin(lane, *job, buffers[&lane - lanes])) {
        Done(q, lane);
        continue;
      }
      // Two begun: in step until one ends; the other goes on with the
      // next file taken.
      while (lanes[0].Job && lanes[1].Job) {
        if (!StepPair(lanes)) {
          for (Lane& l : lanes)
            if (l.Ended) Done(q, l);
        }
      }
    }
  }

  // The next job of `q`: with `begun`, only a file to pair with, and
  // none (null) rather than a wait; else waits for one, null once stopped.
  FileJob* Take(Queue& q, bool begun) {
    std::unique_lock<std::mutex> lock(q.Mutex);
    if (begun) {
      if (q.Jobs.empty() || !Pairs(*q.Jobs.front())) return nullptr;
    } else {
      while (q.Jobs.empty() && !q.Stop) {
        q.Idle = true;
        q.Wake.wait(lock);
        q.Idle = false;
      }
      if (q.Jobs.empty()) return nullptr;
    }
    FileJob* const job = q.Jobs.front();
    q.Jobs.pop_front();
    return job;
  }

  void Finished(Queue& q, FileJob& job) {
    q.Bytes.fetch_sub(Cost(job), std::memory_order_relaxed);
    // The caller either sees the job done before it sleeps, or is seen
    // waiting for it here and woken.
    job.Done.store(true);
    if (awaited_.load() == &job) {
      std::lock_guard<std::mutex> lock(doneMutex_);
      done_.notify_one();
    }
  }

  // Written two at a time, hashed in step (Sha256::UpdatePair): a FAT
  // file of kSpreadBytes and more, seen in place. A thread goes on with
  // the next such file as soon as one of its two ends, so that little is
  // hashed alone.
  bool Pairs(const FileJob& job) const {
    return !job.ExFat && job.Clusters->Bytes() >= kSpreadBytes && whole_.Data();
  }

  // A file being written: its handle, its hash so far.
  struct Out {
    std::optional<platform::HostFile> File;
    Sha256 Sha;
  };

  // Makes the job's file; false when there is none to write (Outcome
  // says why).
  static bool Open(FileJob& job, Out& out) {
    out.File.emplace(job.Dir->NewFile(job.Name, job.Outcome));
    if (job.Outcome == Made::Failed)
      job.Error = platform::SystemErrorText(platform::LastErrorCode());
    return job.Outcome == Made::Created;
  }

  void Put(const FileJob& job, Out& out, const uint8_t* data, size_t n) {
    if (!out.File->Write(data, n)) throw EHostWriteError("write error on " + job.HostPath);
    written_.fetch_add(n, std::memory_order_relaxed);
  }

  static void End(FileJob& job, Out& out) {
    if (IsValidDosStamp(job.Write.Date, job.Write.Time))
      out.File->SetModified(DosStampSeconds(job.Write.Date, job.Write.Time));
    if (!out.File->Close()) throw EHostWriteError("write error on " + job.HostPath);
    job.Digest = out.Sha.HexDigest();
  }

  // Runs `step` for `job`; false once it failed (the failure kept in the
  // job, and the run stopping) or returned false.
  template <class Step>
  bool Guarded(FileJob& job, Step&& step) {
    try {
      return step();
    } catch (...) {
      job.Failure = std::current_exception();
      Cancel();
      return false;
    }
  }

  // A file begun that failed is removed: no cut file stays that the
  // manifest does not name.
  static void Discard(FileJob& job, Out& out) {
    if (job.Failure && job.Outcome == Made::Created && out.File)
      job.Removed = job.Dir->Discard(*out.File, job.Name);
  }

  void Write(FileJob& job, RunBuffer& buffer) {
    Out out;
    Guarded(job, [&] {
      if (!Open(job, out)) return false;
      const auto write = [&](const uint8_t* data, size_t n) {
        out.Sha.Update(data, n);
        Put(job, out, data, n);
      };
      if (job.ExFat)
        job.ExFat->Read(write);
      else
        ReadFileBytes(vi_, *job.Clusters, buffer, whole_, wholeBytes_, write);
      End(job, out);
      return true;
    });
    Discard(job, out);
  }

  // A file written in pieces beside another (FilePieces), so that the
  // two are hashed in step: each piece is written once hashed.
  struct Lane {
    FileJob* Job = nullptr;
    std::optional<Out> File;
    std::optional<FilePieces> Pieces;
    const uint8_t* Data = nullptr;
    size_t Size = 0, Hashed = 0;  // of the piece at Data
    bool Ended = false;           // done, or failed
  };

  // Makes the file and takes its first piece; false when it ends there.
  bool Begin(Lane& lane, FileJob& job, RunBuffer& buffer) {
    lane.Job = &job;
    lane.Ended = !Guarded(job, [&] {
      if (!Open(job, lane.File.emplace())) return false;
      lane.Pieces.emplace(vi_, *job.Clusters, buffer, whole_, wholeBytes_);
      return true;
    });
    return !lane.Ended && NextPiece(lane);
  }

  // Takes the lane's next piece, or ends its file; false when it ended.
  bool NextPiece(Lane& lane) {
    lane.Ended = !Guarded(*lane.Job, [&] {
      lane.Hashed = 0;
      if (lane.Pieces->Next(lane.Data, lane.Size)) return true;
      lane.Pieces.reset();
      End(*lane.Job, *lane.File);
      return false;
    });
    return !lane.Ended;
  }

  // The piece hashed up to `hashed` bytes: written, the next one taken.
  bool PutPiece(Lane& lane) {
    lane.Ended = !Guarded(*lane.Job, [&] {
      Put(*lane.Job, *lane.File, lane.Data, lane.Size);
      return true;
    });
    return !lane.Ended && NextPiece(lane);
  }

  // The two lanes' pieces hashed in step as far as the shorter goes, in
  // whole blocks: a piece's length is a multiple of 64 but at its file's
  // end, so each lane stays at a block's start, and the last bytes of a
  // file are hashed alone. False when a file ended.
  bool StepPair(Lane lanes[2]) {
    const size_t n =
        std::min(lanes[0].Size - lanes[0].Hashed, lanes[1].Size - lanes[1].Hashed) & ~size_t{63};
    if (n)
      Sha256::UpdatePair(lanes[0].File->Sha, lanes[0].Data + lanes[0].Hashed, lanes[1].File->Sha,
                         lanes[1].Data + lanes[1].Hashed, n);
    bool going = true;
    for (int i = 0; i < 2; ++i) {
      Lane& lane = lanes[i];
      lane.Hashed += n;
      if (lane.Size - lane.Hashed < 64) {
        lane.File->Sha.Update(lane.Data + lane.Hashed, lane.Size - lane.Hashed);
        lane.Hashed = lane.Size;
      }
      if (lane.Hashed == lane.Size && !PutPiece(lane)) going = false;
    }
    return going;
  }

  // The rest of the lane's piece hashed and written; false when its file
  // ended.
  bool StepAlone(Lane& lane) {
    lane.File->Sha.Update(lane.Data + lane.Hashed, lane.Size - lane.Hashed);
    return PutPiece(lane);
  }

  // The lane's file ended: the lane made free, then the job done.
  void Done(Queue& q, Lane& lane) {
    FileJob& job = *lane.Job;
    lane.Pieces.reset();  // before the job goes: they read its clusters
    if (lane.File) Discard(job, *lane.File);
    lane.File.reset();
    lane.Job = nullptr;
    lane.Ended = false;
    Finished(q, job);
  }

  const TVolumeInfo& vi_;
  SourceView whole_;  // of the first wholeBytes_ bytes of the source
  uint64_t wholeBytes_ = 0;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::atomic<bool> cancel_{false};
  std::mutex doneMutex_;
  std::condition_variable done_;  // the awaited job done
  std::atomic<const FileJob*> awaited_{nullptr};
  std::atomic<uint64_t> written_{0};
  std::vector<std::thread> threads_;  // last: they start once the rest is set
};

// What the run does, in the walk's order: files (written by the threads),
// notices, and folders to stamp and close once the files before are done.
struct Step {
  std::unique_ptr<FileJob> File;
  std::string Notice;               // "not written: ..."
  std::unique_ptr<HostDir> Folder;  // closed when the step is taken
  DosStamp Stamp;
  bool StampFolder = false;
  size_t TextBytes = 0;  // of the paths and notice it holds
};

// Steps waiting at most (some 0.5 KiB each): enough to keep eight threads
// on different folders of 1,000 small files with a second folder queued
// behind each (each folder's files go to one thread, as the system makes
// one folder's entries one at a time), so that a thread done early with
// its folder has the next at hand.
constexpr size_t kStepsAhead = 16384;
// Folders left but still open for files not yet done.
constexpr size_t kFoldersAhead = 256;
// Bytes of paths and notices the steps hold at most: a deep tree's paths
// are long, and a step's copies must not cost the square of the depth.
constexpr size_t kTextAhead = size_t{4} << 20;
// Folders of the current path kept open at the bottom of each tree: a
// tree deeper than the descriptors a process may hold is still written
// (those above are closed, and opened again on the way back).
constexpr size_t kFoldersHeld = platform::kHostDirsHeld;
// Steps the queue waits to take at once when it is full.
constexpr size_t kRetiredAtOnce = 1024;

template <bool kWithDeleted>
class Extractor {
 public:
  static constexpr bool kWantsSlots = true;
  static constexpr bool kEntersDeleted = kWithDeleted;

  // With no `progress`, only counts what it would write into `tally`.
  Extractor(const TVolumeInfo& vi, const ExtractOptions& options, HostDir root, Tally& tally,
            Progress* progress)
      : vi_(vi),
        free_(vi),
        options_(options),
        page_(options.Listing.Page.value_or(CodePage::k437)),
        tally_(tally),
        con_(Con()),
        progress_(progress) {
    // "/" (no names) is the root: the whole tree.
    bool all = options.Only.empty();
    for (const std::string& only : options.Only) {
      only_.push_back(PathNames(only));
      all = all || only_.back().empty();
    }
    Level& top = levels_.emplace_back();
    // The manifest names files as every mode does: "/" between the names
    // on every host.
    volumePath_.assign(1, kVolumePathSeparator);
    top.PathEnd = volumePath_.size();
    top.Selected = all;
    top.Alive.assign(only_.size(), true);
    // Without -D the tree goes straight into DIR; with it, live and
    // deleted files each get a tree of their own, so neither overwrites
    // the other.
    hostPath_[0] = options.Dir;
    if (kWithDeleted) {
      root_ = std::move(root);
      for (int tree = 0; tree < 2; ++tree)
        hostPath_[tree] = options.Dir + kSep + (tree ? "deleted" : "live");
    } else {
      top.Host[0].Dir = std::make_unique<HostDir>(std::move(root));
      top.Host[0].Tried = true;
    }
    for (int tree = 0; tree < 2; ++tree) top.Host[tree].PathEnd = hostPath_[tree].size();
    if (progress_) writers_.emplace(vi);
  }

  template <class Entry>
  bool Shows(const Entry& e) {
    if (e.IsDot() || e.IsVolumeLabel()) return false;
    if (!kWithDeleted && e.IsDeleted()) return false;
    const Level& l = levels_.back();
    entry_.Decode(e, VisitKind::File, l.Deleted, true, page_, true);
    if (l.Selected) return (selected_ = true);
    // On the way to an --only path, or at its end.
    const size_t depth = levels_.size() - 1;
    selected_ = false;
    alive_.assign(only_.size(), false);
    bool any = false;
    for (size_t i = 0; i < only_.size(); ++i) {
      if (!l.Alive[i] || depth >= only_[i].size()) continue;
      const std::string& want = only_[i][depth];
      if (!SameName(entry_.Name(), want) && !SameName(entry_.ShortName(), want)) continue;
      any = true;
      if (depth + 1 == only_[i].size()) selected_ = true;
      alive_[i] = true;
    }
    return any;
  }

  template <class Entry>
  void Visit(const Entry& e, VisitKind visit) {
    const bool deleted = e.IsDeleted() || levels_.back().Deleted;
    if (visit == VisitKind::File) {
      if (selected_) File(e, deleted);
      return;
    }
    if (visit != VisitKind::Enter) return;  // no directory of its own to write
    Level& parent = levels_.back();
    Level l;
    volumePath_.resize(parent.PathEnd);
    l.NameAt = volumePath_.size();
    volumePath_ += entry_.Name();
    volumePath_ += kVolumePathSeparator;
    l.PathEnd = volumePath_.size();
    l.Deleted = deleted;
    l.Selected = selected_;
    if (!selected_) l.Alive = alive_;
    l.Write = e.Write();
    levels_.push_back(std::move(l));
    if (selected_ && progress_) Place(levels_.size() - 1, deleted);  // an empty folder too
  }

  void Leave() {
    Level& l = levels_.back();
    // A directory's stamp once its contents are written, and its handle
    // kept until then.
    for (int tree = 0; tree < 2; ++tree) {
      HostPlace& h = l.Host[tree];
      if (!h.IsOpen()) continue;
      if (levels_.size() > 1) Return(levels_.size() - 2, tree, *h.Dir);
      Step& step = Queue();
      step.StampFolder = h.Created;
      step.Stamp = l.Write;
      step.Folder = std::move(h.Dir);
      ++foldersQueued_;
    }
    levels_.pop_back();
  }

  // Takes every step left once the walk is done; rethrows what stopped a
  // writer.
  void Finish() {
    if (!writers_) return;
    while (!steps_.empty()) {
      TakeDone();
      if (!steps_.empty()) Wait();
    }
    if (failure_) std::rethrow_exception(failure_);
  }

  // The walk stopped: the files begun are finished and listed, no other is
  // begun.
  void Abandon() noexcept {
    if (!writers_) return;
    writers_->Cancel();
    try {
      failure_ = nullptr;
      Finish();
    } catch (...) {
    }
  }

 private:
  // The host directory of level `i` in tree `deleted`, made (with those
  // above it) when first asked for; null when it could not be.
  HostDir* Place(size_t i, bool deleted) {
    // The levels above not yet tried, made from the top down: no recursion
    // as deep as the tree.
    if (!levels_[i].Host[deleted].Tried) {
      size_t k = i;
      while (k > 0 && !levels_[k - 1].Host[deleted].Tried) --k;
      for (; k <= i; ++k)
        if (!Make(k, deleted)) return nullptr;
    }
    const HostPlace& h = levels_[i].Host[deleted];
    return h.IsOpen() ? h.Dir.get() : nullptr;
  }

  // Makes level `i`'s folder (the tree's own folder under DIR at the top)
  // below its parent's; false when it could not be.
  bool Make(size_t i, bool deleted) {
    HostPlace& h = levels_[i].Host[deleted];
    h.Tried = true;
    // The thread with the least to do when the folder is first written in:
    // one that finished its folders early is not kept waiting for the rest.
    h.Writer = writers_->LeastBusy();
    Made made = Made::Failed;
    std::string& path = hostPath_[deleted];
    if (i == 0) {
      h.Dir = std::make_unique<HostDir>(root_.Child(deleted ? "deleted" : "live", made));
    } else {
      HostPlace& up = levels_[i - 1].Host[deleted];
      if (!up.IsOpen()) return false;
      const Level& l = levels_[i];
      const std::string name = up.Names.Take(
          HostName(std::string_view(volumePath_).substr(l.NameAt, l.PathEnd - 1 - l.NameAt)));
      path.resize(up.PathEnd);
      path += kSep;
      path += name;
      h.PathEnd = path.size();
      h.Dir = std::make_unique<HostDir>(up.Dir->Child(name, made));
    }
    h.Created = made == Made::Created;
    if (made == Made::Failed) {
      NotWritten(std::string(volumePath_, 0, levels_[i].PathEnd),
                 "folder " + path.substr(0, h.PathEnd) +
                     " could not be made: " + platform::SystemErrorText(platform::LastErrorCode()));
      return false;
    }
    if constexpr (kFoldersHeld < SIZE_MAX) {
      if (i > kFoldersHeld) SendAway(i - kFoldersHeld, deleted);
    }
    return true;
  }

  // Closes level `i`'s folder once the files queued for it are written.
  void SendAway(size_t i, bool deleted) {
    HostPlace& h = levels_[i].Host[deleted];
    if (!h.IsOpen()) return;
    h.Id = h.Dir->Id();
    h.Away = true;
    Step& step = Queue();
    step.Folder = std::move(h.Dir);
    ++foldersQueued_;
  }

  // Opens level `i`'s folder again, if it was sent away, from `below`,
  // the folder of level i + 1.
  void Return(size_t i, int deleted, const HostDir& below) {
    HostPlace& h = levels_[i].Host[deleted];
    if (!h.Away) return;
    h.Away = false;
    h.Dir = std::make_unique<HostDir>(below.Parent(h.Id));
    if (!h.Dir->IsOpen())
      NotWritten(std::string(volumePath_, 0, levels_[i].PathEnd),
                 "folder " + hostPath_[deleted].substr(0, h.PathEnd) +
                     " could not be opened again: " +
                     platform::SystemErrorText(platform::LastErrorCode()));
  }

  // A file's clusters as its format finds them, and the writing of its bytes.
  void File(const DirEntry& e, bool deleted) {
    FileClusters clusters(vi_, {e.FirstCluster(), e.Size(), deleted}, deleted ? &free_ : nullptr);
    WriteFile(clusters, e.Write(), deleted);
  }
  void File(const ExFatEntry& e, bool deleted) {
    const ExFatFile file(vi_,
                         {e.FirstCluster(), e.Size(), e.ValidLength(), e.NoFatChain(), deleted});
    WriteFile(file, e.Write(), deleted);
  }

  template <class Clusters>
  void WriteFile(const Clusters& clusters, DosStamp write, bool deleted) {
    const std::string volumePath =
        std::string(volumePath_, 0, levels_.back().PathEnd) + std::string(entry_.Name());
    if (!progress_) {
      if (clusters.Grade() == Recovery::Overwritten) return;
      ++tally_.Files;
      tally_.Bytes += clusters.Bytes();
      return;
    }
    if (deleted) ++tally_.Grades[static_cast<size_t>(clusters.Grade())];
    if (clusters.Grade() == Recovery::Overwritten) return;  // nothing to write
    HostDir* dir = Place(levels_.size() - 1, deleted);
    if (!dir) {
      NotWritten(volumePath, "its folder could not be made");
      return;
    }
    HostPlace& place = levels_.back().Host[deleted];
    auto job = std::make_unique<FileJob>();
    job->Dir = dir;
    job->Name = place.Names.Take(HostName(entry_.Name()));
    job->HostPath = hostPath_[deleted].substr(0, place.PathEnd) + kSep + job->Name;
    job->VolumePath = volumePath;
    if constexpr (std::is_same_v<Clusters, ExFatFile>)
      job->ExFat.emplace(clusters);
    else
      job->Clusters.emplace(clusters);
    job->Write = write;
    job->Deleted = deleted;
    FileJob* const submitted = job.get();
    const size_t textBytes = job->VolumePath.size() + job->HostPath.size();
    Queue(textBytes).File = std::move(job);
    // A folder's small files stay on one thread; large ones go where the
    // fewest bytes wait.
    writers_->Submit(submitted,
                     clusters.Bytes() < kSpreadBytes ? place.Writer : writers_->Threads());
  }

  // A new step at the end of the queue, once there is room for it and
  // the `textBytes` of paths and notice it is to hold.
  Step& Queue(size_t textBytes = 0) {
    TakeDone();
    while (steps_.size() >= kStepsAhead || foldersQueued_ >= kFoldersAhead ||
           (!steps_.empty() && queuedText_ + textBytes > kTextAhead)) {
      Wait();
      TakeDone();
    }
    if (failure_) {
      // What was written before is listed; no more is begun.
      writers_->Cancel();
      Finish();
    }
    queuedText_ += textBytes;
    Step& step = steps_.emplace_back();
    step.TextBytes = textBytes;
    return step;
  }

  // Waits for the first file at the front (not done) and those after it
  // that its thread writes in turn, at most kRetiredAtOnce: then they are
  // all done. Woken for each file, the caller would wake once a file, as
  // the files at the front are mostly one folder's.
  void Wait() {
    const FileJob* last = steps_.front().File.get();
    for (size_t i = 1; i < steps_.size() && i < kRetiredAtOnce; ++i) {
      const FileJob* next = steps_[i].File.get();
      if (!next || next->Writer != last->Writer) break;
      last = next;
    }
    writers_->WaitFor(*last, std::chrono::milliseconds(50));
    ShowProgress();
  }

  void ShowProgress() {
    const uint64_t written = writers_->BytesWritten();
    progress_->Show(tally_, written > tally_.Bytes ? written - tally_.Bytes : 0);
  }

  // Takes the steps at the front of the queue that are done, in order.
  void TakeDone() {
    while (!steps_.empty()) {
      Step& step = steps_.front();
      if (step.File) {
        if (!step.File->Done.load(std::memory_order_acquire)) break;
        Written(*step.File);
      } else if (step.Folder) {
        if (step.StampFolder && step.Folder->IsOpen()) SetStamp(*step.Folder, step.Stamp);
        --foldersQueued_;
      } else {
        ++tally_.NotWritten;
        progress_->Erase();
        ErrorNotice(step.Notice);
      }
      queuedText_ -= step.TextBytes;
      steps_.pop_front();
    }
    if (progress_) ShowProgress();
  }

  void Written(const FileJob& job) {
    if (job.Cancelled) return;
    if (job.Failure) {
      if (!failure_) failure_ = job.Failure;
      // Begun and cut short: named, and removed where the host let it be.
      if (job.Outcome == Made::Created)
        NotWrittenNow(job.VolumePath,
                      job.Removed
                          ? "its writing failed; " + job.HostPath + " was removed"
                          : "its writing failed; " + job.HostPath + " is cut short and stays");
      return;
    }
    if (job.Outcome == Made::Existed) {
      NotWrittenNow(job.VolumePath, job.HostPath + " exists and is not overwritten");
      return;
    }
    if (job.Outcome == Made::Failed) {
      NotWrittenNow(job.VolumePath, job.HostPath + " could not be made: " + job.Error);
      return;
    }
    if (job.ExFat)
      Written(job, *job.ExFat);
    else
      Written(job, *job.Clusters);
  }

  template <class Clusters>
  void Written(const FileJob& job, const Clusters& clusters) {
    ++tally_.Files;
    tally_.Bytes += clusters.Bytes();
    Manifest(job.VolumePath, job.HostPath, clusters, job.Write, job.Digest, job.Deleted);
    ShowProgress();
    if (clusters.Missing()) {
      ++tally_.Short;
      progress_->Erase();
      ErrorNotice("short: " + job.VolumePath + ": " + UIntToStr(clusters.Bytes()) + " of " +
                  UIntToStr(clusters.Size()) + " bytes written");
    }
  }

  void SetStamp(HostDir& dir, DosStamp s) {
    if (IsValidDosStamp(s.Date, s.Time)) dir.SetModified(DosStampSeconds(s.Date, s.Time));
  }

  // In the walk's order, after the files before it.
  void NotWritten(const std::string& volumePath, const std::string& why) {
    std::string notice = "not written: " + volumePath + ": " + why;
    Queue(notice.size()).Notice = std::move(notice);
  }

  void NotWrittenNow(const std::string& volumePath, const std::string& why) {
    ++tally_.NotWritten;
    progress_->Erase();
    ErrorNotice("not written: " + volumePath + ": " + why);
  }

  template <class Clusters>
  void Manifest(const std::string& volumePath, const std::string& hostPath,
                const Clusters& clusters, DosStamp write, const std::string& digest, bool deleted) {
    char stamp[kStampBytes];
    PutStoredStamp(stamp, write);
    const std::string_view stampText(stamp, kStampBytes - 1);
    const std::string grade = GradeText(clusters);
    std::string line;
    if (options_.Json) {
      line = "{\"type\":\"file\",\"path\":";
      AppendJsonString(line, volumePath);
      line += ",\"host\":";
      AppendJsonString(line, hostPath);
      line += ",\"size\":" + UIntToStr(clusters.Bytes());
      line += ",\"write\":\"";
      line.append(stampText);
      line += "\",\"sha256\":\"" + digest + "\",\"state\":\"";
      line += deleted ? "deleted" : "live";
      line += "\",\"grade\":";
      if (grade.empty()) {
        line += "null";
      } else {
        AppendJsonString(line, grade);
      }
      line += "}";
    } else {
      // Tabs between the fields: a name's control bytes (tabs among them)
      // are escaped in the shown form already, so every line has its seven
      // fields. On a terminal the C1 and bidirectional controls show as
      // "?", as the listings show them.
      std::string shown = volumePath;
      std::string host = hostPath;
      if (con_.MasksControlBytes()) {
        shown.resize(Console::MaskUtf8Controls(shown.data(), shown.size()));
        host.resize(Console::MaskUtf8Controls(host.data(), host.size()));
      }
      line = shown + '\t' + host + '\t' + UIntToStr(clusters.Bytes()) + '\t';
      line.append(stampText);
      line += '\t' + digest + '\t' + (deleted ? "deleted" : "live") + '\t' +
              (grade.empty() ? "-" : grade);
    }
    con_.WriteLine(line);
  }

  const TVolumeInfo& vi_;
  // The free clusters deleted files are recovered from.
  FreeClustersOnce free_;
  const ExtractOptions& options_;
  const CodePage page_;
  Tally& tally_;
  Console& con_;
  Progress* progress_;
  HostDir root_;  // DIR, with -D
  std::vector<std::vector<std::string>> only_;
  std::deque<Level> levels_;
  std::string volumePath_;   // of the deepest level
  std::string hostPath_[2];  // of the deepest level made, in each tree
  size_t queuedText_ = 0;    // the TextBytes of the steps queued
  AnalystEntry entry_;
  bool selected_ = false;    // of the entry Shows last passed
  std::vector<bool> alive_;  // its --only paths, when not selected
  std::deque<Step> steps_;
  size_t foldersQueued_ = 0;
  std::exception_ptr failure_;  // the first writer's error
  // Last: its threads stop before the folders they write in are closed.
  std::optional<Writers> writers_;
};

void WriteSummary(const Tally& t, bool withDeleted) {
  ErrorNotice("extracted " + UIntToStr(t.Files) + " files, " + UIntToStr(t.Bytes) + " bytes");
  if (withDeleted) {
    const auto n = [&](Recovery r) { return UIntToStr(t.Grades[static_cast<size_t>(r)]); };
    ErrorNotice("deleted files: " + n(Recovery::Contiguous) + " contiguous, " +
                n(Recovery::Skipped) + " skipped, " + n(Recovery::Overwritten) + " overwritten, " +
                n(Recovery::Empty) + " empty, " + n(Recovery::NoClusters) + " no clusters");
  }
  if (t.NotWritten || t.Short)
    ErrorNotice(UIntToStr(t.NotWritten) + " not written, " + UIntToStr(t.Short) +
                " short (each named above)");
}

template <bool kWithDeleted>
void Extract(const TVolumeInfo& vi, const ExtractOptions& options, HostDir root, Tally& tally) {
  // On a terminal, a first walk counts what the run will write, for the
  // progress line's totals; it reads directories and the FAT, no file.
  Tally total;
  const bool terminal = platform::StderrIsTerminal();
  if (terminal) {
    Extractor<kWithDeleted> counter(vi, options, HostDir(), total, nullptr);
    WalkVolume(vi, RootDirectory(vi), counter);
  }
  Progress progress(terminal ? &total : nullptr);
  Extractor<kWithDeleted> extractor(vi, options, std::move(root), tally, &progress);
  try {
    WalkVolume(vi, RootDirectory(vi), extractor);
  } catch (...) {
    extractor.Abandon();
    throw;
  }
  extractor.Finish();
}

}  // namespace

int ExtractTree(const TVolumeInfo& vi, const ExtractOptions& options) {
  // An --only path that names nothing (a typo) is refused before anything
  // is made, as --cat refuses it.
  for (const std::string& only : options.Only) {
    if (LookUpPath(vi, only, options.Listing.Page.value_or(CodePage::k437), options.Listing.Deleted)
            .Found)
      continue;
    ErrorNotice("'" + only + "': no such file or folder on the volume" +
                (options.Listing.Deleted ? "" : " (-D takes deleted files too)"));
    return kExitErrorReport;
  }
  Made made = Made::Failed;
  HostDir root = HostDir::OpenRoot(options.Dir, made);
  if (made == Made::Failed) throw EHostWriteError("cannot make or open the folder " + options.Dir);
  platform::SetStdoutUtf8();  // the manifest is UTF-8, as the listings are
  Tally tally;
  try {
    if (options.Listing.Deleted) {
      Extract<true>(vi, options, std::move(root), tally);
    } else {
      Extract<false>(vi, options, std::move(root), tally);
    }
  } catch (const Exception&) {
    Con().Flush();  // the manifest of what was written
    WriteSummary(tally, options.Listing.Deleted);
    throw;
  }
  Con().Flush();
  WriteSummary(tally, options.Listing.Deleted);
  return tally.NotWritten || tally.Short ? kExitFindings : kExitOk;
}

}  // namespace fatscope
