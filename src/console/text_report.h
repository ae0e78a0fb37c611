// The text report: every section the tool prints, written from the
// records of the inspection steps (the listing's lines are in
// directory_listing.h), and the error report.
#pragma once

#include <string>
#include <vector>

#include "volume/model/record_sink.h"

namespace fatscope {

// The report's sections, written to the console as the steps hand on what
// they find.
class TextReport final : public InspectionSink {
 public:
  void MbrSector(const uint8_t* sector) override;
  void MbrTable(const MbrRecord& mbr) override;
  void LogicalPartitions(const LogicalChain& chain) override;
  void GptHeaderSector(const uint8_t* sector) override;
  void GptPartitions(const GptTable& gpt) override;
  void PartitionChosen(const ChosenPartition& chosen) override;
  void BootSectorBytes(const uint8_t* sector) override;
  void BootSector(const BootSectorRecord& boot) override;
  void ExFatBootSectorBytes(const uint8_t* sector) override;
  void ExFatBootRegion(const ExFatBootRecord& boot) override;
  void ExFatSystem(const ExFatSystemRecord& system) override;
  void Census(const FatCensus& census) override;
};

// The three lines of the error report: the failure's message, the system's
// text for the last error code, and the first command-line argument.
void WriteErrorReport(const std::string& message, const std::vector<std::string>& args);

}  // namespace fatscope
