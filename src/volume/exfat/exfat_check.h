// The consistency check of an exFAT volume, into the same record as a FAT
// volume's: the boot region and its backup, the volume flags, the FAT
// copies, every chain (loops, cross-links, lengths against sizes), the
// bitmap against the clusters the files own, the sets' checksums and name
// hashes, the up-case table and the system entries.
#pragma once

#include <cstdint>
#include <optional>

#include "volume/exfat/exfat_boot.h"
#include "volume/exfat/exfat_volume.h"
#include "volume/model/volume_info.h"
#include "volume/questions/consistency.h"

namespace fatscope {

// Checks the exFAT volume in `vi` (its FAT and bitmap loaded) whose boot
// region and system entries the steps found, with the census they took
// (taken here when they did not). `partitionBytes` as for
// CheckConsistency.
ConsistencyRecord CheckExFat(const TVolumeInfo& vi, const ExFatBootRecord& boot,
                             const ExFatSystemRecord& system, uint64_t partitionBytes,
                             const std::optional<FatCensus>& census = std::nullopt);

}  // namespace fatscope
