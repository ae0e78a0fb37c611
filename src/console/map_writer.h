// --map: the picture of a volume (its layout, the alignment verdicts and
// the cluster map) on the terminal, as JSON lines and as one SVG file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/cluster_map.h"
#include "volume/model/volume_layout.h"

namespace fatscope {

// How the terminal form is drawn: its width in columns, and colour with
// block characters, or one letter per state.
struct TerminalForm {
  uint32_t Columns = 80;
  bool Colour = false;
};

// The console's form: the terminal's width, else COLUMNS, else 80; colour
// where the colour rule allows it and the terminal takes the escapes.
TerminalForm TerminalFormNow();

// Widths of the layout bar's regions in `width` units, each at least
// `least`; `widened` tells which were drawn wider than to scale.
std::vector<uint32_t> BarWidths(const VolumeLayout& layout, uint32_t width, uint32_t least,
                                std::vector<bool>& widened);

// A size as people read it: "512 bytes", "1 MiB", "63.5 MiB".
std::string SizeText(uint64_t bytes);

// The layout's table and the alignment's facts and verdicts, one line
// each, as the console and the SVG show them.
std::vector<std::string> LayoutLines(const VolumeLayout& layout, const std::vector<bool>& widened);
std::vector<std::string> AlignmentLines(const AlignmentFacts& facts);

// The three sections on the console: "=== Layout ===", "=== Alignment ==="
// and, with a map, "=== Cluster map ===".
void WriteLayout(const VolumeLayout& layout, const TerminalForm& form);
void WriteAlignment(const AlignmentFacts& facts);
void WriteClusterMap(const ClusterMap& map, const TerminalForm& form);

// The same as JSON lines: one for the layout, one for the alignment, one
// for the grid, then one per cell.
void WriteMapJson(const VolumeLayout& layout, const AlignmentFacts& facts, const ClusterMap& map);

// The SVG document: the layout bar, the alignment facts, the grid with a
// hover title per cell and the legend, handed to `write` in pieces.
// Self-contained; every text from the volume escaped.
void WriteMapSvg(const VolumeLayout& layout, const AlignmentFacts& facts, const ClusterMap& map,
                 const std::string& title, const std::function<void(std::string_view)>& write);

}  // namespace fatscope
