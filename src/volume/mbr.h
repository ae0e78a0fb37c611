#pragma once

#include "volume/volume_info.h"

namespace fatscope {

// Dumps and checks sector 0, dumps and lists the partition table, and stores
// partition entry 0's type and first sector in `vi`.
void ReadMBR(TVolumeInfo& vi);

}  // namespace fatscope
