// --map on the console (its three sections) and as JSON lines.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "console/json_text.h"
#include "console/map_writer.h"
#include "console/region_names.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/format.h"

namespace fatscope {

namespace {

// The terminal's width is taken as it is within these bounds.
constexpr uint32_t kFewestColumns = 20;
constexpr uint32_t kMostColumns = 1000;
// Used when stdout is not a terminal or gives no width, and COLUMNS is unset or not a plain
// number; the result is still clamped to the bounds above.
constexpr uint32_t kDefaultColumns = 80;

// Each coloured line ends with this, so a state's or region's colour never carries into the next
// line or later output.
constexpr std::string_view kReset = "\x1b[0m";

// A cell state's look: its letter in the plain form and its foreground escape in the coloured
// form.
struct StateLook {
  char Letter;
  std::string_view Sgr;  // foreground colour
};
// By CellState. A deleted file's recoverable data is `u` (undelete), apart
// from the bar's `r`, the reserved sectors.
constexpr StateLook kLooks[] = {
    {'.', "\x1b[90m"}, {'f', "\x1b[34m"}, {'d', "\x1b[36m"}, {'u', "\x1b[32m"},
    {'B', "\x1b[97m"}, {'L', "\x1b[31m"}, {'C', "\x1b[93m"}, {'X', "\x1b[95m"},
};
// Adding a CellState without a row here fails to compile rather than reading past the table.
static_assert(std::size(kLooks) == kCellStates, "every state has its look");
// A fragmented file's cell in the plain form.
constexpr char kFragmentLetter = 'F';
// UTF-8: the full block, the dark shade (a fragment) and the light shade
// (free).
constexpr std::string_view kBlock = "\xE2\x96\x88";
constexpr std::string_view kDarkShade = "\xE2\x96\x93";
constexpr std::string_view kLightShade = "\xE2\x96\x91";

// Indexes by the enum's value, so kLooks must stay in CellState's order.
const StateLook& LookOf(CellState s) { return kLooks[static_cast<size_t>(s)]; }

// A region's look on the layout bar: its letter, and the background escape used in the coloured
// form.
struct RegionLook {
  char Letter;
  std::string_view Sgr;  // background colour, black text
};
// By RegionKind.
constexpr RegionLook kRegionLooks[] = {
    {'M', "\x1b[30;47m"},  {'H', "\x1b[30;47m"},  {'E', "\x1b[30;47m"}, {'-', "\x1b[30;100m"},
    {'B', "\x1b[30;41m"},  {'e', "\x1b[30;41m"},  {'I', "\x1b[30;45m"}, {'b', "\x1b[30;41m"},
    {'r', "\x1b[30;43m"},  {'F', "\x1b[30;42m"},  {'R', "\x1b[30;46m"}, {'D', "\x1b[30;44m"},
    {'t', "\x1b[30;100m"}, {'p', "\x1b[30;100m"},
};
// Counts on PastVolume being the last RegionKind, which the SVG's table also assumes.
constexpr size_t kRegionKinds = static_cast<size_t>(RegionKind::PastVolume) + 1;
static_assert(std::size(kRegionLooks) == kRegionKinds, "every region has its look");

// FAT copies 1 to 9 are drawn as their digit, so copy 1 shows as '1' and copy 2 as '2' and the two
// can be told apart on the bar; any other copy number falls back to the table's letter.
char RegionLetter(const LayoutRegion& r) {
  if (r.Kind == RegionKind::Fat && r.Copy >= 1 && r.Copy <= 9)
    return static_cast<char>('0' + r.Copy);
  return kRegionLooks[static_cast<size_t>(r.Kind)].Letter;
}

std::string Dec(uint64_t v) { return UIntToStr(v); }

// Text at or past the width comes back whole, not cut, so an overlong value pushes the later
// columns right.
std::string PadLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
std::string PadRight(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// a x b / c without overflow for the sizes of a disk.
uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  // Exact while a x b fits in 64 bits; past that the long double result may be off in its last
  // digits. `c` must not be zero, which Share and BarWidths check before calling.
  if (b == 0 || a <= UINT64_MAX / b) return a * b / c;
  return static_cast<uint64_t>(static_cast<long double>(a) * b / c);
}

// "12.3%" of `whole`, to one decimal.
std::string Share(uint64_t part, uint64_t whole) {
  // A zero whole gives "-" rather than a division by zero.
  if (whole == 0) return "-";
  // Truncated, not rounded: part 1999 of 10000 gives 199 tenths, "19.9%"; part 123 of 1000 gives
  // "12.3%".
  const uint64_t tenths = MulDiv(part, 1000, whole);
  return Dec(tenths / 10) + "." + Dec(tenths % 10) + "%";
}

// With no sector size known (unit 0) the byte offset itself is shown in the sector columns.
std::string SectorOf(uint64_t byte, uint32_t unit) { return Dec(unit ? byte / unit : byte); }

// "byte 1048576 (sector 2048)".
std::string BytePlace(uint64_t byte, uint32_t unit) {
  // With unit 512, byte 1048576 gives "byte 1048576 (sector 2048)" and byte 1048832 gives "byte
  // 1048832 (sector 2048 + 256 bytes)"; unit 0 leaves the bracket out.
  std::string text = "byte " + Dec(byte);
  if (unit) {
    text += " (sector " + Dec(byte / unit);
    if (byte % unit) text += " + " + Dec(byte % unit) + " bytes";
    text += ")";
  }
  return text;
}

// "aligned to 1 MiB" or "not aligned to 4 MiB", and what the unit is.
std::string Verdict(uint64_t bytes, uint64_t unit, std::string_view what = {}) {
  // `what` replaces only the unit's size text, as in "aligned to the cluster size (32 KiB)"; the
  // test is always made against `unit`.
  std::string text = AlignmentFacts::Multiple(bytes, unit) ? "aligned to " : "not aligned to ";
  text += what.empty() ? SizeText(unit) : std::string(what);
  return text;
}

// Pads every label to 21 columns so the values of the alignment lines start in one column.
std::string Label(std::string_view label) { return PadRight(std::string(label), 21); }

}  // namespace

// The unit climbs while `bytes` holds at least 1024 of the next one, stopping at TiB. An exact
// multiple has no decimal ("1 MiB"); else the value is rounded to the nearest tenth: 1536 bytes
// gives (15360 + 512) / 1024 = 15 tenths, "1.5 KiB".
std::string SizeText(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return Dec(bytes) + (bytes == 1 ? " byte" : " bytes");
  uint64_t unit = 1024;
  size_t u = 0;
  while (u + 1 < std::size(kUnits) && bytes >= unit * 1024) {
    unit *= 1024;
    ++u;
  }
  if (bytes % unit == 0) return Dec(bytes / unit) + " " + kUnits[u];
  const uint64_t tenths = (bytes * 10 + unit / 2) / unit;
  return Dec(tenths / 10) + "." + Dec(tenths % 10) + " " + kUnits[u];
}

TerminalForm TerminalFormNow() {
  TerminalForm form;
  const Console& con = Con();
  // The terminal is asked only when stdout is one; a 0 here, from a pipe or an unknown width,
  // moves on to COLUMNS.
  uint32_t columns = con.IsTerminal() ? platform::StdoutColumns() : 0;
  if (columns == 0) {
    const std::string given = platform::EnvironmentText("COLUMNS");
    uint64_t n = 0;
    // COLUMNS counts only as one to six decimal digits, so "120x" or an empty value gives 0 and
    // then the default. Six digits keep n within uint32_t before the clamp: COLUMNS=5 becomes 20,
    // 5000 becomes 1000.
    bool digits = !given.empty() && given.size() <= 6;
    for (const char c : given) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    columns = digits ? static_cast<uint32_t>(n) : 0;
  }
  if (columns == 0) columns = kDefaultColumns;
  form.Columns = std::clamp(columns, kFewestColumns, kMostColumns);
  // The && stops early, so the platform's escapes are only switched on when the console allows
  // colour.
  form.Colour = con.MayColour() && platform::EnableStdoutEscapes();
  return form;
}

// Each region is scaled by its bytes over the layout's end byte; one below `least` is raised to it
// and marked widened, and the total's difference is then put on or taken from the widest regions.
std::vector<uint32_t> BarWidths(const VolumeLayout& layout, uint32_t width, uint32_t least,
                                std::vector<bool>& widened) {
  const size_t n = layout.Regions.size();
  std::vector<uint32_t> widths(n, least);
  widened.assign(n, false);
  const uint64_t total = layout.EndByte();
  // With no regions the result is empty; with a zero total every region gets `least` and none is
  // marked widened.
  if (n == 0 || total == 0) return widths;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // For a width of 80 and a 1 GiB layout, an 8 MiB region scales to 0.625 and truncates to 0, so
    // it is raised to `least` and marked widened.
    const uint64_t w = MulDiv(layout.Regions[i].Bytes, width, total);
    widths[i] = static_cast<uint32_t>(std::max<uint64_t>(w, least));
    widened[i] = w < least;
    sum += widths[i];
  }
  // What rounding and the widened regions took, from or to the widest.
  while (sum != width) {
    const size_t widest =
        static_cast<size_t>(std::max_element(widths.begin(), widths.end()) - widths.begin());
    if (sum < width) {
      widths[widest] += static_cast<uint32_t>(width - sum);
      sum = width;
    } else {
      const uint64_t take = std::min<uint64_t>(sum - width, widths[widest] - least);
      if (take == 0) break;  // every region at its least: the bar runs over
      widths[widest] -= static_cast<uint32_t>(take);
      sum -= take;
    }
  }
  return widths;
}

// A header, one row per region and a closing note; widths 22, 12, 13, 12 and 8 are shared by the
// header and every row.
std::vector<std::string> LayoutLines(const VolumeLayout& l, const std::vector<bool>& widened) {
  std::vector<std::string> lines;
  const auto row = [&](const std::string& name, uint64_t first, uint64_t bytes,
                       const std::string& share, const std::string& note) {
    // A zero-byte region shows the same first and last sector.
    const uint64_t last = first + (bytes ? bytes - 1 : 0);
    lines.push_back(PadRight(name, 22) + PadLeft(SectorOf(first, l.SectorBytes), 12) +
                    PadLeft(SectorOf(last, l.SectorBytes), 13) + PadLeft(SizeText(bytes), 12) +
                    PadLeft(share, 8) + note);
  };
  lines.push_back(PadRight("Region", 22) + PadLeft("First", 12) + PadLeft("Last", 13) +
                  PadLeft("Size", 12) + PadLeft("Share", 8));
  bool anyWidened = false;
  for (size_t i = 0; i < l.Regions.size(); ++i) {
    const LayoutRegion& r = l.Regions[i];
    // With a partition table, a row for the partition goes just above the boot sector at the
    // volume's offset, spanning the larger of the partition's and the volume's sizes, with no
    // share.
    if (r.FirstByte == l.VolumeOffset && l.HasTable && r.Kind == RegionKind::BootSector) {
      const uint64_t bytes = std::max(l.PartitionBytes, l.VolumeBytes);
      row("Partition " + Dec(l.PartitionNumber), l.VolumeOffset, bytes, "", "  (its start)");
    }
    std::string note;
    if (r.Kind == RegionKind::Data)
      note = "  " + Dec(l.DataClusters) + " clusters of " + SizeText(l.ClusterBytes);
    // `widened` may be shorter than the regions; the bounds check keeps such regions unmarked.
    if (i < widened.size() && widened[i]) {
      note += " *";
      anyWidened = true;
    }
    // Shares are of the volume's bytes, not the source's, so regions outside the volume are also
    // measured against the volume.
    row(std::string(1, RegionLetter(r)) + " " + RegionTitle(r, l.Kind), r.FirstByte, r.Bytes,
        Share(r.Bytes, l.VolumeBytes), note);
  }
  lines.push_back("Sectors of " + SizeText(l.SectorBytes) + " from the start of the source" +
                  (l.HasTable ? "" : " (the volume)") + "; shares of the volume's " +
                  SizeText(l.VolumeBytes));
  if (anyWidened) lines.push_back("* drawn wider than to scale on the bar");
  return lines;
}

// Three groups of lines: the partition's (or the volume's) start, the data region's, and the FATs'
// when any start is known, then the SD card rule's verdict.
std::vector<std::string> AlignmentLines(const AlignmentFacts& a) {
  std::vector<std::string> lines;
  const uint32_t unit = a.SectorBytes;
  if (a.HasTable) {
    lines.push_back(Label("Partition start:") + BytePlace(a.PartitionStart, unit));
    lines.push_back(Label("Partition start:") + Verdict(a.PartitionStart, kEraseBlockSmall));
    lines.push_back(Label("Partition start:") + Verdict(a.PartitionStart, kEraseBlockLarge));
  } else {
    lines.push_back(Label("Volume start:") + "byte 0 (no partition table)");
  }
  lines.push_back(Label("Data region start:") + BytePlace(a.DataStart, unit) + ", clusters of " +
                  SizeText(a.ClusterBytes));
  lines.push_back(
      Label("Data region start:") +
      Verdict(a.DataStart, a.ClusterBytes, "the cluster size (" + SizeText(a.ClusterBytes) + ")"));
  lines.push_back(Label("Data region start:") + Verdict(a.DataStart, kEraseBlockLarge));
  std::string fats;
  // FATs are numbered from 1 in the text: "FAT 1 at ..., FAT 2 at ...".
  for (size_t i = 0; i < a.FatStarts.size(); ++i)
    fats += (i ? ", FAT " : "FAT ") + Dec(i + 1) + " at " + BytePlace(a.FatStarts[i], unit);
  if (!fats.empty()) {
    lines.push_back(Label("FATs:") + fats);
    lines.push_back(Label("FATs:") + (a.FatsOn(kFatPageBytes) ? "aligned to " : "not aligned to ") +
                    SizeText(kFatPageBytes));
  }
  const std::string sd = SizeText(a.SdUnit);
  lines.push_back(Label("SD card rule:") +
                  (a.HasTable ? "the partition and the data region" : "the data region") + " on " +
                  sd + " boundaries, the allocation unit of a card of " + SizeText(a.CardBytes));
  // Without a partition table only the data region is held to the SD unit; the partition counts as
  // on a boundary.
  const bool partitionOn = !a.HasTable || AlignmentFacts::Multiple(a.PartitionStart, a.SdUnit);
  const bool dataOn = AlignmentFacts::Multiple(a.DataStart, a.SdUnit);
  if (partitionOn && dataOn) {
    lines.push_back(Label("SD card rule:") + "aligned to " + sd);
    return lines;
  }
  // Each failing part adds a clause ending in ';'; the last ';' is dropped below, so with only the
  // partition off the line ends after its rule's position.
  std::string off = "not aligned to " + sd + ":";
  if (!partitionOn)
    off += " the partition starts " + SizeText(a.PartitionStart % a.SdUnit) +
           " past a boundary, the rule would start it at " + BytePlace(a.SdPartitionStart, unit) +
           ";";
  if (!dataOn)
    off += " the data region starts " + SizeText(a.DataStart % a.SdUnit) +
           " past a boundary, the rule would start it at " + BytePlace(a.SdDataStart, unit) + ", " +
           SizeText(a.SdDataStart - a.DataStart) + " later";
  if (off.back() == ';') off.pop_back();
  lines.push_back(Label("SD card rule:") + off);
  return lines;
}

// The bar has the terminal's width with a least of 1, so every region gets at least one character;
// the region's colour is set before its letters and reset once at the end.
void WriteLayout(const VolumeLayout& l, const TerminalForm& form) {
  Console& con = Con();
  con.WriteLine("=== Layout ===");
  std::vector<bool> widened;
  const std::vector<uint32_t> widths = BarWidths(l, form.Columns, 1, widened);
  for (const std::string& line : LayoutLines(l, widened)) con.WriteLine(line);
  con.WriteLine();
  std::string bar;
  for (size_t i = 0; i < l.Regions.size(); ++i) {
    if (form.Colour) bar += kRegionLooks[static_cast<size_t>(l.Regions[i].Kind)].Sgr;
    bar.append(widths[i], RegionLetter(l.Regions[i]));
  }
  if (form.Colour) bar += kReset;
  con.WriteLine(bar);
  con.WriteLine();
}

void WriteAlignment(const AlignmentFacts& facts) {
  Console& con = Con();
  con.WriteLine("=== Alignment ===");
  for (const std::string& line : AlignmentLines(facts)) con.WriteLine(line);
  con.WriteLine();
}

// Cells go out in rows of the terminal's width, then one legend line per state with its cluster
// count, then the count of fragmented files.
void WriteClusterMap(const ClusterMap& map, const TerminalForm& form) {
  Console& con = Con();
  con.WriteLine("=== Cluster map ===");
  const uint32_t cells = map.Cells();
  // The clusters split as evenly as whole numbers allow: 100000 clusters in 65536 cells give cells
  // of 1 to 2 clusters.
  const uint64_t least = map.DataClusters() / cells;
  const uint64_t most = least + (map.DataClusters() % cells ? 1 : 0);
  con.WriteLine("Clusters 2-" + Dec(uint64_t{map.DataClusters()} + 1) + " (" +
                Dec(map.DataClusters()) + ") in " + Dec(cells) + " cells of " +
                (least == most ? Dec(least) : Dec(least) + " to " + Dec(most)) +
                (most == 1 ? " cluster" : " clusters") +
                "; each shows the most telling state in it");
  std::string line;
  for (uint32_t cell = 0; cell < cells;) {
    line.clear();
    // Reset to null at each row's start, so every row sets its first colour afresh after the
    // previous row's reset.
    const StateLook* last = nullptr;
    for (uint32_t col = 0; col < form.Columns && cell < cells; ++col, ++cell) {
      const CellState s = map.Shown(cell);
      const StateLook& look = LookOf(s);
      // A jump is only marked in a cell whose shown state is File; other states draw as usual.
      const bool fragment = s == CellState::File && map.Fragmented(cell);
      if (!form.Colour) {
        line += fragment ? kFragmentLetter : look.Letter;
        continue;
      }
      // An escape goes out only when the look changes, so a run of one state costs one escape.
      if (&look != last) line += look.Sgr;
      last = &look;
      line += s == CellState::Free ? kLightShade : fragment ? kDarkShade : kBlock;
    }
    if (form.Colour) line += kReset;
    con.WriteLine(line);
  }
  con.WriteLine();
  const ClusterMap::StateCounts totals = map.Totals();
  for (size_t s = 0; s < kCellStates; ++s) {
    const auto state = static_cast<CellState>(s);
    const StateLook& look = LookOf(state);
    std::string entry = form.Colour
                            ? std::string(look.Sgr) +
                                  std::string(state == CellState::Free ? kLightShade : kBlock) +
                                  std::string(kReset)
                            : std::string(1, look.Letter);
    const uint64_t n = totals[s];
    con.WriteLine(entry + " " + PadRight(CellStateLabel(state), 22) + PadLeft(Dec(n), 12) +
                  (n == 1 ? " cluster" : " clusters"));
  }
  const uint64_t fragmented = map.FragmentedFiles();
  con.WriteLine((form.Colour ? std::string(LookOf(CellState::File).Sgr) + std::string(kDarkShade) +
                                   std::string(kReset)
                             : std::string(1, kFragmentLetter)) +
                " " + PadRight("fragmented file's jump", 22) + PadLeft(Dec(fragmented), 12) +
                (fragmented == 1 ? " file" : " files"));
  con.WriteLine();
}

namespace {

// Puts a comma before the key unless the object or array was just opened; `out` must not be empty,
// and every caller starts it with "{".
void Key(std::string& out, std::string_view key) {
  if (out.back() != '{' && out.back() != '[') out += ',';
  AppendJsonString(out, key);
  out += ':';
}
void Num(std::string& out, std::string_view key, uint64_t v) {
  Key(out, key);
  out += Dec(v);
}
void Bool(std::string& out, std::string_view key, bool v) {
  Key(out, key);
  out += v ? "true" : "false";
}
void Str(std::string& out, std::string_view key, std::string_view v) {
  Key(out, key);
  AppendJsonString(out, v);
}

}  // namespace

void WriteMapJson(const VolumeLayout& l, const AlignmentFacts& a, const ClusterMap& map) {
  Console& con = Con();
  std::string out = "{";
  Str(out, "type", "map_layout");
  Num(out, "sector_bytes", l.SectorBytes);
  Bool(out, "partition_table", l.HasTable);
  if (l.HasTable) {
    Num(out, "partition", l.PartitionNumber);
    Num(out, "partition_bytes", l.PartitionBytes);
  }
  Num(out, "volume_offset", l.VolumeOffset);
  Num(out, "volume_bytes", l.VolumeBytes);
  Num(out, "cluster_bytes", l.ClusterBytes);
  Num(out, "data_clusters", l.DataClusters);
  Key(out, "regions");
  out += '[';
  for (const LayoutRegion& r : l.Regions) {
    // The first region's object follows the '[' directly; later ones are separated by a comma.
    out += out.back() == '[' ? "{" : ",{";
    Str(out, "region", RegionKey(r.Kind));
    if (r.Kind == RegionKind::Fat) Num(out, "copy", r.Copy);
    if (r.Kind == RegionKind::Gap) Bool(out, "other_partitions", r.HoldsPartitions);
    Num(out, "first_byte", r.FirstByte);
    Num(out, "bytes", r.Bytes);
    // With no sector size known the sector fields carry byte offsets, as on the console.
    Num(out, "first_sector", l.SectorBytes ? r.FirstByte / l.SectorBytes : r.FirstByte);
    Num(out, "last_sector",
        l.SectorBytes ? (r.FirstByte + r.Bytes - 1) / l.SectorBytes : r.FirstByte + r.Bytes - 1);
    out += '}';
  }
  out += "]}";
  con.WriteLine(out);

  out = "{";
  Str(out, "type", "map_alignment");
  Bool(out, "partition_table", a.HasTable);
  Num(out, "partition_start", a.PartitionStart);
  Bool(out, "partition_aligned_1mib", AlignmentFacts::Multiple(a.PartitionStart, kEraseBlockSmall));
  Bool(out, "partition_aligned_4mib", AlignmentFacts::Multiple(a.PartitionStart, kEraseBlockLarge));
  Num(out, "data_start", a.DataStart);
  Num(out, "cluster_bytes", a.ClusterBytes);
  Bool(out, "data_aligned_cluster", AlignmentFacts::Multiple(a.DataStart, a.ClusterBytes));
  Bool(out, "data_aligned_4mib", AlignmentFacts::Multiple(a.DataStart, kEraseBlockLarge));
  Key(out, "fat_starts");
  out += '[';
  // FAT starts are bare byte offsets, in the layout's order of copies.
  for (size_t i = 0; i < a.FatStarts.size(); ++i) out += (i ? "," : "") + Dec(a.FatStarts[i]);
  out += ']';
  Bool(out, "fats_aligned_4kib", a.FatsOn(kFatPageBytes));
  Num(out, "card_bytes", a.CardBytes);
  Num(out, "sd_unit", a.SdUnit);
  Num(out, "sd_partition_start", a.SdPartitionStart);
  Num(out, "sd_data_start", a.SdDataStart);
  // The same rule as the console's SD verdict: without a table only the data region must sit on an
  // SD unit boundary.
  Bool(out, "sd_aligned",
       (!a.HasTable || AlignmentFacts::Multiple(a.PartitionStart, a.SdUnit)) &&
           AlignmentFacts::Multiple(a.DataStart, a.SdUnit));
  out += '}';
  con.WriteLine(out);

  out = "{";
  Str(out, "type", "map_grid");
  Num(out, "data_clusters", map.DataClusters());
  Num(out, "cells", map.Cells());
  Key(out, "clusters");
  out += '{';
  const ClusterMap::StateCounts totals = map.Totals();
  for (size_t s = 0; s < kCellStates; ++s)
    Num(out, CellStateName(static_cast<CellState>(s)), totals[s]);
  out += '}';
  Num(out, "fragmented_files", map.FragmentedFiles());
  out += '}';
  con.WriteLine(out);

  // One line per cell, after the three summary lines, so the output grows with Cells().
  for (uint32_t cell = 0; cell < map.Cells(); ++cell) {
    out = "{";
    Str(out, "type", "map_cell");
    Num(out, "cell", cell);
    Num(out, "first_cluster", map.FirstCluster(cell));
    // A cell ends just before the next cell's first cluster, so FirstCluster is asked for index
    // Cells() on the last cell.
    Num(out, "last_cluster", map.FirstCluster(cell + 1) - 1);
    const ClusterMap::StateCounts counts = map.Counts(cell);
    Str(out, "state", CellStateName(ClusterMap::ShownOf(counts)));
    Key(out, "clusters");
    out += '{';
    // Only the states present in the cell are listed, unlike the grid line, which lists every
    // state with its total.
    for (size_t s = 0; s < kCellStates; ++s)
      if (counts[s]) Num(out, CellStateName(static_cast<CellState>(s)), counts[s]);
    out += '}';
    if (map.Fragmented(cell)) Bool(out, "fragment", true);
    Key(out, "owners");
    out += '[';
    // The owners list ends at the first kNoOwner; later slots are not looked at.
    for (const uint32_t owner : map.Owners(cell)) {
      if (owner == ClusterMap::kNoOwner) break;
      if (out.back() != '[') out += ',';
      AppendJsonString(out, map.OwnerText(owner));
    }
    out += "]}";
    con.WriteLine(out);
  }
}

}  // namespace fatscope
