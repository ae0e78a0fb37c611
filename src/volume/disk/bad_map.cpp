#include "volume/disk/bad_map.h"

#include <algorithm>
#include <string_view>

#include "rtl/exceptions.h"
#include "rtl/format.h"

namespace fatscope {

namespace {

// Whitespace-separated fields of a line, at most `max` (one more means too many).
size_t Fields(std::string_view line, std::string_view* out, size_t max) {
  size_t n = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (n == max) return max + 1;
    out[n++] = line.substr(start, i - start);
  }
  return n;
}

// A number as ddrescue writes it: "0x" and hexadecimal digits, or decimal.
bool Number(std::string_view text, uint64_t& value) {
  value = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  for (const char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (value > (UINT64_MAX - d) / static_cast<unsigned>(base)) return false;
    value = value * static_cast<unsigned>(base) + d;
  }
  return true;
}

// Disjoint ranges, merged as they come: one in order joins or follows the
// last at once; others wait in a batch that is sorted into the rest once it
// is as long as they are, so a map in any order costs O(n log n) and at
// most three times the ranges it ends with.
class RangeMerger {
 public:
  void Add(ByteRange r) {
    if (pending_.empty()) {
      if (merged_.empty() || r.First > Next(merged_.back())) {
        merged_.push_back(r);
        return;
      }
      ByteRange& back = merged_.back();
      if (r.First >= back.First) {
        back.Last = std::max(back.Last, r.Last);
        return;
      }
    }
    pending_.push_back(r);
    if (pending_.size() >= std::max(kLeastBatch, merged_.size())) Flush();
  }

  // Sorts the batch into the ranges; returns how many there are.
  size_t Flush() {
    if (pending_.empty()) return merged_.size();
    std::sort(pending_.begin(), pending_.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.First < b.First; });
    std::vector<ByteRange> out;
    out.reserve(merged_.size() + pending_.size());
    auto a = merged_.begin(), b = pending_.begin();
    while (a != merged_.end() || b != pending_.end()) {
      const ByteRange r =
          b == pending_.end() || (a != merged_.end() && a->First <= b->First) ? *a++ : *b++;
      if (!out.empty() && r.First <= Next(out.back()))
        out.back().Last = std::max(out.back().Last, r.Last);
      else
        out.push_back(r);
    }
    merged_.swap(out);
    std::vector<ByteRange>().swap(pending_);
    return merged_.size();
  }

  size_t Size() const { return merged_.size() + pending_.size(); }

  // The lower half of the ranges, flushed, handed out and forgotten.
  template <class Sink>
  void DropLowerHalf(Sink&& sink) {
    Flush();
    const size_t half = merged_.size() / 2;
    for (size_t i = 0; i < half; ++i) sink(merged_[i]);
    merged_.erase(merged_.begin(), merged_.begin() + static_cast<std::ptrdiff_t>(half));
  }

  std::vector<ByteRange> Take() {
    Flush();
    return std::move(merged_);
  }

 private:
  // The byte after r, saturated: a range that ends at 2^64 - 1 takes all.
  static uint64_t Next(const ByteRange& r) {
    return r.Last == UINT64_MAX ? UINT64_MAX : r.Last + 1;
  }
  static constexpr size_t kLeastBatch = size_t{1} << 14;
  std::vector<ByteRange> merged_;
  std::vector<ByteRange> pending_;
};

class Parser {
 public:
  // A limit that keeps every range, to the last byte.
  static constexpr uint64_t kKeepAll = UINT64_MAX;
  Parser(const std::string& name, uint32_t sectorBytes, uint64_t limit)
      : name_(name), sectorBytes_(sectorBytes), limit_(limit) {}

  void Line(std::string_view line) {
    ++number_;
    if (line.size() > kLongestMapLine) Fail("line too long");
    std::string_view f[4];
    const size_t n = Fields(line, f, 3);
    if (n == 0 || f[0][0] == '#') return;
    if (form_ == Form::Unknown) {
      // A mapfile begins with its status line: a position and a status.
      form_ = n == 1 ? Form::List : Form::Map;
      if (form_ == Form::Map) {
        uint64_t pos;
        if (n > 3 || !Number(f[0], pos) || f[1].size() != 1)
          Fail("not a ddrescue status line (position, status, pass)");
        return;
      }
    }
    if (form_ == Form::List) {
      uint64_t sector;
      if (n != 1 || !Number(f[0], sector)) Fail("not a sector number");
      const uint64_t first =
          sector > UINT64_MAX / sectorBytes_ ? UINT64_MAX : sector * sectorBytes_;
      Add(first, sectorBytes_);
      return;
    }
    uint64_t pos, size;
    if (n != 3 || !Number(f[0], pos) || !Number(f[1], size) || f[2].size() != 1 ||
        std::string_view("?*/-+").find(f[2][0]) == std::string_view::npos)
      Fail("not a ddrescue block (position, size, status ?*/-+)");
    if (IsDamagedStatus(f[2][0]) && size > 0) Add(pos, size);
  }

  DamagedBytes Done() {
    DamagedBytes out;
    if (kept_.Flush() > kMostDamagedRanges) TooMany();
    out.Ranges = kept_.Take();
    out.PastBytes = pastBytes_;
    for (const ByteRange& r : past_.Take()) out.PastBytes += Bytes(r);
    return out;
  }

 private:
  enum class Form { Unknown, Map, List };
  // Separate ranges past the limit kept for merging the next ones with:
  // a map in order needs one, and one out of order is counted exactly
  // while it has no more than this many there (256 KiB of them).
  static constexpr size_t kPastRangesKept = size_t{1} << 14;
  // A range's bytes, its end saturated as PlaceDamage counts it: a range to
  // 2^64 - 1 counts that last byte out.
  static uint64_t Bytes(const ByteRange& r) {
    return (r.Last == UINT64_MAX ? UINT64_MAX : r.Last + 1) - r.First;
  }
  [[noreturn]] void Fail(const char* why) const {
    throw EMalformedInput(name_ + " line " + UIntToStr(number_) + ": " + why);
  }
  [[noreturn]] void TooMany() const {
    throw EMalformedInput(name_ + ": more than " + UIntToStr(kMostDamagedRanges) +
                          " separate damaged ranges inside the volume");
  }
  void Add(uint64_t first, uint64_t size) {
    const uint64_t last = size - 1 > UINT64_MAX - first ? UINT64_MAX : first + (size - 1);
    if (first < limit_ || limit_ == kKeepAll) {
      kept_.Add({first, limit_ == kKeepAll ? last : std::min(last, limit_ - 1)});
      // Checked at twice the most, so that a map of many overlaps sorts its
      // batch once per kMostDamagedRanges lines, not at every line.
      if (kept_.Size() > 2 * kMostDamagedRanges && kept_.Flush() > kMostDamagedRanges) TooMany();
    }
    if (last < limit_ || limit_ == kKeepAll) return;
    // Past the limit only the count matters: once too many separate ranges
    // wait there, the lower half is counted and forgotten (a later range
    // over those bytes counts only above them).
    const uint64_t from = std::max(first, std::max(limit_, pastFloor_));
    if (from > last) return;
    past_.Add({from, last});
    if (past_.Size() > kPastRangesKept)
      past_.DropLowerHalf([&](const ByteRange& r) {
        pastBytes_ += Bytes(r);
        pastFloor_ = r.Last == UINT64_MAX ? UINT64_MAX : r.Last + 1;
      });
  }

  const std::string& name_;
  uint32_t sectorBytes_;
  uint64_t limit_;
  uint64_t number_ = 0;
  Form form_ = Form::Unknown;
  RangeMerger kept_;
  RangeMerger past_;
  uint64_t pastBytes_ = 0;  // of the ranges past the limit forgotten
  uint64_t pastFloor_ = 0;  // past the limit, bytes below this are counted
};

}  // namespace

bool IsDamagedStatus(char status) {
  return status == '?' || status == '*' || status == '/' || status == '-';
}

std::vector<ByteRange> ParseBadMap(std::string_view text, const std::string& name,
                                   uint32_t sectorBytes) {
  Parser parser(name, sectorBytes ? sectorBytes : 512, Parser::kKeepAll);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    parser.Line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parser.Done().Ranges;
}

DamagedBytes ReadBadMap(Source& file, const std::string& name, uint32_t sectorBytes,
                        uint64_t limit) {
  Parser parser(name, sectorBytes ? sectorBytes : 512, limit);
  // Read in pieces; a line cut at a piece's end waits in `carry`.
  constexpr size_t kPiece = size_t{1} << 20;
  std::string buffer(kPiece, '\0');
  std::string carry;
  uint64_t at = 0;
  for (;;) {
    const int64_t got = file.ReadAt(at, buffer.data(), kPiece);
    if (got < 0) throw EReadError();
    if (got == 0) break;
    at += static_cast<uint64_t>(got);
    std::string_view piece(buffer.data(), static_cast<size_t>(got));
    for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos;) {
      if (carry.empty()) {
        parser.Line(piece.substr(0, nl));
      } else {
        carry.append(piece.substr(0, nl));
        parser.Line(carry);
        carry.clear();
      }
      piece.remove_prefix(nl + 1);
    }
    carry.append(piece);
    if (carry.size() > kLongestMapLine) parser.Line(carry);  // fails: too long
  }
  if (!carry.empty()) parser.Line(carry);
  return parser.Done();
}

}  // namespace fatscope
