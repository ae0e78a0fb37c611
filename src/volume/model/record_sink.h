// What the inspection steps find, handed on as they find it. A report (the
// text one, or another format) is a sink; the steps print nothing. Each
// step hands a sector's bytes before it tests them, so a report can show
// the sector that failed; the records that follow come only from sectors
// that passed. Pointers and references are valid during the call only.
#pragma once

#include <cstdint>

#include "volume/disk/gpt.h"
#include "volume/disk/mbr.h"
#include "volume/exfat/exfat_boot.h"
#include "volume/exfat/exfat_volume.h"
#include "volume/fat/boot_sector.h"
#include "volume/model/fat_table.h"

namespace fatscope {

class InspectionSink {
 public:
  virtual ~InspectionSink() = default;

  // The disk's sector 0 (kSectorSize bytes), read, not yet tested.
  virtual void MbrSector(const uint8_t* /*sector*/) {}
  // Its signature passed: the table (mbr.Sector and mbr.Table are set).
  virtual void MbrTable(const MbrRecord& /*mbr*/) {}
  // With a partition asked for on a disk with an extended entry: its
  // logical partitions, before a damaged chain's failure is raised.
  virtual void LogicalPartitions(const LogicalChain& /*chain*/) {}
  // With a partition asked for on a GPT disk: the header's first 512
  // bytes, not yet tested; then, every test passed, the table.
  virtual void GptHeaderSector(const uint8_t* /*sector*/) {}
  virtual void GptPartitions(const GptTable& /*gpt*/) {}
  // The partition the run goes on with.
  virtual void PartitionChosen(const ChosenPartition& /*chosen*/) {}

  // The volume's boot sector (kSectorSize bytes), read, not yet tested;
  // then, every test passed, its record.
  virtual void BootSectorBytes(const uint8_t* /*sector*/) {}
  virtual void BootSector(const BootSectorRecord& /*boot*/) {}

  // exFAT: the boot sector's bytes, read, not yet tested (as a FAT one's
  // unless a report tells them apart); then its region's record, and the
  // root directory's system entries.
  virtual void ExFatBootSectorBytes(const uint8_t* sector) { BootSectorBytes(sector); }
  virtual void ExFatBootRegion(const ExFatBootRecord& /*boot*/) {}
  virtual void ExFatSystem(const ExFatSystemRecord& /*system*/) {}

  // The first FAT's census (exFAT: the heap's, by the bitmap).
  virtual void Census(const FatCensus& /*census*/) {}
};

}  // namespace fatscope
