// The report as JSON Lines (--json): one object per line, each with its
// "type". The steps' records through a sink, the tree through a walk
// consumer, and the check, the error report and the hints as lines of
// their own. The types and their keys are in fatscope(1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/detailed_listing.h"
#include "volume/disk/mbr.h"
#include "volume/model/record_sink.h"
#include "volume/model/volume_info.h"
#include "volume/questions/consistency.h"

namespace fatscope {

class JsonReport final : public InspectionSink {
 public:
  void MbrTable(const MbrRecord& mbr) override;
  void LogicalPartitions(const LogicalChain& chain) override;
  void GptPartitions(const GptTable& gpt) override;
  void PartitionChosen(const ChosenPartition& chosen) override;
  void BootSector(const BootSectorRecord& boot) override;
  void ExFatBootRegion(const ExFatBootRecord& boot) override;
  void ExFatSystem(const ExFatSystemRecord& system) override;
  void Census(const FatCensus& census) override;
};

// One "entry" line per directory entry of the tree from `root`,
// named as `options` ask (-L, -D, --codepage).
void ListDirectoryJson(TVolumeInfo vi, DirectoryExtent root, const ListingOptions& options);

// The check's "layout" line, a "finding" line for each finding kept and the
// "summary" line.
void WriteConsistencyJson(const ConsistencyRecord& record);

// The "error" line: the failure's message, the system's error text and the
// first argument.
void WriteErrorJson(const std::string& message, const std::vector<std::string>& args);

// A "hint" line.
void WriteHintJson(const std::string& hint);

// --partitions --json: a "disk_partition" line per row of the table and a
// "partition_table_stop" line where a table or chain stops.
void WritePartitionTableJson(const DiskPartitions& disk);

}  // namespace fatscope
