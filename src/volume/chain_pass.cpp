#include "volume/chain_pass.h"

#include <string_view>

namespace fatscope {

PassNames::PassNames(PathTable& paths, uint32_t root) : paths_(paths), namer_(paths.Page()) {
  levels_.push_back({root, PathTable::kRoot, 0});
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
  PutSize(name.size());
  names_.append(name);
  PutSize(name.size());
  levels_.push_back({first, kNoEntry, 0});
}

void PassNames::Leave() {
  names_.resize(names_.size() - SizeAt(names_.size() - kSizeBytes) - 2 * kSizeBytes);
  levels_.pop_back();
}

uint32_t PassNames::DirectoryNode() {
  size_t i = levels_.size() - 1;
  size_t at = names_.size();  // where level i's name and its sizes end
  // Down to the highest level with a node (the root's is set), by the
  // size after each name.
  for (; levels_[i].Node == kNoEntry; --i) at -= SizeAt(at - kSizeBytes) + 2 * kSizeBytes;
  // Up again, by the size before each name.
  for (++i; i < levels_.size(); ++i) {
    const size_t size = SizeAt(at);
    levels_[i].Node =
        paths_.Add(levels_[i - 1].Node, std::string_view(names_).substr(at + kSizeBytes, size));
    at += size + 2 * kSizeBytes;
  }
  return levels_.back().Node;
}

}  // namespace fatscope
