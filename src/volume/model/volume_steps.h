// The inspection steps in their order, on an opened source: the master
// boot record (when asked for), the boot sector, the census, then the walk
// of the tree. What they find goes to a sink; the walk is the caller's.
#pragma once

#include <cstdint>
#include <optional>

#include "rtl/exceptions.h"
#include "rtl/memory.h"
#include "rtl/streams.h"
#include "volume/disk/mbr.h"
#include "volume/exfat/exfat_boot.h"
#include "volume/exfat/exfat_volume.h"
#include "volume/fat/boot_sector.h"
#include "volume/model/fat_pages.h"
#include "volume/model/record_sink.h"
#include "volume/model/volume_info.h"
#include "volume/questions/consistency.h"
#include "volume/questions/fat_census.h"

namespace fatscope {

// The step an inspection had reached; after a failure, the one that failed;
// Done once the whole report was written.
enum class InspectionStep { MasterBootRecord, BootSector, Census, Listing, Done };

struct InspectionProgress {
  InspectionStep Step = InspectionStep::MasterBootRecord;
  // Where the boot sector is read (bytes from the start of the source),
  // and once it was read, the bytes its volume claims from there.
  uint64_t BootSectorOffset = 0;
  uint64_t VolumeBytes = 0;
  // The --partition number asked for, and whether the MBR's numbers were
  // asked for with it (-MBR).
  std::optional<uint32_t> Partition;
  bool MbrNumbers = false;
};

// What the steps found that the walk may need beyond the volume record.
struct VolumeFound {
  uint64_t PartitionBytes = 0;  // of the chosen partition; 0 without a table
  BootSectorRecord Boot;
  std::optional<MbrRecord> Mbr;  // when the partition table was read
  // exFAT (Boot.Kind ExFat): its boot region and system entries.
  ExFatBootRecord ExFat;
  ExFatSystemRecord System;
  // Its census, once taken (a pass over the FAT: taken once a run).
  std::optional<FatCensus> HeapCensus;
};

// Whether the sector at the stream's position names exFAT (the position
// is kept).
bool ExFatAt(SourceStream& stream);

// Runs the steps on `source`: the master boot record when `hasMBR` or a
// partition is asked for, then the chosen volume's boot sector and census,
// handing each record to `sink` (the census only when `census`); then
// `walk(vi, found)` with the volume record, its active FAT loaded. `at` tells how
// far it came. The first failure raises its Exception. `allWidths`: read
// FAT12 and FAT16 volumes too (every run but the plain report).
template <class Walk>
void InspectVolume(Source& source, bool hasMBR, const PartitionChoice& partition,
                   InspectionSink& sink, InspectionProgress& at, Walk&& walk, bool census = true,
                   bool allWidths = false) {
  SourceStream stream(source);
  TVolumeInfo vi{};
  vi.Stream = &stream;
  VolumeFound found;
  if (hasMBR || partition.Given) {
    at.Step = InspectionStep::MasterBootRecord;
    found.Mbr = ReadMBR(vi, sink, partition);
    found.PartitionBytes = ChosenPartitionBytes(*found.Mbr);
    stream.Seek(VolumeOffset(vi));
  }
  at.Step = InspectionStep::BootSector;
  at.BootSectorOffset = stream.Position();
  // The plain report reads FAT32 alone; every other run reads exFAT too.
  if (allWidths && ExFatAt(stream)) {
    found.ExFat = ReadExFatBootRegion(vi, sink, found.Boot);
  } else {
    found.Boot = ReadBootSector(vi, sink, allWidths);
  }
  at.VolumeBytes = VolumeBytes(found.Boot);
  at.Step = InspectionStep::Census;
  CheckFatWithinSource(vi);
  // exFAT's FAT is read as chains need it; the others' is loaded whole.
  const bool paged = KindRow(vi.Kind).PagedFat;
  const SourceBytes fat = paged ? SourceBytes({}, {}) : LoadFat(vi);  // released before the stream
  std::optional<FatPages> pages;
  Block bitmap;  // exFAT's, released before the stream
  if (paged) {
    pages.emplace(stream, FatPosition(vi, vi.ActiveFat), FatBytes(vi));
    vi.FAT = FatTable(&*pages, vi.ClusterCount, vi.ActiveFat);
    vi.FAT.NameDataClusters(uint64_t{vi.DataClusters} + layout::fat::kFirstDataCluster);
    vi.FatInPlace = true;
    found.System = FindExFatSystemEntries(vi);
    bitmap = LoadExFatBitmap(vi, found.System);
    sink.ExFatSystem(found.System);
    if (census) {
      found.HeapCensus = ExFatCensus(vi);
      sink.Census(*found.HeapCensus);
    }
  } else {
    vi.FAT = FatTable(fat.Data(), vi.ClusterCount, vi.Kind, vi.ActiveFat);
    vi.FAT.NameDataClusters(uint64_t{vi.DataClusters} + layout::fat::kFirstDataCluster);
    vi.FatInPlace = fat.InPlace();
    if (census) CountClusters(vi, fat, sink);
  }
  at.Step = InspectionStep::Listing;
  walk(static_cast<const TVolumeInfo&>(vi), static_cast<const VolumeFound&>(found));
  // A FAT seen in place and cut under the walk read as zeros there.
  if (!fat.Intact()) throw EReadError();
}

}  // namespace fatscope
