/*
 * Reads one sector-sized block from the stream's current position into fresh memory.
 */
#include "volume/disk/sector_check.h"

namespace fatscope {

Block ReadSector(SourceStream& stream) {
  Block sector = AllocBlock(kSectorSize);
  stream.ReadBuffer(sector.get(), kSectorSize);
  return sector;
}

}  // namespace fatscope
