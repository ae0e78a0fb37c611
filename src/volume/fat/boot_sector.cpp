/*
 * Decodes a FAT boot sector into a BootSectorRecord and checks it against the partition entry it
 * came from. ReadBootSector reads one sector from the volume stream and hands its bytes to the
 * sink. When allWidths allows and the 16-bit FAT size is set, it uses the FAT12/16 decoder, which
 * starts from the FAT32 one and overwrites the fields that differ; otherwise it uses the FAT32
 * decoder. After the signature, type or system-id, cluster-count and partition-size tests, it
 * copies the geometry into the TVolumeInfo that later readers of the volume share.
 */
#include "volume/fat/boot_sector.h"

#include <limits>
#include <string>
#include <string_view>

#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "volume/disk/sector_check.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/record_sink.h"

namespace fatscope {

namespace {

namespace boot = layout::boot;

// Takes `size` bytes at `offset` as text and keeps what TrimmedField leaves of them; this helper
// itself does not stop at a NUL.
std::string Field(const uint8_t* sector, size_t offset, size_t size) {
  return std::string(
      TrimmedField(std::string_view(reinterpret_cast<const char*>(sector) + offset, size)));
}

}  // namespace

// Reads every field at its FAT32-layout offset, also on a FAT12/16 sector, where
// DecodeOldBootSector then replaces the ones that differ; RootSectors and RootSector stay 0 and
// Kind stays Fat32.
BootSectorRecord DecodeBootSector(const uint8_t* s) {
  BootSectorRecord r;
  r.Signature = SignatureValue(s);
  r.SystemId = Field(s, boot::kSystemId, boot::kSystemIdSize);
  r.OemId = Field(s, boot::kOemName, boot::kOemNameSize);
  r.VolumeLabel = Field(s, boot::kVolumeLabel, boot::kVolumeLabelSize);
  r.VolumeSerial = Load32(s + boot::kVolumeSerial);
  r.BytesPerSector = Load16(s + boot::kBytesPerSector);
  r.SectorsPerCluster = s[boot::kSectorsPerCluster];
  r.ReservedSectors = Load16(s + boot::kReservedSectors);
  r.NumberOfFats = s[boot::kNumberOfFats];
  r.RootEntryCount = Load16(s + boot::kRootEntryCount);
  r.TotalSectors16 = Load16(s + boot::kTotalSectors16);
  r.Media = s[boot::kMedia];
  r.SectorsPerFat16 = Load16(s + boot::kSectorsPerFat16);
  r.HiddenSectors = Load32(s + boot::kHiddenSectors);
  r.TotalSectors32 = Load32(s + boot::kTotalSectors32);
  r.SectorsPerFat = Load32(s + boot::kSectorsPerFat32);
  r.ExtFlags = Load16(s + boot::kExtFlags);
  r.FsVersion = Load16(s + boot::kFsVersion);
  r.RootCluster = Load32(s + boot::kRootCluster);
  r.FsInfoSector = Load16(s + boot::kFsInfoSector);
  r.BackupBootSector = Load16(s + boot::kBackupBootSector);

  r.BytesPerCluster = ClusterBytes(r.BytesPerSector, r.SectorsPerCluster);
  r.ClusterCount = FatEntries(r.SectorsPerFat, r.BytesPerSector);
  r.FatSector = r.ReservedSectors;
  r.DataSector = DataSector(r.ReservedSectors, r.NumberOfFats, r.SectorsPerFat);
  // The 16-bit count is used only when the 32-bit one is 0; both 0 give 0.
  r.TotalSectors = r.TotalSectors32 ? r.TotalSectors32 : r.TotalSectors16;
  // The sum is taken in 64 bits: with SectorsPerFat near 2^32 and two FATs it would wrap in 32.
  r.DataClusters = DataClusterCount(
      r.TotalSectors, uint64_t{r.ReservedSectors} + uint64_t{r.NumberOfFats} * r.SectorsPerFat,
      r.SectorsPerCluster, r.ClusterCount);
  return r;
}

bool HasOldFatLayout(const uint8_t* s) { return Load16(s + boot::kSectorsPerFat16) != 0; }

BootSectorRecord DecodeOldBootSector(const uint8_t* s) {
  BootSectorRecord r = DecodeBootSector(s);
  // The FAT32 fields from offset 36 on are other fields here.
  r.SystemId = Field(s, boot::kFat16SystemId, boot::kSystemIdSize);
  r.VolumeLabel = Field(s, boot::kFat16VolumeLabel, boot::kVolumeLabelSize);
  r.VolumeSerial = Load32(s + boot::kFat16VolumeSerial);
  r.SectorsPerFat = r.SectorsPerFat16;
  r.ExtFlags = r.FsVersion = r.FsInfoSector = r.BackupBootSector = 0;
  r.RootCluster = 0;
  // Root region sectors rounded up: 224 entries of 32 bytes are 7168 bytes, 14 sectors of 512; 10
  // entries (320 bytes) still take 1 sector. A BytesPerSector of 0 gives 0 instead of a division
  // by zero.
  const uint64_t rootBytes = uint64_t{r.RootEntryCount} * layout::dir::kEntrySize;
  r.RootSectors = r.BytesPerSector
                      ? static_cast<uint32_t>((rootBytes + r.BytesPerSector - 1) / r.BytesPerSector)
                      : 0;
  const uint64_t rootSector =
      uint64_t{r.ReservedSectors} + uint64_t{r.NumberOfFats} * r.SectorsPerFat;
  r.RootSector = static_cast<uint32_t>(rootSector);
  // Worked: 1 reserved sector, 2 FATs of 9 sectors and 14 root sectors give RootSector 19 and
  // DataSector 33; the casts keep the low 32 bits.
  const uint64_t dataSector = rootSector + r.RootSectors;
  r.DataSector = static_cast<uint32_t>(dataSector);
  // The kind from the clusters the volume's size holds, before any cap.
  const uint64_t clusters = r.SectorsPerCluster && r.TotalSectors > dataSector
                                ? (r.TotalSectors - dataSector) / r.SectorsPerCluster
                                : 0;
  // Kind must be set before FatEntries below, which takes it. Example: 2880 sectors, DataSector 33
  // and 1 sector per cluster give 2847 clusters to compare with the layout thresholds.
  r.Kind = clusters < layout::fat::kFat12Clusters   ? FatKind::Fat12
           : clusters < layout::fat::kFat16Clusters ? FatKind::Fat16
                                                    : FatKind::Fat32;
  r.ClusterCount = FatEntries(r.SectorsPerFat, r.BytesPerSector, r.Kind);
  r.DataClusters =
      DataClusterCount(r.TotalSectors, dataSector, r.SectorsPerCluster, r.ClusterCount);
  return r;
}

BootSectorRecord ReadBootSector(TVolumeInfo& vi, InspectionSink& sink, bool allWidths) {
  // Taken before the read, so VolumeOffset is the position of the sector's first byte.
  const uint64_t offset = vi.Stream->Position();
  const Block sector = ReadSector(*vi.Stream);
  const uint8_t* s = sector.get();
  // The sink gets the bytes before any test, so it sees them even when a test below throws.
  sink.BootSectorBytes(s);
  if (!HasSignature(s)) throw Exception("Invalid Boot Sector signature = " + SignatureText(s));

  // Every run but the plain report reads the FAT12/16 layout too; a FAT32
  // layout (no 16-bit FAT size) is tested as the plain report tests it.
  const bool old = allWidths && HasOldFatLayout(s) && s[boot::kSectorsPerCluster] != 0 &&
                   Load16(s + boot::kBytesPerSector) != 0;
  // The zero checks on sectors per cluster and bytes per sector keep such a sector on the FAT32
  // path; the cluster count in the error below divides by SectorsPerCluster.
  BootSectorRecord r = old ? DecodeOldBootSector(s) : DecodeBootSector(s);
  r.PartitionType = vi.PartitionType;
  r.VolumeOffset = offset;
  // A FAT12/16 layout accepts both FAT12/16 and FAT32 partition types; a FAT32 layout accepts
  // FAT32 types only.
  const bool typeFits = old ? layout::mbr::IsFat1216Type(vi.PartitionType) ||
                                  layout::mbr::IsFat32Type(vi.PartitionType)
                            : layout::mbr::IsFat32Type(vi.PartitionType);
  // The partition type is tested only when there is one and AnyPartitionType is off. Otherwise a
  // FAT32 layout must carry "FAT32" as its system id, and a FAT12/16 layout is not tested here.
  if (vi.PartitionType != 0 && !vi.AnyPartitionType) {
    if (!typeFits) throw Exception("Invalid Partition Type = 0x" + IntToHex(vi.PartitionType, 2));
  } else if (!old && r.SystemId != "FAT32") {
    // The report masks the stored bytes where it shows them.
    throw Exception("Invalid System ID = " + r.SystemId);
  }
  // Exceeds16 holds when the old layout's cluster count reached the Fat32 kind; the message shows
  // that count.
  if (old && Exceeds16(r))
    throw Exception("Too many clusters for a 16-bit FAT = " +
                    UIntToStr((r.TotalSectors - r.DataSector) / r.SectorsPerCluster));
  // Handed on after the layout tests and before the partition-size test, so the sink has the
  // record even if that test throws.
  sink.BootSector(r);
  if (vi.PartitionSectors != 0) {
    const uint64_t sectors = r.TotalSectors;
    // A PartitionSectorBytes of 0 falls back to layout::mbr::kSectorBytes.
    const uint64_t unit =
        vi.PartitionSectorBytes ? vi.PartitionSectorBytes : layout::mbr::kSectorBytes;
    // Past its partition the volume would be read from its neighbour's sectors.
    const bool holds = vi.PartitionSectors > std::numeric_limits<uint64_t>::max() / unit ||
                       sectors * r.BytesPerSector <= vi.PartitionSectors * unit;
    // Compared in bytes, since partition and volume sectors may differ in size: 2048 partition
    // sectors of 512 bytes hold 4096 volume sectors of 256 bytes but not 2049 of 512. A partition
    // whose byte count would pass 2^64 is taken as holding the volume; the volume side, under 2^32
    // sectors of under 2^16 bytes, cannot overflow.
    if (!holds)
      throw Exception("Volume larger than its partition = " + UIntToStr(sectors) + " sectors");
  }

  vi.BytesPerSector = r.BytesPerSector;
  vi.SectorsPerCluster = r.SectorsPerCluster;
  vi.BytesPerCluster = r.BytesPerCluster;
  vi.ReservedSectors = r.ReservedSectors;
  vi.NumberOfFATs = r.NumberOfFats;
  vi.SectorsPerFAT = r.SectorsPerFat;
  vi.ClusterCount = r.ClusterCount;
  vi.FirstDataSector = r.DataSector;
  vi.RootCluster = r.RootCluster;
  vi.Kind = r.Kind;
  vi.DataClusters = r.DataClusters;
  vi.RootSector = r.RootSector;
  // Root entries are kept only for kinds whose KindRow has a root region, and the FSInfo and
  // backup boot sector numbers only for kinds with FSInfo; the others get 0.
  vi.RootEntries = KindRow(r.Kind).RootRegion ? r.RootEntryCount : 0;
  vi.TotalSectors = r.TotalSectors;
  // Unlike the 32-bit FirstDataSector, this sum stays in 64 bits; in the FAT32 layout RootSectors
  // is 0.
  vi.DataRegionStart =
      uint64_t{r.ReservedSectors} + uint64_t{r.NumberOfFats} * r.SectorsPerFat + r.RootSectors;
  vi.RootSectors = r.RootSectors;
  vi.FsInfoSector = KindRow(r.Kind).FsInfo ? r.FsInfoSector : 0;
  vi.BackupBootSector = KindRow(r.Kind).FsInfo ? r.BackupBootSector : 0;
  // The plain report reads the first FAT whatever the flags say; FAT12 and
  // FAT16 have no flags (ExtFlags 0).
  if (allWidths && (r.ExtFlags & boot::kMirroringOff)) {
    // Example: 2 FATs and a masked index of 3 mark the active FAT missing and point vi at FAT 0.
    // Without allWidths or with the mirroring-off bit clear, FatsMirrored, ActiveFat and
    // ActiveFatMissing keep what vi had.
    const auto named = static_cast<uint8_t>(r.ExtFlags & boot::kActiveFatMask);
    vi.FatsMirrored = false;
    vi.ActiveFatMissing = named >= r.NumberOfFats;
    vi.ActiveFat = vi.ActiveFatMissing ? 0 : named;
  }
  return r;
}

}  // namespace fatscope
