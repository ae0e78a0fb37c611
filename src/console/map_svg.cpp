// --map=FILE.svg: the picture as one SVG document that needs nothing
// outside itself (no script, no link, no font to fetch).
#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console/map_writer.h"
#include "console/region_names.h"
#include "rtl/format.h"
#include "volume/model/shown_name.h"

namespace fatscope {

namespace {

// Pixels.
constexpr uint32_t kMargin = 20;
constexpr uint32_t kInner = 1000;  // the bar's and the grid's width
constexpr uint32_t kWidth = kInner + 2 * kMargin;
constexpr uint32_t kBarHeight = 28;
constexpr uint32_t kLeastRegion = 4;  // a small region's width on the bar
constexpr uint32_t kLineHeight = 14;
constexpr uint32_t kMostColumns = 256;
constexpr uint32_t kLeastCell = 3, kMostCell = 40;
constexpr uint32_t kSwatch = 12;
// Cells of the grid whose states are read at once.
constexpr uint32_t kGridBlockCells = 2048;
// The grid's text goes to the writer once this much is made: a cell's
// title may name paths as long as the tree is deep, so a block's text is
// never held whole.
constexpr size_t kGridPieceBytes = size_t{64} << 10;

// By CellState.
constexpr const char* kStateFills[] = {"#e4e4e4", "#2f6fdb", "#17a2b8", "#2ca02c",
                                       "#222222", "#e8452c", "#f5c400", "#c2189b"};
static_assert(std::size(kStateFills) == kCellStates, "every state has its colour");
// By RegionKind.
constexpr const char* kRegionFills[] = {"#9e9e9e", "#9e9e9e", "#9e9e9e", "#d0d0d0", "#d62728",
                                        "#e05a5b", "#9467bd", "#ff7f7f", "#ffbb78", "#8fbf5a",
                                        "#17becf", "#2f6fdb", "#d0d0d0", "#eeeeee"};
static_assert(std::size(kRegionFills) == static_cast<size_t>(RegionKind::PastVolume) + 1,
              "every region has its colour");

std::string Dec(uint64_t v) { return UIntToStr(v); }

// Text as XML character data or an attribute value: the five markup
// characters escaped, control bytes as "?", and what is not UTF-8 (or is
// no XML character) as U+FFFD, so that any name from a volume gives a
// well-formed document.
constexpr bool IsPlainXml(uint8_t b) {
  return b >= 0x20 && b < 0x7F && b != '&' && b != '<' && b != '>' && b != '"' && b != '\'';
}

void AppendXml(std::string& out, std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* u = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    // A run of printable ASCII that needs no escape goes out at once.
    size_t plain = i;
    while (plain < text.size() && IsPlainXml(u[plain])) ++plain;
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    const uint8_t b = u[i];
    switch (b) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\'':
        out += "&apos;";
        ++i;
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      out += '?';
      ++i;
      continue;
    }
    const size_t len = detail::Utf8SequenceAt(u + i, text.size() - i);
    const bool nonCharacter = len == 3 && b == 0xEF && u[i + 1] == 0xBF && u[i + 2] >= 0xBE;
    if (len == 0 || nonCharacter) {
      out += kReplacement;
      i += len ? len : 1;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
}

void Text(std::string& out, uint32_t x, uint32_t y, std::string_view text,
          std::string_view cls = "t") {
  out += "<text class=\"";
  out += cls;
  out += "\" x=\"" + Dec(x) + "\" y=\"" + Dec(y) + "\">";
  AppendXml(out, text);
  out += "</text>\n";
}

// Appends a literal, its length known without a count.
template <size_t N>
void Put(std::string& out, const char (&literal)[N]) {
  out.append(literal, N - 1);
}

// Appends the decimal digits of `v`.
void AppendNumber(std::string& out, uint64_t v) {
  char digits[20];
  out.append(digits, PutDecimal(digits, v));
}

// Owners' texts as XML, the last ones asked for kept: a file's cells follow
// each other, so its path is made once for all of them.
class OwnerTexts {
 public:
  explicit OwnerTexts(const ClusterMap& map) : map_(map) {}
  const std::string& Of(uint32_t owner) {
    for (const Kept& k : kept_)
      if (k.Owner == owner) return k.Text;
    Kept& k = kept_[next_];
    next_ = (next_ + 1) % kept_.size();
    k.Owner = owner;
    k.Text.clear();
    AppendXml(k.Text, map_.OwnerText(owner));
    return k.Text;
  }

 private:
  struct Kept {
    uint32_t Owner = ClusterMap::kNoOwner;
    std::string Text;
  };
  const ClusterMap& map_;
  std::array<Kept, 2 * kCellOwners> kept_;
  size_t next_ = 0;
};

// The hover title of cells [first, last] of one look, as XML text: their
// clusters, their states from the most telling, a fragment's jump, their
// first owners.
using CellCounts = ClusterMap::StateCounts;

void AppendCellTitle(std::string& out, const ClusterMap& map, uint32_t firstCell, uint32_t lastCell,
                     const CellCounts& counts, OwnerTexts& owners) {
  const uint32_t first = map.FirstCluster(firstCell), last = map.FirstCluster(lastCell + 1) - 1;
  if (first == last) {
    Put(out, "cluster ");
    AppendNumber(out, first);
  } else {
    Put(out, "clusters ");
    AppendNumber(out, first);
    out += '-';
    AppendNumber(out, last);
    Put(out, " (");
    AppendNumber(out, uint64_t{last} - first + 1);
    out += ')';
  }
  const char* sep = ": ";
  for (size_t s = kCellStates; s-- > 0;) {
    const uint64_t n = counts[s];
    if (n == 0) continue;
    out += sep;
    AppendXml(out, CellStateLabel(static_cast<CellState>(s)));
    out += ' ';
    AppendNumber(out, n);
    sep = ", ";
  }
  if (map.Fragmented(firstCell)) Put(out, ", a fragmented file jumps here");
  sep = "; ";
  for (const uint32_t owner : map.Owners(firstCell)) {
    if (owner == ClusterMap::kNoOwner) break;
    out += sep;
    out += owners.Of(owner);
    sep = ", ";
  }
}

// Where the grid's cells go.
struct GridGeometry {
  uint32_t Columns, Side, Top;
};

// The rects of cells [block x kGridBlockCells, and on) with their hover
// titles, into `out` (emptied first; handed to `write` and emptied again
// each time it reaches kGridPieceBytes), and the cells' counts into `totals`.
// Cells that follow each other in a row with the same states and owners
// and no fragment's jump are drawn as one rect with one title, which says
// all that each one's would (an empty card's grid is then a few hundred
// rects, not 65,536). A rect never crosses a row's end or a block's.
void GridBlock(std::string& out, CellCounts& totals, const ClusterMap& map,
               const GridGeometry& grid, uint32_t block,
               const std::function<void(std::string_view)>& write) {
  out.clear();
  totals = {};
  OwnerTexts owners(map);
  const uint32_t begin = block * kGridBlockCells;
  const uint32_t end = std::min(map.Cells(), begin + kGridBlockCells);
  const uint32_t side = grid.Side;
  const std::string height = "\" height=\"" + Dec(side) + "\"><title>";
  std::array<uint8_t, kGridBlockCells> heldBy;
  map.StatesHeld(begin, end - begin, heldBy.data());
  const auto held = [&](uint32_t cell) { return heldBy[cell - begin]; };
  for (uint32_t cell = begin; cell < end;) {
    const uint32_t cx = kMargin + cell % grid.Columns * side,
                   cy = grid.Top + cell / grid.Columns * side;
    const uint32_t rowEnd = std::min(end, (cell / grid.Columns + 1) * grid.Columns);
    const bool fragmented = map.Fragmented(cell);
    uint32_t last = cell;
    // A fragment's jump is shown in the one cell where it lands.
    if (!fragmented) {
      const uint64_t owned = map.OwnersKey(cell);
      while (last + 1 < rowEnd && held(last + 1) == held(cell) &&
             map.OwnersKey(last + 1) == owned && !map.Fragmented(last + 1))
        ++last;
    }
    const CellCounts counts = map.RunCounts(cell, last, held(cell));
    const CellState shown = ClusterMap::ShownOf(held(cell));
    const uint32_t run = last - cell + 1;
    for (size_t k = 0; k < kCellStates; ++k) totals[k] += counts[k];
    Put(out, "<rect class=\"s");
    AppendNumber(out, static_cast<size_t>(shown));
    Put(out, "\" x=\"");
    AppendNumber(out, cx);
    Put(out, "\" y=\"");
    AppendNumber(out, cy);
    Put(out, "\" width=\"");
    AppendNumber(out, uint64_t{run} * side);
    out += height;
    AppendCellTitle(out, map, cell, last, counts, owners);
    Put(out, "</title></rect>\n");
    if (fragmented && shown == CellState::File && side >= 6)
      out += "<rect class=\"fr\" x=\"" + Dec(cx + side / 4) + "\" y=\"" + Dec(cy + side / 4) +
             "\" width=\"" + Dec(side / 2) + "\" height=\"" + Dec(side / 2) + "\"/>\n";
    if (out.size() >= kGridPieceBytes) {
      write(out);
      out.clear();
    }
    cell = last + 1;
  }
}

}  // namespace

void WriteMapSvg(const VolumeLayout& l, const AlignmentFacts& facts, const ClusterMap& map,
                 const std::string& title, const std::function<void(std::string_view)>& write) {
  // Everything above the grid is small and built first; the grid goes out
  // in blocks of cells, so the document never sits in memory.
  std::string head;
  uint32_t y = kMargin + 8;
  Text(head, kMargin, y, title, "h");
  y += 12;

  // The layout bar.
  std::vector<bool> widened;
  const std::vector<uint32_t> widths = BarWidths(l, kInner, kLeastRegion, widened);
  uint32_t x = kMargin;
  for (size_t i = 0; i < l.Regions.size(); ++i) {
    const LayoutRegion& r = l.Regions[i];
    head += "<rect x=\"" + Dec(x) + "\" y=\"" + Dec(y) + "\" width=\"" + Dec(widths[i]) +
            "\" height=\"" + Dec(kBarHeight) + "\" fill=\"" +
            kRegionFills[static_cast<size_t>(r.Kind)] + "\"" + (widened[i] ? " class=\"w\"" : "") +
            "><title>";
    const uint64_t unit = l.SectorBytes ? l.SectorBytes : 1;
    AppendXml(head, RegionTitle(r, l.Kind) + ": sectors " + Dec(r.FirstByte / unit) + "-" +
                        Dec((r.FirstByte + r.Bytes - 1) / unit) + ", " + SizeText(r.Bytes) +
                        (widened[i] ? " (drawn wider than to scale)" : ""));
    head += "</title></rect>\n";
    x += widths[i];
  }
  y += kBarHeight + kLineHeight + 4;

  for (const std::string& line : LayoutLines(l, widened)) {
    Text(head, kMargin, y, line);
    y += kLineHeight;
  }
  y += kLineHeight / 2;
  for (const std::string& line : AlignmentLines(facts)) {
    Text(head, kMargin, y, line);
    y += kLineHeight;
  }
  y += kLineHeight / 2;

  const uint32_t cells = map.Cells();
  const uint32_t columns = std::min(cells, kMostColumns);
  const uint32_t side = std::clamp(kInner / columns, kLeastCell, kMostCell);
  const uint32_t rows = (cells + columns - 1) / columns;
  Text(head, kMargin, y,
       "Clusters 2-" + Dec(uint64_t{map.DataClusters()} + 1) + " in " + Dec(cells) +
           " cells; point at a cell for its clusters, states and owners");
  const uint32_t gridTop = y + 6;
  const uint32_t legendTop = gridTop + rows * side + kLineHeight + 6;
  const uint32_t height = legendTop + 2 * (kSwatch + 8) + kLineHeight + kMargin;

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" xml:space=\"preserve\" width=\"" + Dec(kWidth) +
         "\" height=\"" + Dec(height) + "\" viewBox=\"0 0 " + Dec(kWidth) + " " + Dec(height) +
         "\">\n<title>";
  AppendXml(out, title);
  out += "</title>\n<style>\n";
  out += ".t{font:11px monospace;fill:#222;white-space:pre}.h{font:bold 15px sans-serif;fill:#222}";
  out += ".w{stroke:#000;stroke-width:1;stroke-dasharray:2,1}.k{stroke:#555;stroke-width:.5}";
  out += ".fr{fill:#fff;opacity:.6}";
  for (size_t s = 0; s < kCellStates; ++s) out += ".s" + Dec(s) + "{fill:" + kStateFills[s] + "}";
  out += "\n</style>\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  out += head;

  // The grid: the hot part of the document, made a block of cells at a time
  // into one reused text.
  Put(out, "<g id=\"grid\">\n");
  write(out);
  out.clear();
  const GridGeometry grid{columns, side, gridTop};
  CellCounts totals{}, sums;
  for (uint32_t block = 0; block * kGridBlockCells < cells; ++block) {
    GridBlock(out, sums, map, grid, block, write);
    write(out);
    for (size_t s = 0; s < kCellStates; ++s) totals[s] += sums[s];
  }
  out.clear();
  out += "</g>\n";

  // The legend.
  out += "<g id=\"legend\">\n";
  for (size_t s = 0; s < kCellStates; ++s) {
    const auto state = static_cast<CellState>(s);
    const uint32_t lx = kMargin + static_cast<uint32_t>(s % 4) * (kInner / 4);
    const uint32_t ly = legendTop + static_cast<uint32_t>(s / 4) * (kSwatch + 8);
    out += "<rect class=\"s" + Dec(s) + " k\" x=\"" + Dec(lx) + "\" y=\"" + Dec(ly) +
           "\" width=\"" + Dec(kSwatch) + "\" height=\"" + Dec(kSwatch) + "\"/>\n";
    const uint64_t n = totals[s];
    Text(out, lx + kSwatch + 6, ly + kSwatch - 2,
         std::string(CellStateLabel(state)) + ": " + Dec(n) + (n == 1 ? " cluster" : " clusters"));
  }
  Text(out, kMargin, legendTop + 2 * (kSwatch + 8) + 4,
       "Fragmented files: " + Dec(map.FragmentedFiles()) +
           " (a light mark where a file jumps to another run)");
  out += "</g>\n</svg>\n";
  write(out);
}

}  // namespace fatscope
