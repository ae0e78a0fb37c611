// --map=FILE.svg: the picture as one SVG document that needs nothing
// outside itself (no script, no link, no font to fetch).
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "console/map_writer.h"
#include "rtl/format.h"
#include "volume/shown_name.h"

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
// Bytes of the document handed to the writer at a time.
constexpr size_t kSvgPiece = size_t{1} << 18;

// By CellState.
constexpr const char* kStateFills[] = {"#e4e4e4", "#2f6fdb", "#17a2b8", "#2ca02c",
                                       "#222222", "#e8452c", "#f5c400", "#c2189b"};
static_assert(std::size(kStateFills) == kCellStates, "every state has its colour");
// By RegionKind.
constexpr const char* kRegionFills[] = {"#9e9e9e", "#9e9e9e", "#9e9e9e", "#d0d0d0", "#d62728",
                                        "#9467bd", "#ff7f7f", "#ffbb78", "#8fbf5a", "#17becf",
                                        "#2f6fdb", "#d0d0d0", "#eeeeee"};
static_assert(std::size(kRegionFills) == static_cast<size_t>(RegionKind::PastVolume) + 1,
              "every region has its colour");

std::string Dec(uint64_t v) { return UIntToStr(v); }

// Text as XML character data or an attribute value: the five markup
// characters escaped, control bytes as "?", and what is not UTF-8 (or is
// no XML character) as U+FFFD, so that any name from a volume gives a
// well-formed document.
void AppendXml(std::string& out, std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* u = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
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

// Appends the decimal digits of `v`.
void AppendNumber(std::string& out, uint64_t v) {
  char digits[20];
  out.append(digits, PutDecimal(digits, v));
}

// The cell's hover title, as XML text: its clusters, its states from the
// most telling, a fragment's jump, its first owners.
void AppendCellTitle(std::string& out, const ClusterMap& map, uint32_t cell) {
  const uint32_t first = map.FirstCluster(cell), last = map.FirstCluster(cell + 1) - 1;
  if (first == last) {
    out += "cluster ";
    AppendNumber(out, first);
  } else {
    out += "clusters ";
    AppendNumber(out, first);
    out += '-';
    AppendNumber(out, last);
    out += " (";
    AppendNumber(out, uint64_t{last} - first + 1);
    out += ')';
  }
  const char* sep = ": ";
  for (size_t s = kCellStates; s-- > 0;) {
    const uint64_t n = map.Count(cell, static_cast<CellState>(s));
    if (n == 0) continue;
    out += sep;
    AppendXml(out, CellStateLabel(static_cast<CellState>(s)));
    out += ' ';
    AppendNumber(out, n);
    sep = ", ";
  }
  if (map.Fragmented(cell)) out += ", a fragmented file jumps here";
  sep = "; ";
  for (const uint32_t owner : map.Owners(cell)) {
    if (owner == ClusterMap::kNoOwner) break;
    out += sep;
    AppendXml(out, map.OwnerText(owner));
    sep = ", ";
  }
}

}  // namespace

void WriteMapSvg(const VolumeLayout& l, const AlignmentFacts& facts, const ClusterMap& map,
                 const std::string& title, const std::function<void(std::string_view)>& write) {
  // Everything above the grid is small and built first; the grid goes out
  // in pieces of kSvgPiece bytes, so the document never sits in memory.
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
    AppendXml(head, RegionName(r) + ": sectors " + Dec(r.FirstByte / unit) + "-" +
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
  out.reserve(kSvgPiece + 4096);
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

  // The grid: the hot part of the document, appended without temporaries.
  out += "<g id=\"grid\">\n";
  for (uint32_t cell = 0; cell < cells; ++cell) {
    const uint32_t cx = kMargin + cell % columns * side, cy = gridTop + cell / columns * side;
    const CellState s = map.Shown(cell);
    out += "<rect class=\"s";
    AppendNumber(out, static_cast<size_t>(s));
    out += "\" x=\"";
    AppendNumber(out, cx);
    out += "\" y=\"";
    AppendNumber(out, cy);
    out += "\" width=\"";
    AppendNumber(out, side);
    out += "\" height=\"";
    AppendNumber(out, side);
    out += "\"><title>";
    AppendCellTitle(out, map, cell);
    out += "</title></rect>\n";
    if (map.Fragmented(cell) && s == CellState::File && side >= 6)
      out += "<rect class=\"fr\" x=\"" + Dec(cx + side / 4) + "\" y=\"" + Dec(cy + side / 4) +
             "\" width=\"" + Dec(side / 2) + "\" height=\"" + Dec(side / 2) + "\"/>\n";
    if (out.size() >= kSvgPiece) {
      write(out);
      out.clear();
    }
  }
  out += "</g>\n";

  // The legend.
  out += "<g id=\"legend\">\n";
  for (size_t s = 0; s < kCellStates; ++s) {
    const auto state = static_cast<CellState>(s);
    const uint32_t lx = kMargin + static_cast<uint32_t>(s % 4) * (kInner / 4);
    const uint32_t ly = legendTop + static_cast<uint32_t>(s / 4) * (kSwatch + 8);
    out += "<rect class=\"s" + Dec(s) + " k\" x=\"" + Dec(lx) + "\" y=\"" + Dec(ly) +
           "\" width=\"" + Dec(kSwatch) + "\" height=\"" + Dec(kSwatch) + "\"/>\n";
    const uint64_t n = map.Total(state);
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
