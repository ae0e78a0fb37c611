#include "volume/model/path_table.h"

#include "rtl/exceptions.h"

namespace fatscope {

std::string_view EntryNamer::BriefName(const DirEntry& e) {
  uint8_t name[layout::dir::kNameSize];
  ShownShortNameBytes(name, e);
  return {brief_, PutShownShortName(brief_, name, e.CaseFlags(), page_)};
}

std::string_view EntryNamer::BriefName(const ExFatEntry& e) {
  std::string_view name = Name(e);
  if (name.size() <= kBriefExFatBytes) return name;
  // Cut before a UTF-8 sequence or an escape that the cut would split.
  size_t n = kBriefExFatBytes;
  while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) --n;
  if (n >= 1 && name[n - 1] == '%')
    n -= 1;
  else if (n >= 2 && name[n - 2] == '%')
    n -= 2;
  return name.substr(0, n);
}

uint32_t PathTable::Add(uint32_t parent, std::string_view name) {
  // Every name in the one form fits (kShownNameRoom); a longer one is cut.
  if (name.size() > UINT16_MAX) name = name.substr(0, UINT16_MAX);
  // Offsets are 32 bits: 4 GiB of names is far past any bound of ours.
  if (names_.size() + sizeof(NameSize) + name.size() > UINT32_MAX) throw EOutOfMemory();
  const auto at = static_cast<uint32_t>(names_.size());
  names_ += static_cast<char>(name.size() & 0xFF);
  names_ += static_cast<char>(name.size() >> 8);
  names_.append(name);
  nodes_.push_back({parent, at});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

size_t PathTable::NameSizeAt(uint32_t at) const {
  return static_cast<uint8_t>(names_[at]) | size_t{static_cast<uint8_t>(names_[at + 1])} << 8;
}

std::string PathTable::PathOf(uint32_t node) const {
  if (node >= nodes_.size()) return {};
  if (node == kRoot) return std::string(1, kVolumePathSeparator);
  const auto nameSize = [&](uint32_t n) { return NameSizeAt(nodes_[n].NameAt); };
  size_t bytes = 0;
  for (uint32_t n = node; n != kRoot && n < nodes_.size(); n = nodes_[n].Parent)
    bytes += 1 + nameSize(n);
  // Filled from the end, the names met from the entry up.
  std::string path(bytes, kVolumePathSeparator);
  for (uint32_t n = node; n != kRoot && n < nodes_.size(); n = nodes_[n].Parent) {
    bytes -= nameSize(n);
    names_.copy(&path[bytes], nameSize(n), nodes_[n].NameAt + sizeof(NameSize));
    --bytes;
  }
  return path;
}

}  // namespace fatscope
