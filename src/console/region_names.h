// The one vocabulary of a volume's regions: the map's rows, the --sector
// and --badmap answers and every JSON key name them from here.
#pragma once

#include <string>

#include "volume/model/volume_layout.h"

namespace fatscope {

// The JSON key: "mbr", "gpt_header", "gpt_entries", "before_volume",
// "boot_sector", "boot_region", "fsinfo", "backup_boot", "reserved", "fat"
// (with its copy beside it), "root_region", "cluster", "data_tail",
// "past_volume".
const char* RegionKey(RegionKind kind);

// The map's row: "Boot sector", "FAT 1", "Data region"; exFAT's backup is
// a region of its own.
std::string RegionTitle(const LayoutRegion& region, FatKind kind);

// The answer's words: "the boot sector", "FAT copy" (its number follows),
// "cluster" (its number follows).
const char* RegionPhrase(RegionKind region, FatKind kind);

}  // namespace fatscope
