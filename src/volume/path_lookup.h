// Finding one entry by its path from the root: a walk consumer that shows
// the walk only the entries whose name matches the path's name at their
// depth, so it enters the directories along the path and no others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "volume/directory_entry.h"
#include "volume/directory_walk.h"
#include "volume/file_clusters.h"

namespace fatscope {

// The names of a path, split at "/" and "\"; empty names (a leading,
// doubled or trailing separator) are dropped.
std::vector<std::string> PathNames(std::string_view path);

// Equality of two UTF-8 names as FAT compares them: ignoring the case of
// ASCII letters and of the Latin-1 letters (U+00C0 to U+00FE).
bool SameName(std::string_view a, std::string_view b);

// The entry a path names.
struct FoundEntry {
  bool Found = false;
  bool Directory = false;
  FileEntry File;  // Deleted: the entry, or a directory above it, is deleted
  DosStamp Write;
};

// Walk consumer. `Names` gives an entry's names: `size_t Long(char* out,
// const DirEntry&)` (as the analyst's listing shows it) and `size_t
// Short(char* out, const DirEntry&)`, each into `kRoom` bytes. A live
// match wins over a deleted one; among equals the first in walk order.
template <class Names, bool kWithDeleted>
class PathLookup {
 public:
  static constexpr bool kWantsSlots = true;
  static constexpr bool kEntersDeleted = kWithDeleted;

  PathLookup(std::vector<std::string> names, Names& decode)
      : names_(std::move(names)), decode_(decode) {}

  const FoundEntry& Result() const { return found_; }

  bool Shows(const DirEntry& e) {
    if (e.IsDot() || e.IsVolumeLabel() || depth_ >= names_.size()) return false;
    if (e.IsDeleted() && !kWithDeleted) return false;
    const std::string& want = names_[depth_];
    size_t n = decode_.Long(name_, e);
    if (SameName(std::string_view(name_, n), want)) return true;
    n = decode_.Short(name_, e);
    return SameName(std::string_view(name_, n), want);
  }

  void Visit(const DirEntry& e, VisitKind visit) {
    const bool deleted = e.IsDeleted() || deletedLevels_ > 0;
    if (depth_ + 1 == names_.size() && (!found_.Found || (found_.File.Deleted && !deleted))) {
      found_.Found = true;
      found_.Directory = e.IsDirectory();
      found_.File = {e.FirstCluster(), e.Size(), deleted};
      found_.Write = e.Write();
    }
    if (visit == VisitKind::Enter) {
      levels_.push_back(deleted);
      deletedLevels_ += deleted;
      ++depth_;
    }
  }

  void Leave() {
    deletedLevels_ -= levels_.back();
    levels_.pop_back();
    --depth_;
  }

 private:
  std::vector<std::string> names_;
  Names& decode_;
  size_t depth_ = 0;
  std::vector<bool> levels_;  // each open level: deleted
  size_t deletedLevels_ = 0;
  FoundEntry found_;
  char name_[Names::kRoom];
};

// The entry at `path` from the root; with `withDeleted`, deleted entries
// and the insides of deleted directories count too.
template <class Names>
FoundEntry LookUpPath(const TVolumeInfo& vi, std::string_view path, Names& names,
                      bool withDeleted) {
  std::vector<std::string> parts = PathNames(path);
  FoundEntry root;
  if (parts.empty()) {
    root.Found = root.Directory = true;
    return root;
  }
  if (withDeleted) {
    PathLookup<Names, true> lookup(std::move(parts), names);
    WalkDirectory(vi, RootDirectory(vi), lookup);
    return lookup.Result();
  }
  PathLookup<Names, false> lookup(std::move(parts), names);
  WalkDirectory(vi, RootDirectory(vi), lookup);
  return lookup.Result();
}

}  // namespace fatscope
