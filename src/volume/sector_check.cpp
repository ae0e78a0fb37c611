/*
 * Reads one sector at the stream's current position, prints it under a heading as a hex dump, and
 * returns its bytes.
 */
#include "volume/sector_check.h"

#include "console/hex_dump.h"

namespace fatscope {

Block ReadAndDumpSector(SourceStream& stream, std::string_view heading) {
  Block sector = AllocBlock(kSectorSize);
  stream.ReadBuffer(sector.get(), kSectorSize);
  HexDumpSection(heading, sector.get(), kSectorSize);
  return sector;
}

}  // namespace fatscope
