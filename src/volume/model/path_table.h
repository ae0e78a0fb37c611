// The one form every mode names an entry in, and the paths built of it:
// an entry's name as the -L listing shows it (its long name when its slots
// are sound, else its short name with its case flags; exFAT's whole name),
// in the reversible shown form of shown_name.h, "/" between the names and
// the root "/". Findings, map owners, cluster owners, --info and the
// manifest all name entries this way, so one file has one name.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "volume/exfat/exfat_entry.h"
#include "volume/fat/code_page.h"
#include "volume/fat/directory_entry.h"
#include "volume/model/analyst_entry.h"

namespace fatscope {

// No entry: a finding about the volume, not about a path.
constexpr uint32_t kNoEntry = UINT32_MAX;

// Between the names of a volume path, on every host.
constexpr char kVolumePathSeparator = '/';

// Bytes of names that a path table, or a pass's open levels, holds in the
// one form; a name past them takes its brief form (BriefName), so that a
// hostile tree of long names hundreds of thousands of levels deep, or a
// map of as many long-named owners, stays within the walk's memory bound.
constexpr size_t kNameBudget = size_t{4} << 20;
// An exFAT name's brief form: its shown form cut to this many bytes.
constexpr size_t kBriefExFatBytes = 255;

// An entry's name in the one form, decoded into a buffer of its own
// (valid until the next call).
class EntryNamer {
 public:
  explicit EntryNamer(CodePage page = CodePage::k437) : page_(page) {}
  // `inDeleted`: the entry lies in a deleted directory (its name is the
  // same; only the listing's marks differ).
  std::string_view Name(const DirEntry& e, bool inDeleted = false) {
    entry_.Decode(e, VisitKind::File, inDeleted, true, page_);
    return entry_.Name();
  }
  std::string_view Name(const ExFatEntry& e, bool inDeleted = false) {
    entry_.Decode(e, VisitKind::File, inDeleted, true, page_);
    return entry_.Name();
  }
  // The brief form, past kNameBudget: FAT's short name as -L shows it
  // without a long name (its case flags applied), exFAT's name cut.
  std::string_view BriefName(const DirEntry& e);
  std::string_view BriefName(const ExFatEntry& e);
  // The one form while `held` bytes of names and this one stay within
  // kNameBudget, else the brief form.
  template <class E>
  std::string_view NameWithin(const E& e, size_t held) {
    const std::string_view name = Name(e);
    return held + name.size() <= kNameBudget ? name : BriefName(e);
  }
  CodePage Page() const { return page_; }

 private:
  CodePage page_;
  AnalystEntry entry_;
  char brief_[kShortNameTextMax];
};

// Paths of the entries that answers name, kept as a tree of names so that
// a path is built only for a line that is printed, and each directory's
// name is kept once however many entries below it are named.
class PathTable {
 public:
  // `page`: the code page short names are decoded from.
  explicit PathTable(CodePage page = CodePage::k437) : page_(page) {
    nodes_.push_back({kNoEntry, 0});
  }
  static constexpr uint32_t kRoot = 0;
  // A name in the one form (EntryNamer's) below node `parent`.
  uint32_t Add(uint32_t parent, std::string_view name);
  // The path from the root, "/" before each name; the root's alone is "/".
  std::string PathOf(uint32_t node) const;
  CodePage Page() const { return page_; }
  // Bytes of names held.
  size_t NameBytes() const { return names_.size(); }

  // A name's size, stored before it in two bytes: every shown name fits.
  using NameSize = uint16_t;
  static_assert(kShownNameRoom <= UINT16_MAX, "a shown name's size fits NameSize");

 private:
  // Two words a node, since the path of an entry hundreds of thousands of
  // levels deep is a node a level.
  struct Node {
    uint32_t Parent;
    uint32_t NameAt;  // in names_: the name's size (NameSize), then the name
  };
  size_t NameSizeAt(uint32_t at) const;
  CodePage page_;
  std::deque<Node> nodes_;  // grows without moving, so its peak is what it holds
  std::string names_;
};

}  // namespace fatscope
