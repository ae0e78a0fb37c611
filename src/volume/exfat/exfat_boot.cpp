/*
 * Decodes and checks an exFAT volume's boot region. DecodeExFatBootSector turns sector 0 into raw
 * fields plus sizes derived from its shifts. ReadExFatBootRegion expects the stream at the
 * volume's first byte. It throws on impossible geometry, then reads the main region, and the
 * backup region when present, to count extended signatures and compare checksums. It hands the
 * record to the sink and copies the geometry into TVolumeInfo and a FAT-shaped BootSectorRecord.
 * Both checksum helpers use the same rotate-right-and-add step.
 */
#include "volume/exfat/exfat_boot.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "volume/disk/sector_check.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/record_sink.h"
#include "volume/model/volume_steps.h"

namespace fatscope {

namespace {

namespace ex = layout::exfat;

[[noreturn]] void Invalid(const char* what, uint64_t value) {
  throw Exception(std::string("Invalid exFAT ") + what + " = " + UIntToStr(value));
}

}  // namespace

bool ExFatBootRecord::ActiveSecondFat() const { return (VolumeFlags & ex::kActiveFat) != 0; }
bool ExFatBootRecord::Dirty() const { return (VolumeFlags & ex::kVolumeDirty) != 0; }
bool ExFatBootRecord::MediaFailure() const { return (VolumeFlags & ex::kMediaFailure) != 0; }

bool ExFatAt(SourceStream& stream) {
  const uint64_t at = stream.Position();
  uint8_t name[layout::exfat::kName.size()];
  // Checking that the name's bytes exist before seeking makes a short source return false; the
  // position is restored afterwards, so the caller's next read starts at the volume.
  if (!stream.Holds(at + ex::kFileSystemName, sizeof name)) return false;
  stream.Seek(at + ex::kFileSystemName);
  stream.ReadBuffer(name, sizeof name);
  stream.Seek(at);
  return std::memcmp(name, ex::kName.data(), sizeof name) == 0;
}

bool HoldsExFatName(const uint8_t* s) {
  return std::string_view(reinterpret_cast<const char*>(s) + ex::kFileSystemName,
                          ex::kName.size()) == ex::kName;
}

ExFatBootRecord DecodeExFatBootSector(const uint8_t* s) {
  ExFatBootRecord r;
  r.Signature = SignatureValue(s);
  r.MustBeZeroClean = std::all_of(s + ex::kMustBeZero, s + ex::kMustBeZero + ex::kMustBeZeroSize,
                                  [](uint8_t b) { return b == 0; });
  r.PartitionOffset = Load64(s + ex::kPartitionOffset);
  r.VolumeLength = Load64(s + ex::kVolumeLength);
  r.FatOffset = Load32(s + ex::kFatOffset);
  r.FatLength = Load32(s + ex::kFatLength);
  r.ClusterHeapOffset = Load32(s + ex::kClusterHeapOffset);
  r.ClusterCount = Load32(s + ex::kClusterCount);
  r.RootCluster = Load32(s + ex::kRootCluster);
  r.VolumeSerial = Load32(s + ex::kVolumeSerial);
  r.Revision = Load16(s + ex::kRevision);
  r.VolumeFlags = Load16(s + ex::kVolumeFlags);
  r.BytesPerSectorShift = s[ex::kBytesPerSectorShift];
  r.SectorsPerClusterShift = s[ex::kSectorsPerClusterShift];
  r.NumberOfFats = s[ex::kNumberOfFats];
  r.DriveSelect = s[ex::kDriveSelect];
  r.PercentInUse = s[ex::kPercentInUse];
  // Shifts out of range give no size (the step rejects them).
  if (r.BytesPerSectorShift >= ex::kSmallestSectorShift &&
      r.BytesPerSectorShift <= ex::kLargestSectorShift) {
    r.BytesPerSector = uint32_t{1} << r.BytesPerSectorShift;
    // Keeps the sum of the two shifts within kLargestClusterShift: a sector shift of 9 and a
    // cluster shift of 3 give 512-byte sectors and 4096-byte clusters. A shift that fails leaves
    // its size at 0.
    if (r.SectorsPerClusterShift <= ex::kLargestClusterShift - r.BytesPerSectorShift) {
      r.SectorsPerCluster = uint32_t{1} << r.SectorsPerClusterShift;
      r.BytesPerCluster = r.BytesPerSector << r.SectorsPerClusterShift;
    }
  }
  return r;
}

uint32_t ExFatChecksum32(const uint8_t* bytes, uint64_t count, uint32_t sum) {
  // Rotates the sum right by one bit, then adds the byte: a sum of 1 with a byte of 0 becomes
  // 0x80000000.
  for (uint64_t i = 0; i < count; ++i) sum = (sum << 31 | sum >> 1) + bytes[i];
  return sum;
}

uint32_t ExFatBootChecksum(const uint8_t* region, uint32_t bytesPerSector, uint32_t sectors) {
  const uint64_t bytes = uint64_t{bytesPerSector} * sectors;
  uint32_t sum = 0;
  for (uint64_t i = 0; i < bytes; ++i) {
    // The skipped offsets are absolute within the region, so only sector 0's flags and percent in
    // use are left out.
    if (i == ex::kVolumeFlags || i == ex::kVolumeFlags + 1 || i == ex::kPercentInUse) continue;
    sum = (sum << 31 | sum >> 1) + region[i];
  }
  return sum;
}

ExFatBootRecord ReadExFatBootRegion(TVolumeInfo& vi, InspectionSink& sink, BootSectorRecord& boot) {
  SourceStream& stream = *vi.Stream;
  const uint64_t offset = stream.Position();
  // Sector 0 is read at kSectorSize before its own sector size is known; the whole region is read
  // again further down at the decoded size.
  const Block sector = ReadSector(stream);
  const uint8_t* s = sector.get();
  // Handed over before any test, so the report shows these bytes even when the sector is rejected.
  sink.ExFatBootSectorBytes(s);
  if (!HasSignature(s)) throw Exception("Invalid Boot Sector signature = " + SignatureText(s));
  ExFatBootRecord r = DecodeExFatBootSector(s);
  r.PartitionType = vi.PartitionType;
  r.VolumeOffset = offset;
  // The type test is skipped when there is no table entry (type 0) or when any type is accepted.
  if (vi.PartitionType != 0 && !vi.AnyPartitionType && !layout::mbr::IsExFatType(vi.PartitionType))
    throw Exception("Invalid Partition Type = 0x" + IntToHex(vi.PartitionType, 2));
  // The geometry's tests, so that no later step reads from a layout that
  // can't be: each region after the one before, the heap within the volume
  // and the FAT holding an entry for each of its clusters.
  if (r.BytesPerSector == 0) Invalid("bytes per sector shift", r.BytesPerSectorShift);
  if (r.BytesPerCluster == 0) Invalid("sectors per cluster shift", r.SectorsPerClusterShift);
  if (r.NumberOfFats != 1 && r.NumberOfFats != 2) Invalid("number of FATs", r.NumberOfFats);
  if (r.FatOffset < 2 * ex::kRegionSectors) Invalid("FAT offset", r.FatOffset);
  if (r.FatLength == 0) Invalid("FAT length", r.FatLength);
  const uint64_t fatsEnd = uint64_t{r.FatOffset} + uint64_t{r.FatLength} * r.NumberOfFats;
  if (r.ClusterHeapOffset < fatsEnd) Invalid("cluster heap offset", r.ClusterHeapOffset);
  // This is zero when the heap offset reaches the volume's end, which then fails the cluster count
  // test.
  const uint64_t heapSectors =
      r.VolumeLength > r.ClusterHeapOffset ? r.VolumeLength - r.ClusterHeapOffset : 0;
  // FAT entries are four bytes wide: 8 FAT sectors of 512 bytes hold 1024 entries, which leaves
  // room for at most 1022 clusters after the two leading entries.
  const uint64_t fatEntries = uint64_t{r.FatLength} * r.BytesPerSector / 4;
  // The count must also fit the heap: 65536 heap sectors with a cluster shift of 3 allow at most
  // 8192 clusters.
  if (r.ClusterCount == 0 || r.ClusterCount > heapSectors >> r.SectorsPerClusterShift ||
      uint64_t{r.ClusterCount} + 2 > fatEntries || r.ClusterCount > layout::exfat::kBad - 2)
    Invalid("cluster count", r.ClusterCount);
  // RootCluster - 2 can't wrap, because values below 2 are rejected first; the root must lie in
  // clusters 2 to ClusterCount + 1.
  if (r.RootCluster < 2 || r.RootCluster - 2 >= r.ClusterCount)
    Invalid("root cluster", r.RootCluster);
  if (vi.PartitionSectors != 0) {
    const uint64_t unit =
        vi.PartitionSectorBytes ? vi.PartitionSectorBytes : layout::mbr::kSectorBytes;
    // A partition whose byte size would overflow 64 bits is taken to hold the volume. Otherwise,
    // 1000 partition sectors of 512 bytes with 4096-byte exFAT sectors allow a VolumeLength of at
    // most 125.
    const bool holds = vi.PartitionSectors > std::numeric_limits<uint64_t>::max() / unit ||
                       r.VolumeLength <= vi.PartitionSectors * unit / r.BytesPerSector;
    if (!holds)
      throw Exception("Volume larger than its partition = " + UIntToStr(r.VolumeLength) +
                      " sectors");
  }

  // The rest of the main region must be there; its backup is read where
  // the source holds it.
  const uint32_t regionBytes = ex::kRegionSectors * r.BytesPerSector;
  const Block region = AllocBlock(2 * uint64_t{regionBytes});
  // ReadSector advanced the stream, so the stream returns to the volume's start before the main
  // region is read.
  stream.Seek(offset);
  stream.ReadBuffer(region.get(), regionBytes);
  // Extended boot sector i ends at byte (i + 1) × BytesPerSector; its last four bytes are compared
  // with the signature, and each match adds one.
  for (uint32_t i = 1; i <= ex::kExtendedSectors; ++i)
    r.ExtendedSignatures +=
        Load32(region.get() + uint64_t{i + 1} * r.BytesPerSector - 4) == ex::kExtendedSignature;
  const uint8_t* sums = region.get() + uint64_t{ex::kChecksumSector} * r.BytesPerSector;
  r.StoredChecksum = Load32(sums);
  r.ChecksumSectorUniform = true;
  // The sector stays uniform only when every four-byte value in it equals the first.
  for (uint32_t i = 4; i < r.BytesPerSector; i += 4)
    r.ChecksumSectorUniform &= Load32(sums + i) == r.StoredChecksum;
  // Sums the kChecksumSector sectors that come before the checksum sector in the main region.
  r.Checksum = ExFatBootChecksum(region.get(), r.BytesPerSector, ex::kChecksumSector);
  const uint64_t backup = offset + regionBytes;
  // Without a backup, BackupRead stays false and the backup fields stay 0.
  if (stream.Holds(backup, regionBytes)) {
    stream.Seek(backup);
    stream.ReadBuffer(region.get() + regionBytes, regionBytes);
    r.BackupRead = true;
    // The flags and the percent in use change in the main sector alone.
    uint8_t* copy = region.get() + regionBytes;
    // Copying the main region's volatile bytes into the backup makes the comparison ignore only
    // those bytes; the checksum skips the same bytes, so BackupChecksum is not changed by the
    // copy.
    for (const size_t i : {ex::kVolumeFlags, ex::kVolumeFlags + 1, ex::kPercentInUse})
      copy[i] = region[i];
    r.BackupSame = std::memcmp(region.get(), copy, regionBytes) == 0;
    r.BackupChecksum =
        ExFatBootChecksum(region.get() + regionBytes, r.BytesPerSector, ex::kChecksumSector);
    r.BackupStoredChecksum =
        Load32(region.get() + regionBytes + uint64_t{ex::kChecksumSector} * r.BytesPerSector);
  }
  sink.ExFatBootRegion(r);

  // The fields a FAT volume's record shares, for the steps that read it.
  boot = BootSectorRecord{};
  boot.PartitionType = r.PartitionType;
  boot.Signature = r.Signature;
  boot.SystemId = "EXFAT";
  boot.OemId = "EXFAT";
  boot.VolumeSerial = r.VolumeSerial;
  boot.BytesPerSector = static_cast<uint16_t>(r.BytesPerSector);
  // No reserved sectors or cluster size here: their 16 and 8 bits can't
  // hold exFAT's, and every position comes from the geometry in `vi`.
  boot.NumberOfFats = r.NumberOfFats;
  boot.SectorsPerFat = r.FatLength;
  boot.RootCluster = r.RootCluster;
  boot.Kind = FatKind::ExFat;
  boot.BytesPerCluster = r.BytesPerCluster;
  boot.ClusterCount = uint64_t{r.ClusterCount} + 2;
  boot.FatSector = r.FatOffset;
  boot.DataSector = r.ClusterHeapOffset;
  boot.TotalSectors = r.VolumeLength;
  boot.DataClusters = r.ClusterCount;
  boot.VolumeOffset = offset;

  vi.BytesPerSector = static_cast<uint16_t>(r.BytesPerSector);
  vi.SectorsPerCluster = r.SectorsPerCluster;
  vi.BytesPerCluster = r.BytesPerCluster;
  vi.ReservedSectors = r.FatOffset;
  vi.NumberOfFATs = r.NumberOfFats;
  vi.SectorsPerFAT = r.FatLength;
  // The FAT's entries for the heap and the two before it: a longer FAT's
  // tail names no cluster.
  vi.ClusterCount = uint64_t{r.ClusterCount} + 2;
  vi.FirstDataSector = r.ClusterHeapOffset;
  vi.RootCluster = r.RootCluster;
  vi.Kind = FatKind::ExFat;
  vi.DataClusters = r.ClusterCount;
  vi.RootSector = 0;
  vi.RootEntries = 0;
  vi.TotalSectors = r.VolumeLength;
  vi.DataRegionStart = r.ClusterHeapOffset;
  vi.RootSectors = 0;
  vi.FsInfoSector = 0;
  vi.BackupBootSector = 0;
  // The flag names the second FAT (and its bitmap) on a volume of two.
  vi.ActiveFat = r.ActiveSecondFat() && r.NumberOfFats >= 2 ? 1 : 0;
  // A flag that names a second FAT on a one-FAT volume falls back to index 0 and is recorded as
  // missing.
  vi.ActiveFatMissing = r.ActiveSecondFat() && r.NumberOfFats < 2;
  return r;
}

}  // namespace fatscope
