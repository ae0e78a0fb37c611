// Paths of the entries that answers name, kept as a tree of names so that
// a path is built only for a line that is printed.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace fatscope {

// No entry: a finding about the volume, not about a path.
constexpr uint32_t kNoEntry = UINT32_MAX;

// Each node is a name and its parent's node. Node 0 is the root directory.
class PathTable {
 public:
  PathTable() { nodes_.push_back({kNoEntry, 0}); }
  static constexpr uint32_t kRoot = 0;
  uint32_t Add(uint32_t parent, std::string_view name);
  // The path from the root, each name after `separator`; the root's alone
  // is `separator`.
  std::string PathOf(uint32_t node, char separator) const;

 private:
  // Two words a node, since the path of an entry hundreds of thousands of
  // levels deep is a node a level.
  struct Node {
    uint32_t Parent;
    uint32_t NameAt;  // in names_: the name's size (a byte), then the name
  };
  std::deque<Node> nodes_;  // grows without moving, so its peak is what it holds
  std::string names_;
};

}  // namespace fatscope
