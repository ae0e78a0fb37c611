/*
 * Turns a rescue tool's damage list into sorted, merged byte ranges. Parser takes one line at a
 * time. The first line that is neither blank nor a comment fixes the form: a single field means a
 * sector list, and anything else means a mapfile whose status line is then checked and skipped.
 * Each damaged block or listed sector becomes a range, and Done sorts and merges them. ParseBadMap
 * feeds the parser lines split from text in memory, and ReadBadMap feeds it lines rebuilt from 1
 * MiB reads of a Source.
 */
#include "volume/bad_map.h"

#include <algorithm>
#include <string_view>

#include "rtl/exceptions.h"
#include "rtl/format.h"

namespace fatscope {

namespace {

// Whitespace-separated fields of a line, at most `max` (one more means too many).
size_t Fields(std::string_view line, std::string_view* out, size_t max) {
  // '\r' counts as a separator, so lines with CRLF endings parse alike. out needs room for max
  // fields; a line with more returns max + 1 without writing the extra field, e.g. "0x0 0x200 + x"
  // with max 3 gives 4.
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
  // A lone "0x" has size 2, so it stays decimal and fails at the 'x'.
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
    // The test comes before the digit is added, so nothing above UINT64_MAX passes. In base 10
    // with value 1844674407370955161, digit 5 still fits (giving UINT64_MAX) but digit 6 fails,
    // since (UINT64_MAX - 6) / 10 is 1844674407370955160.
    if (value > (UINT64_MAX - d) / static_cast<unsigned>(base)) return false;
    value = value * static_cast<unsigned>(base) + d;
  }
  return true;
}

class Parser {
 public:
  Parser(const std::string& name, uint32_t sectorBytes) : name_(name), sectorBytes_(sectorBytes) {}

  void Line(std::string_view line) {
    ++number_;
    if (line.size() > kLongestMapLine) Fail("line too long");
    std::string_view f[4];
    const size_t n = Fields(line, f, 3);
    // n > 0 means f[0] is not empty, so f[0][0] exists. A line is a comment only when its first
    // field starts with '#'.
    if (n == 0 || f[0][0] == '#') return;
    if (form_ == Form::Unknown) {
      // A mapfile begins with its status line: a position and a status.
      form_ = n == 1 ? Form::List : Form::Map;
      if (form_ == Form::Map) {
        uint64_t pos;
        // n reaches 4 only as Fields' "too many" value. The third field (the pass) is not checked.
        if (n > 3 || !Number(f[0], pos) || f[1].size() != 1)
          Fail("not a ddrescue status line (position, status, pass)");
        return;
      }
    }
    if (form_ == Form::List) {
      uint64_t sector;
      if (n != 1 || !Number(f[0], sector)) Fail("not a sector number");
      // The start saturates at UINT64_MAX rather than wrapping. E.g. sector 100 with 512-byte
      // sectors gives bytes 51200 to 51711.
      const uint64_t first =
          sector > UINT64_MAX / sectorBytes_ ? UINT64_MAX : sector * sectorBytes_;
      Add(first, sectorBytes_);
      return;
    }
    uint64_t pos, size;
    if (n != 3 || !Number(f[0], pos) || !Number(f[1], size) || f[2].size() != 1 ||
        std::string_view("?*/-+").find(f[2][0]) == std::string_view::npos)
      Fail("not a ddrescue block (position, size, status ?*/-+)");
    // Finished "+" blocks and empty blocks add nothing. Skipping size 0 also keeps Add's size - 1
    // from wrapping.
    if (IsDamagedStatus(f[2][0]) && size > 0) Add(pos, size);
  }

  // Sorting by First lets one pass merge: a range that overlaps or directly follows the last
  // merged one extends it. E.g. 0–511, 512–1023 and 800–900 become 0–1023.
  std::vector<ByteRange> Done() {
    std::sort(ranges_.begin(), ranges_.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.First < b.First; });
    std::vector<ByteRange> merged;
    for (const ByteRange& r : ranges_) {
      if (!merged.empty() && (r.First <= merged.back().Last || r.First - 1 == merged.back().Last))
        merged.back().Last = std::max(merged.back().Last, r.Last);
      else
        merged.push_back(r);
    }
    return merged;
  }

 private:
  enum class Form { Unknown, Map, List };
  // number_ was raised at the top of Line, so the message names the 1-based line, with blank and
  // comment lines counted.
  [[noreturn]] void Fail(const char* why) const {
    throw EMalformedInput(name_ + " line " + UIntToStr(number_) + ": " + why);
  }
  void Add(uint64_t first, uint64_t size) {
    // size must be at least 1. The end saturates at UINT64_MAX when first + size - 1 would
    // overflow.
    const uint64_t last = size - 1 > UINT64_MAX - first ? UINT64_MAX : first + (size - 1);
    ranges_.push_back({first, last});
  }

  // Held by reference, so the name given to ParseBadMap or ReadBadMap must outlive the parser;
  // both keep the parser within the call.
  const std::string& name_;
  uint32_t sectorBytes_;
  uint64_t number_ = 0;
  Form form_ = Form::Unknown;
  std::vector<ByteRange> ranges_;
};

}  // namespace

bool IsDamagedStatus(char status) {
  return status == '?' || status == '*' || status == '/' || status == '-';
}

std::vector<ByteRange> ParseBadMap(std::string_view text, const std::string& name,
                                   uint32_t sectorBytes) {
  // A sector size of 0 falls back to 512, which also keeps the division in Line's overflow test
  // defined.
  Parser parser(name, sectorBytes ? sectorBytes : 512);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    parser.Line(text.substr(0, end));
    // A last line without '\n' is parsed and ends the loop. Text ending in '\n' leaves nothing
    // behind, so no empty extra line is counted.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parser.Done();
}

std::vector<ByteRange> ReadBadMap(Source& file, const std::string& name, uint32_t sectorBytes) {
  Parser parser(name, sectorBytes ? sectorBytes : 512);
  // Read in pieces; a line cut at a piece's end waits in `carry`.
  constexpr size_t kPiece = size_t{1} << 20;
  std::string buffer(kPiece, '\0');
  std::string carry;
  uint64_t at = 0;
  for (;;) {
    // Reads at the running offset `at`. A negative count is a read failure, and 0 is the end of
    // the source.
    const int64_t got = file.ReadAt(at, buffer.data(), kPiece);
    if (got < 0) throw EReadError();
    if (got == 0) break;
    at += static_cast<uint64_t>(got);
    std::string_view piece(buffer.data(), static_cast<size_t>(got));
    for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos;) {
      // A line wholly inside this piece is parsed in place. Only a line that began in an earlier
      // piece is copied into carry.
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
    // An oversized carry makes Line throw "line too long" at once, so a source without newlines
    // cannot grow carry without bound.
    if (carry.size() > kLongestMapLine) parser.Line(carry);  // fails: too long
  }
  // The last line, when the source does not end in '\n'.
  if (!carry.empty()) parser.Line(carry);
  return parser.Done();
}

}  // namespace fatscope
