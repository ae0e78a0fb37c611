#include "console/check_report.h"

#include <string>
#include <string_view>

#include "rtl/console.h"
#include "rtl/format.h"

namespace fatscope {

namespace {

void Field(std::string_view label, const std::string& value) {
  std::string text(label);
  text += value;
  Con().WriteLine(text);
}

// "FIRST-LAST (COUNT)" in sectors; "none" for an empty range.
std::string Range(uint64_t first, uint64_t count) {
  if (count == 0) return "none";
  return UIntToStr(first) + "-" + UIntToStr(first + count - 1) + " (" + UIntToStr(count) + ")";
}

}  // namespace

void WriteConsistency(const ConsistencyRecord& r) {
  Console& con = Con();
  const CheckLayout& l = r.Layout;
  con.WriteLine("=== Consistency ===");
  Field("Reserved sectors:    ", Range(0, l.ReservedSectors));
  for (uint32_t i = 0; i < l.NumberOfFats; ++i) {
    std::string label = "FAT " + UIntToStr(i + 1) + ":";
    label.resize(21, ' ');
    Field(label, Range(l.ReservedSectors + uint64_t{i} * l.SectorsPerFat, l.SectorsPerFat));
  }
  if (l.RootSectors)
    Field("Root region:         ", Range(l.DataFirstSector - l.RootSectors, l.RootSectors) + ", " +
                                       UIntToStr(l.RootEntries) + " entries");
  Field("Data region:         ",
        Range(l.DataFirstSector, l.DataLastSector + 1 - l.DataFirstSector));
  Field("Data clusters:       ", UIntToStr(l.DataClusters));
  Field("Free clusters:       ", UIntToStr(l.Free));
  Field("Used clusters:       ", UIntToStr(l.Used));
  Field("Bad clusters:        ", UIntToStr(l.Bad));
  Field("Lost clusters:       ", UIntToStr(l.Lost));
  con.WriteLine();

  // Findings grouped by kind, each kind in the order found.
  for (size_t k = 0; k < kFindingKinds; ++k) {
    const uint64_t count = r.Counts[k];
    if (count == 0) continue;
    const auto kind = static_cast<FindingKind>(k);
    const std::string name = std::string(FindingKindName(kind)) + ": ";
    for (const Finding& f : r.Findings) {
      if (f.Kind != kind) continue;
      std::string line = name;
      if (!f.Path.empty()) line += con.DiskText(f.Path) + ": ";
      line += f.Message;
      if (!f.OtherPath.empty()) line += ", also in " + con.DiskText(f.OtherPath);
      con.WriteLine(line);
    }
    if (count > ConsistencyRecord::kShownPerKind)
      con.WriteLine(name + UIntToStr(count - ConsistencyRecord::kShownPerKind) + " more");
  }
  if (!r.Clean()) con.WriteLine();

  if (r.Clean()) {
    con.WriteLine("Summary: clean");
    return;
  }
  std::string summary =
      "Summary: " + UIntToStr(r.Total()) + (r.Total() == 1 ? " finding (" : " findings (");
  bool first = true;
  for (size_t k = 0; k < kFindingKinds; ++k) {
    if (r.Counts[k] == 0) continue;
    if (!first) summary += ", ";
    first = false;
    summary += FindingKindName(static_cast<FindingKind>(k));
    summary += ' ';
    summary += UIntToStr(r.Counts[k]);
  }
  summary += ')';
  con.WriteLine(summary);
}

}  // namespace fatscope
