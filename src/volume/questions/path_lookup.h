// Finding one entry by its path from the root: a walk consumer that shows
// the walk only the entries whose name matches the path's name at their
// depth, so it enters the directories along the path and no others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "volume/exfat/exfat_walk.h"
#include "volume/fat/code_page.h"
#include "volume/fat/directory_entry.h"
#include "volume/fat/directory_walk.h"
#include "volume/model/analyst_entry.h"
#include "volume/model/file_clusters.h"
#include "volume/model/path_table.h"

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
  bool Root = false;  // the path names the root directory
  // Its path in the one name form (path_table.h), whatever names and
  // letter case the path asked with: "/" for the root.
  std::string Path = std::string(1, kVolumePathSeparator);
  bool Directory = false;
  FileEntry File;  // Deleted: the entry, or a directory above it, is deleted
  DosStamp Write;
  // The entry as stored, the long-name slots before it (as the walk
  // handed them) and where it lies; the root has none.
  std::array<uint8_t, layout::dir::kEntrySize> Raw{};
  std::vector<LongNameSlot> Slots;
  uint64_t SlotsSeen = 0;
  EntryLocation Where;
  bool InDeleted = false;  // it lies in a deleted directory
  // exFAT: the stream's 64-bit lengths (File.Size holds the low 32 bits),
  // whether it is contiguous, its name and stamps' fractions, and its
  // entry set as stored.
  uint64_t DataLength = 0;
  uint64_t ValidLength = 0;
  bool NoFatChain = false;
  std::string Name;
  uint16_t Attributes = 0;
  DosStamp Created, Accessed;
  uint8_t WriteTenths = 0, CreatedTenths = 0;
  std::vector<uint8_t> SetBytes;
};

// Walk consumer. A name matches the name the analyst's listing shows
// (-L: the long name, or the short name with its case flags) or the short
// name as stored. A live match wins over a deleted one; among equals the
// first in walk order.
template <bool kWithDeleted>
class PathLookup {
 public:
  static constexpr bool kWantsSlots = true;
  static constexpr bool kEntersDeleted = kWithDeleted;

  PathLookup(std::vector<std::string> names, CodePage page)
      : names_(std::move(names)), page_(page), paths_(page) {
    nodes_.push_back(PathTable::kRoot);
  }

  const FoundEntry& Result() const { return found_; }

  template <class Entry>
  bool Shows(const Entry& e) {
    if (e.IsDot() || e.IsVolumeLabel() || depth_ >= names_.size()) return false;
    if (e.IsDeleted() && !kWithDeleted) return false;
    entry_.Decode(e, VisitKind::File, deletedLevels_ > 0, true, page_, true);
    const std::string& want = names_[depth_];
    return SameName(entry_.Name(), want) || SameName(entry_.ShortName(), want);
  }

  template <class Entry>
  void Visit(const Entry& e, VisitKind visit) {
    const bool deleted = e.IsDeleted() || deletedLevels_ > 0;
    if (depth_ + 1 == names_.size() && (!found_.Found || (found_.File.Deleted && !deleted))) {
      found_.Found = true;
      // entry_ holds the name Shows decoded for this entry.
      found_.Path = paths_.PathOf(paths_.Add(nodes_.back(), entry_.Name()));
      found_.Directory = e.IsDirectory();
      found_.File = {e.FirstCluster(), static_cast<uint32_t>(e.Size()), deleted};
      found_.Write = e.Write();
      found_.InDeleted = deletedLevels_ > 0;
      if constexpr (std::is_same_v<Entry, ExFatEntry>) {
        found_.DataLength = e.Size();
        found_.ValidLength = e.ValidLength();
        found_.NoFatChain = e.NoFatChain();
        found_.Name.assign(e.NameText(), e.NameSize());
        found_.Attributes = e.Attributes16();
        found_.Created = e.Creation();
        found_.Accessed = e.Access();
        found_.WriteTenths = e.WriteTenths();
        found_.CreatedTenths = e.CreationTenths();
        found_.SetBytes.assign(e.Raw(), e.Raw() + e.Set().Entries * layout::exfat::entry::kSize);
        found_.Where = e.Location();
      } else {
        std::memcpy(found_.Raw.data(), e.Raw(), found_.Raw.size());
        found_.Slots.assign(e.Slots().Slots, e.Slots().Slots + e.Slots().Count);
        found_.SlotsSeen = e.Slots().Seen;
        found_.Where = e.Location();
      }
    }
    if (visit == VisitKind::Enter) {
      nodes_.push_back(paths_.Add(nodes_.back(), entry_.Name()));
      levels_.push_back(deleted);
      deletedLevels_ += deleted;
      ++depth_;
    }
  }

  void Leave() {
    deletedLevels_ -= levels_.back();
    levels_.pop_back();
    nodes_.pop_back();
    --depth_;
  }

 private:
  std::vector<std::string> names_;
  CodePage page_;
  size_t depth_ = 0;
  std::vector<bool> levels_;  // each open level: deleted
  size_t deletedLevels_ = 0;
  FoundEntry found_;
  AnalystEntry entry_;
  PathTable paths_;              // of the directories entered along the path
  std::vector<uint32_t> nodes_;  // the open levels' nodes
};

// The entry at `path` from the root; with `withDeleted`, deleted entries
// and the insides of deleted directories count too.
inline FoundEntry LookUpPath(const TVolumeInfo& vi, std::string_view path, CodePage page,
                             bool withDeleted) {
  std::vector<std::string> parts = PathNames(path);
  FoundEntry root;
  if (parts.empty()) {
    root.Found = root.Root = root.Directory = true;
    return root;
  }
  if (withDeleted) {
    PathLookup<true> lookup(std::move(parts), page);
    WalkVolume(vi, RootDirectory(vi), lookup);
    return lookup.Result();
  }
  PathLookup<false> lookup(std::move(parts), page);
  WalkVolume(vi, RootDirectory(vi), lookup);
  return lookup.Result();
}

}  // namespace fatscope
