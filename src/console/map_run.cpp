#include "console/map_run.h"

#include <string>

#include "console/cluster_map.h"
#include "console/map_writer.h"
#include "platform/platform.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "volume/fat_copies.h"
#include "volume/layout.h"
#include "volume/volume_layout.h"

namespace fatscope {

namespace {

const char* KindName(FatKind kind) {
  return kind == FatKind::Fat12 ? "FAT12" : kind == FatKind::Fat16 ? "FAT16" : "FAT32";
}

// The mirrored copies against the first: their differing entries, as
// cells. Without mirroring only the active copy counts.
void MarkFatDifferences(const TVolumeInfo& vi, const BootSectorRecord& boot, ClusterMap& map) {
  if ((boot.ExtFlags & layout::boot::kMirroringOff) != 0) return;
  const uint64_t dataEnd = uint64_t{vi.DataClusters} + layout::fat::kFirstDataCluster;
  for (uint8_t copy = 1; copy < boot.NumberOfFats; ++copy) {
    CompareFatCopy(vi, copy, [&](uint64_t entry) {
      if (entry >= layout::fat::kFirstDataCluster && entry < dataEnd)
        map.Add(static_cast<uint32_t>(entry), 1, CellState::FatDiffers);
    });
  }
}

void WriteSvg(const std::string& path, const std::string& source, const VolumeLayout& layout,
              const AlignmentFacts& facts, const ClusterMap& map, const std::string& title) {
  // The source is read-only to us, whatever name it is given by.
  if (platform::SameFile(path, source))
    throw Exception("The map's file \"" + path + "\" is the source");
  platform::HostFile file = platform::HostFile::Replace(path);
  const auto failed = [&path] {
    const uint32_t code = platform::LastErrorCode();
    return Exception("Cannot write file \"" + path + "\". " + platform::SystemErrorText(code));
  };
  if (!file.IsOpen()) throw failed();
  WriteMapSvg(layout, facts, map, title, [&](std::string_view piece) {
    if (!file.Write(piece.data(), piece.size())) throw failed();
  });
  if (!file.Close()) throw failed();
}

}  // namespace

void DrawMap(const TVolumeInfo& vi, const VolumeFound& found, const MapRequest& request) {
  const VolumeLayout layout =
      LayoutOf(found.Boot, found.Mbr ? &*found.Mbr : nullptr, vi.Stream->Size());
  const AlignmentFacts facts = AlignmentOf(layout, found.Boot);
  const bool text = !request.Json;
  const TerminalForm form = text ? TerminalFormNow() : TerminalForm{};
  if (form.Colour) platform::SetStdoutUtf8();  // the block characters
  // The terminal's grid, or the SVG's and the JSON's bound.
  const uint32_t cells = text && request.Svg.empty() ? form.Columns * kTerminalRows : kMostSvgCells;
  ClusterMap map(vi.DataClusters, cells);
  map.CountFat(vi.FAT);
  MarkFatDifferences(vi, found.Boot, map);

  if (!request.Svg.empty()) {
    std::string title = "fatscope map of " + request.Source;
    if (!found.Boot.VolumeLabel.empty()) title += ", volume " + found.Boot.VolumeLabel;
    title += " (" + std::string(KindName(vi.Kind)) + ")";
    WriteSvg(request.Svg, request.Source, layout, facts, map, title);
  }
  if (request.Json) {
    WriteMapJson(layout, facts, map);
    return;
  }
  WriteLayout(layout, form);
  WriteAlignment(facts);
  if (request.Svg.empty()) {
    WriteClusterMap(map, form);
  } else {
    Con().WriteLine("Map: " + Con().DiskText(request.Svg));
  }
}

}  // namespace fatscope
