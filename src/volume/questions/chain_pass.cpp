/*
 * Tracks the names of the directories a chain pass is inside as one byte string plus a stack of
 * levels, and makes path table nodes for them only when DirectoryNode asks. EnterNamed appends a
 * name, Leave cuts it off, and Settle refreshes the cached top, depth and parent cluster after
 * each change.
 */
#include "volume/questions/chain_pass.h"

#include <string_view>

namespace fatscope {

PassNames::PassNames(PathTable& paths, uint32_t root) : paths_(paths), namer_(paths.Page()) {
  levels_.push_back({root, PathTable::kRoot, 0, 0});
  Settle();
}

void PassNames::Settle() {
  depth_ = levels_.size();
  top_ = &levels_.back();
  // The root level has no parent, so its own first cluster stands in.
  parent_ = depth_ > 1 ? levels_[depth_ - 2].First : top_->First;
}

void PassNames::PutSize(size_t n) {
  names_ += static_cast<char>(n & 0xFF);
  names_ += static_cast<char>(n >> 8);
}

size_t PassNames::SizeAt(size_t at) const {
  return static_cast<uint8_t>(names_[at]) | size_t{static_cast<uint8_t>(names_[at + 1])} << 8;
}

void PassNames::EnterNamed(uint32_t first, std::string_view name) {
  name = name.substr(0, UINT16_MAX);
  // A name this long carries its size on both sides: the trailing copy lets Leave find its start
  // from the end, the leading copy lets DirectoryNode read it going forward.
  const bool marked = name.size() >= kLongNameMark;
  if (marked) PutSize(name.size());
  names_.append(name);
  if (marked) PutSize(name.size());
  levels_.push_back(
      {first, kNoEntry, 0, static_cast<uint8_t>(marked ? kLongNameMark : name.size())});
  Settle();
}

size_t PassNames::BytesBefore(const Level& l, size_t end) const {
  if (l.NameSize < kLongNameMark) return l.NameSize;
  return SizeAt(end - kSizeBytes) + 2 * kSizeBytes;
}

void PassNames::Leave() {
  names_.resize(names_.size() - BytesBefore(levels_.back(), names_.size()));
  levels_.pop_back();
  Settle();
}

uint32_t PassNames::DirectoryNode() {
  size_t i = levels_.size() - 1;
  size_t at = names_.size();  // where level i's name (and its sizes) end
  // Down to the highest level with a node (the root's is set).
  for (; levels_[i].Node == kNoEntry; --i) at -= BytesBefore(levels_[i], at);
  // Up again: a long name's size stands before it too.
  for (++i; i < levels_.size(); ++i) {
    const Level& l = levels_[i];
    size_t from = at, size = l.NameSize;
    // For a marked name, the real length comes from the leading size, and the name starts just
    // past it.
    if (size == kLongNameMark) {
      size = SizeAt(at);
      from += kSizeBytes;
    }
    levels_[i].Node = paths_.Add(levels_[i - 1].Node, std::string_view(names_).substr(from, size));
    at = from + size + (l.NameSize == kLongNameMark ? kSizeBytes : 0);
  }
  return levels_.back().Node;
}

}  // namespace fatscope
