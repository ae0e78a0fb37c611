// An ordered list of texts, each with an integer tag.
#pragma once

#include <string>
#include <vector>

#include "rtl/exceptions.h"

namespace fatscope {

// Entries keep the order of their Add calls. Index n runs from 0 to Count() - 1, and Text and Tag
// throw EListError for any other n.
class TextList {
 public:
  void Add(std::string text, int tag = 0) { entries_.push_back({std::move(text), tag}); }
  int Count() const { return static_cast<int>(entries_.size()); }
  const std::string& Text(long long n) const { return At(n).Text; }
  int Tag(long long n) const { return At(n).Tag; }

 private:
  struct Entry {
    std::string Text;
    int Tag;
  };
  // n is checked while still signed and wide, so a negative index is refused before the cast to
  // size_t.
  const Entry& At(long long n) const {
    if (n < 0 || n >= Count()) throw EListError(n);
    return entries_[static_cast<size_t>(n)];
  }
  std::vector<Entry> entries_;
};

}  // namespace fatscope
