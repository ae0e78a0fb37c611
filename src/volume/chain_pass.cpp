#include "volume/chain_pass.h"

#include <string_view>

#include "rtl/exceptions.h"

namespace fatscope {

uint32_t PathTable::Add(uint32_t parent, std::string_view name) {
  name = name.substr(0, UINT8_MAX);
  // Offsets are 32 bits: 4 GiB of names is far past any bound of ours.
  if (names_.size() + 1 + name.size() > UINT32_MAX) throw EOutOfMemory();
  const auto at = static_cast<uint32_t>(names_.size());
  names_ += static_cast<char>(name.size());
  names_.append(name);
  nodes_.push_back({parent, at});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

std::string PathTable::PathOf(uint32_t node, char separator) const {
  if (node >= nodes_.size()) return {};
  if (node == kRoot) return std::string(1, separator);
  const auto nameSize = [&](uint32_t n) { return static_cast<uint8_t>(names_[nodes_[n].NameAt]); };
  size_t bytes = 0;
  for (uint32_t n = node; n != kRoot && n < nodes_.size(); n = nodes_[n].Parent)
    bytes += 1 + nameSize(n);
  // Filled from the end, the names met from the entry up.
  std::string path(bytes, separator);
  for (uint32_t n = node; n != kRoot && n < nodes_.size(); n = nodes_[n].Parent) {
    bytes -= nameSize(n);
    names_.copy(&path[bytes], nameSize(n), nodes_[n].NameAt + 1);
    --bytes;
  }
  return path;
}

PassNames::PassNames(PathTable& paths, uint32_t root) : paths_(paths) {
  levels_.push_back({root, PathTable::kRoot, 0, 0});
}

void PassNames::EnterNamed(uint32_t first, std::string_view name) {
  static_assert(kShortNameBufferBytes <= 255, "a short name's size fits NameSize");
  names_.append(name);
  levels_.push_back({first, kNoEntry, 0, static_cast<uint8_t>(name.size())});
}

void PassNames::Leave() {
  names_.resize(names_.size() - levels_.back().NameSize);
  levels_.pop_back();
}

uint32_t PassNames::DirectoryNode() {
  size_t i = levels_.size() - 1;
  size_t at = names_.size();  // where the name of level i + 1 ends
  for (; levels_[i].Node == kNoEntry; --i) at -= levels_[i].NameSize;  // the root's is set
  for (++i; i < levels_.size(); ++i) {
    Level& l = levels_[i];
    l.Node = paths_.Add(levels_[i - 1].Node, std::string_view(names_).substr(at, l.NameSize));
    at += l.NameSize;
  }
  return levels_.back().Node;
}

}  // namespace fatscope
