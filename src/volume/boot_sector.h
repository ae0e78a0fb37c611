#pragma once

#include "volume/volume_info.h"

namespace fatscope {

// Reads the FAT32 boot sector at the stream's position, prints its dump,
// tests it, prints the field summary and fills the geometry of `vi`.
void ReadBootSector(TVolumeInfo& vi);

}  // namespace fatscope
