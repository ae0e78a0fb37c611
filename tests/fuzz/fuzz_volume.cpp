// Fuzz target: the inspection steps and the walk of the tree, as the tool
// runs them, on bytes held in memory. Every input is inspected four times
// by the decoders alone: as a volume, as a whole disk (master boot record
// first), as a whole disk with the partition that the input's first byte
// numbers (boot code on a disk, shown only in the dump), and as a volume
// under the consistency check, so one corpus serves every path. Then it
// runs through the program's own Inspect in every output mode (the default
// report, -L, -D, -l, --codepage, --json, --body, --check, --map and --map
// --json), as a volume and as a whole disk, so that every writer formats
// every entry.
//
// The decoders' passes print nothing: the records go to a sink and the
// entries to a consumer that reads every field. The writers' passes write
// into the console, which discards what it is given. A fatscope::Exception
// is an ordinary result (the tool prints it as the error report); anything
// else that leaves the inspection is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "console/detailed_listing.h"
#include "console/hints.h"
#include "console/map_run.h"
#include "console/umain.h"
#include "console/where_report.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/streams.h"
#include "volume/bad_map.h"
#include "volume/consistency.h"
#include "volume/directory_walk.h"
#include "volume/volume_steps.h"

namespace {

// Reads what a report would print of each record.
class TouchingSink final : public fatscope::InspectionSink {
 public:
  void MbrSector(const uint8_t* s) override { sum += s[0] + s[511]; }
  void MbrTable(const fatscope::MbrRecord& m) override { sum += m.Table[3].FirstSector; }
  void LogicalPartitions(const fatscope::LogicalChain& c) override {
    sum += c.Entries.size() + (c.FirstFailure() ? c.FirstFailure()->Failure.size() : 0);
  }
  void GptHeaderSector(const uint8_t* s) override { sum += s[0]; }
  void GptPartitions(const fatscope::GptTable& g) override {
    for (const fatscope::GptEntry& e : g.Used) sum += e.Name.size() + e.LastLba;
  }
  void BootSector(const fatscope::BootSectorRecord& b) override {
    sum += b.SystemId.size() + b.VolumeLabel.size() + b.ClusterCount + b.DataSector;
  }
  void Census(const fatscope::FatCensus& c) override { sum += c.Free + c.Bad; }
  uint64_t sum = 0;
};

// Shows every entry, with its long-name slots, and reads every field.
struct TouchingConsumer {
  static constexpr bool kEntersDeleted = true;
  static constexpr bool kWantsSlots = true;
  bool Shows(const fatscope::DirEntry&) const { return true; }
  void Visit(const fatscope::DirEntry& e, fatscope::VisitKind kind) {
    char name[fatscope::kShortNameBufferBytes];
    sum += e.PutName(name) + static_cast<int>(kind) + e.Size() + e.Write().Date +
           e.Creation().Time + e.AccessDate() + e.Checksum() + e.Location().SourceOffset;
    const fatscope::LongNameSlots& slots = e.Slots();
    for (size_t i = 0; i < slots.Count; ++i)
      sum += slots.Slots[i].Unit(12) + slots.Slots[i].Order();
  }
  void Leave() { ++sum; }
  uint64_t sum = 0;
};

uint64_t InspectOnce(const uint8_t* data, size_t size, bool hasMBR,
                     const fatscope::PartitionChoice& partition = {}, bool check = false) {
  fatscope::MemorySource source(data, size);
  fatscope::InspectionProgress progress;
  TouchingSink sink;
  TouchingConsumer consumer;
  try {
    fatscope::InspectVolume(
        source, hasMBR, partition, sink, progress,
        [&consumer, check](const fatscope::TVolumeInfo& vi, const fatscope::VolumeFound& found) {
          fatscope::TVolumeInfo volume = vi;
          if (check)
            consumer.sum += fatscope::CheckConsistency(volume, found.Boot, found.PartitionBytes)
                                .Findings.size();
          else
            fatscope::WalkDirectory(vi, fatscope::RootDirectory(vi), consumer);
        },
        !check, /*allWidths=*/!hasMBR || partition.Given || check);
    progress.Step = fatscope::InspectionStep::Done;
  } catch (const fatscope::Exception&) {
  }
  // What the tool then looks at for its hints, after a failure or not.
  sink.sum +=
      fatscope::MistakeHints(source, hasMBR || partition.Given, progress, partition.Given, hasMBR)
          .size();
  return sink.sum + consumer.sum;
}

// One run of the program's inspection in an output mode.
struct Mode {
  fatscope::ListingOptions Listing;
  bool Check = false;
  fatscope::OutputFormat Output = fatscope::OutputFormat::Text;
  bool Map = false;
};

std::vector<Mode> Modes() {
  using fatscope::OutputFormat;
  fatscope::ListingOptions all;
  all.LongNames = all.Deleted = all.Details = true;
  fatscope::ListingOptions longNames;
  longNames.LongNames = true;
  fatscope::ListingOptions page850 = all;
  page850.Page = fatscope::CodePage::k850;
  fatscope::ListingOptions deleted;
  deleted.Deleted = true;
  return {
      {},                                     // the default report
      {longNames},                            // -L
      {all},                                  // -l -L -D
      {page850},                              // and --codepage 850
      {all, false, OutputFormat::Json},       // --json -L -D
      {deleted, false, OutputFormat::Json},   // --json -D
      {all, false, OutputFormat::Body},       // --body -L -D
      {{}, false, OutputFormat::Body},        // --body
      {{}, true, OutputFormat::Text},         // --check
      {{}, true, OutputFormat::Json},         // --check --json
      {{}, false, OutputFormat::Text, true},  // --map
      {{}, false, OutputFormat::Json, true},  // --map --json
  };
}

void WriteEveryMode(const uint8_t* data, size_t size) {
  static const std::vector<Mode> modes = Modes();
  for (const bool hasMBR : {false, true}) {
    for (const Mode& m : modes) {
      fatscope::MemorySource source(data, size);
      const fatscope::MapRequest map{"", "", m.Output == fatscope::OutputFormat::Json};
      try {
        fatscope::Inspect(source, hasMBR, nullptr, {}, m.Listing, m.Check, m.Output, false,
                          m.Map ? &map : nullptr);
      } catch (const fatscope::Exception&) {
      }
    }
  }
  fatscope::Con().Flush();
}

// Where things are: every cluster's holders (with deleted entries), a few
// sectors and the root's record, on the input as a volume; and the input
// read as a rescue mapfile.
void AnswerWhere(const uint8_t* data, size_t size) {
  try {
    fatscope::ParseBadMap(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", 512);
  } catch (const fatscope::Exception&) {
  }
  fatscope::MemorySource source(data, size);
  fatscope::InspectionSink silent;
  fatscope::InspectionProgress progress;
  try {
    fatscope::InspectVolume(
        source, false, {}, silent, progress,
        [size](const fatscope::TVolumeInfo& vi, const fatscope::VolumeFound& found) {
          fatscope::WhereOptions options;
          options.Clusters = {{0, UINT32_MAX}, {2, 2}};
          options.Sectors = {0, 1, size / 512, UINT64_MAX};
          options.Listing.Deleted = true;
          fatscope::WriteWhereAnswers(vi, found, options);
          options.Json = true;
          fatscope::WriteWhereAnswers(vi, found, options);
          fatscope::WriteEntryInfo(vi, "/", options.Listing, false);
        },
        false, true);
  } catch (const fatscope::Exception&) {
  }
  fatscope::Con().Flush();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fatscope::Con().DiscardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint64_t sum = InspectOnce(data, size, false);
  sum = sum + InspectOnce(data, size, true);
  if (size > 0) sum = sum + InspectOnce(data, size, true, {true, data[0]});
  sum = sum + InspectOnce(data, size, false, {}, true);
  WriteEveryMode(data, size);
  AnswerWhere(data, size);
  return 0;
}
