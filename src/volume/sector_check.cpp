#include "volume/sector_check.h"

#include "rtl/console.h"
#include "rtl/hex_dump.h"

namespace fatscope {

Block ReadAndDumpSector(SourceStream& stream, std::string_view heading) {
  Block sector = AllocBlock(kSectorSize);
  stream.ReadBuffer(sector.get(), kSectorSize);
  Console& con = Con();
  con.WriteLine(heading);
  HexDump(sector.get(), kSectorSize);
  con.WriteLine();
  return sector;
}

}  // namespace fatscope
