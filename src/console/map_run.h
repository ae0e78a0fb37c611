// --map: the picture of the volume in place of the report.
#pragma once

#include <string>

#include "volume/model/volume_info.h"
#include "volume/model/volume_steps.h"

namespace fatscope {

struct MapRequest {
  // --map=FILE.svg: the picture's file; empty for the terminal's map.
  std::string Svg;
  // The source as given, which the picture's file must not be.
  std::string Source;
  bool Json = false;
};

// Reduces the volume's clusters to cells in one chain pass and draws the
// layout, the alignment verdicts and the map as `request` asks. Raises
// what the walk raises, and when the SVG file can't be written.
void DrawMap(const TVolumeInfo& vi, const VolumeFound& found, const MapRequest& request);

}  // namespace fatscope
