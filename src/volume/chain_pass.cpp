#include "volume/chain_pass.h"

#include <string_view>

namespace fatscope {

uint32_t PathTable::Add(uint32_t parent, std::string_view name) {
  const uint64_t at = names_.size();
  names_.append(name.substr(0, UINT8_MAX));
  nodes_.push_back({parent, static_cast<uint8_t>(names_.size() - at), at});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

std::string PathTable::PathOf(uint32_t node, char separator) const {
  if (node >= nodes_.size()) return {};
  if (node == kRoot) return std::string(1, separator);
  std::vector<uint32_t> up;
  size_t bytes = 0;
  for (uint32_t n = node; n != kRoot && n < nodes_.size(); n = nodes_[n].Parent) {
    up.push_back(n);
    bytes += 1 + nodes_[n].NameSize;
  }
  std::string path;
  path.reserve(bytes);
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    path += separator;
    path.append(names_, nodes_[*it].NameAt, nodes_[*it].NameSize);
  }
  return path;
}

PassNames::PassNames(PathTable& paths, uint32_t root) : paths_(paths) {
  levels_.push_back({root, root, 0, PathTable::kRoot, 0, 0});
}

void PassNames::EnterNamed(uint32_t first, std::string_view name) {
  const auto at = static_cast<uint32_t>(names_.size());
  names_.append(name);
  levels_.push_back(
      {first, levels_.back().First, 0, kNoEntry, at, static_cast<uint8_t>(name.size())});
}

void PassNames::Leave() {
  names_.resize(levels_.back().NameAt);
  levels_.pop_back();
}

uint32_t PassNames::DirectoryNode() {
  size_t i = levels_.size() - 1;
  while (levels_[i].Node == kNoEntry) --i;  // the root's is set
  for (++i; i < levels_.size(); ++i) {
    Level& l = levels_[i];
    l.Node = paths_.Add(levels_[i - 1].Node, std::string_view(names_).substr(l.NameAt, l.NameSize));
  }
  return levels_.back().Node;
}

}  // namespace fatscope
