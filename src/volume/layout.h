// The on-disk layout that fatscope reads, in one place: for every field
// its byte offset from the start of its structure, its width and a few
// words, and the marks the steps test. Multi-byte fields are
// little-endian and are read with the loads of le.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fatscope::layout {

// A sector that carries the boot signature: the boot sector and the master
// boot record. Each step reads and dumps this many bytes of it.
constexpr size_t kSectorSize = 512;
constexpr size_t kSignature = 510;  // 2 bytes: 0x55, then 0xAA
constexpr uint8_t kSignatureFirst = 0x55;
constexpr uint8_t kSignatureSecond = 0xAA;

// FAT boot sector (the volume's sector 0).
namespace boot {
constexpr size_t kJump = 0;     // 3 bytes: the jump to the boot code
constexpr size_t kOemName = 3;  // 8 bytes, text
constexpr size_t kOemNameSize = 8;
constexpr size_t kBytesPerSector = 11;     // 2 bytes
constexpr size_t kSectorsPerCluster = 13;  // 1 byte
constexpr size_t kReservedSectors = 14;    // 2 bytes: sectors before the first FAT
constexpr size_t kNumberOfFats = 16;       // 1 byte
constexpr size_t kRootEntryCount = 17;     // 2 bytes: FAT12 and FAT16 only; 0 on FAT32
constexpr size_t kTotalSectors16 = 19;     // 2 bytes: 0 when kTotalSectors32 holds the count
constexpr size_t kMedia = 21;              // 1 byte: also in the low byte of FAT entry 0
constexpr size_t kSectorsPerFat16 = 22;    // 2 bytes: FAT12 and FAT16 only; 0 on FAT32
constexpr size_t kHiddenSectors = 28;      // 4 bytes: sectors before the volume on its disk
constexpr size_t kTotalSectors32 = 32;     // 4 bytes
constexpr size_t kSectorsPerFat32 = 36;    // 4 bytes
constexpr size_t kExtFlags = 40;           // 2 bytes: FAT mirroring, see kMirroringOff
constexpr size_t kFsVersion = 42;          // 2 bytes: major in the high byte
constexpr size_t kRootCluster = 44;        // 4 bytes: first cluster of the root directory
constexpr size_t kFsInfoSector = 48;       // 2 bytes: sector of the FSInfo, in the volume
constexpr size_t kBackupBootSector = 50;   // 2 bytes: sector of the boot sector's copy
constexpr size_t kReserved = 52;           // 12 bytes: 0
constexpr size_t kDriveNumber = 64;        // 1 byte
constexpr size_t kReserved1 = 65;          // 1 byte: 0
constexpr size_t kBootSignature = 66;      // 1 byte: 0x29 when the serial and label follow
// FAT12 and FAT16 keep the extended fields 28 bytes earlier.
constexpr size_t kFat16VolumeSerial = 39;  // 4 bytes
constexpr size_t kFat16VolumeLabel = 43;   // 11 bytes, text
constexpr size_t kFat16SystemId = 54;      // 8 bytes, text
constexpr size_t kVolumeSerial = 67;       // 4 bytes
constexpr size_t kVolumeLabel = 71;        // 11 bytes, text
constexpr size_t kVolumeLabelSize = 11;
constexpr size_t kSystemId = 82;  // 8 bytes, text: "FAT32   "
constexpr size_t kSystemIdSize = 8;
constexpr size_t kBootCode = 90;  // up to kSignature

// kExtFlags: bit 7 set, only the FAT that bits 0-3 number is active;
// clear, every FAT is a mirror of the first.
constexpr uint16_t kMirroringOff = 0x0080;
constexpr uint16_t kActiveFatMask = 0x000F;
// kBackupBootSector: 0 and 0xFFFF mean there is no copy.
constexpr uint16_t kNoBackupBootSector = 0xFFFF;
}  // namespace boot

// FSInfo sector, named by boot::kFsInfoSector.
namespace fsinfo {
constexpr size_t kLeadSignature = 0;      // 4 bytes: kLeadSignatureValue
constexpr size_t kStructSignature = 484;  // 4 bytes: kStructSignatureValue
constexpr size_t kFreeCount = 488;        // 4 bytes: free clusters, kUnknown if not known
constexpr size_t kNextFree = 492;         // 4 bytes: where to look for a free cluster
constexpr size_t kTrailSignature = 508;   // 4 bytes: kTrailSignatureValue
constexpr uint32_t kLeadSignatureValue = 0x41615252;    // "RRaA"
constexpr uint32_t kStructSignatureValue = 0x61417272;  // "rrAa"
constexpr uint32_t kTrailSignatureValue = 0xAA550000;
constexpr uint32_t kUnknown = 0xFFFFFFFF;
}  // namespace fsinfo

// Master boot record (the disk's sector 0) and extended boot record: the
// same layout. Entry i of the table begins at kPartitionTable + i *
// kEntrySize. In an extended boot record entry 0 is a logical partition,
// its first sector counted from the record's own sector, and entry 1
// points to the next record, counted from the extended partition's start.
namespace mbr {
constexpr uint64_t kSectorBytes = 512;   // the unit of every sector number in the table
constexpr size_t kPartitionTable = 446;  // 64 bytes: four entries
constexpr size_t kPartitionTableSize = 64;
constexpr size_t kEntrySize = 16;
constexpr int kTableEntries = 4;
// Offsets inside an entry.
constexpr size_t kBootFlag = 0;      // 1 byte: exactly kActive marks the active partition
constexpr size_t kType = 4;          // 1 byte
constexpr size_t kFirstSector = 8;   // 4 bytes
constexpr size_t kSectorCount = 12;  // 4 bytes

constexpr uint8_t kActive = 0x80;
// Partition types.
constexpr uint8_t kTypeEmpty = 0x00;
constexpr uint8_t kTypeFat32Chs = 0x0B;
constexpr uint8_t kTypeFat32Lba = 0x0C;
constexpr uint8_t kExtendedTypes[] = {0x05, 0x0F, 0x85};  // CHS, LBA, Linux
constexpr uint8_t kTypeGptProtective = 0xEE;              // the disk has a GPT

constexpr bool IsFat32Type(uint8_t type) { return type == kTypeFat32Chs || type == kTypeFat32Lba; }
// Types that hold a FAT12 or FAT16 volume: FAT12, FAT16 below and above
// 32 MiB, FAT16 LBA, their hidden forms, and the EFI system partition.
constexpr uint8_t kFat1216Types[] = {0x01, 0x04, 0x06, 0x0E, 0x11, 0x14, 0x16, 0x1E, 0xEF};
constexpr bool IsFat1216Type(uint8_t type) {
  for (const uint8_t t : kFat1216Types)
    if (type == t) return true;
  return false;
}
// The partition types an exFAT volume is found in: NTFS/exFAT and its
// hidden form.
constexpr bool IsExFatType(uint8_t type) { return type == 0x07 || type == 0x17; }
constexpr bool IsExtendedType(uint8_t type) {
  for (const uint8_t extended : kExtendedTypes)
    if (type == extended) return true;
  return false;
}
}  // namespace mbr

// GUID partition table: its header in LBA 1 (LBAs of 512 or 4096 bytes),
// then an array of entries.
namespace gpt {
constexpr size_t kSignature = 0;  // 8 bytes: kSignatureText
constexpr std::string_view kSignatureText = "EFI PART";
constexpr size_t kHeaderSize = 12;     // 4 bytes: bytes the header CRC covers
constexpr size_t kHeaderCrc = 16;      // 4 bytes, computed with this field as zeros
constexpr size_t kEntryLba = 72;       // 8 bytes: first LBA of the entry array
constexpr size_t kEntryCount = 80;     // 4 bytes
constexpr size_t kEntrySize = 84;      // 4 bytes: a multiple of kEntryUnit
constexpr size_t kEntryArrayCrc = 88;  // 4 bytes
constexpr uint32_t kSmallestHeader = 92;
constexpr uint32_t kEntryUnit = 128;
// Offsets inside an entry.
constexpr size_t kTypeGuid = 0;   // 16 bytes; all zero: an unused entry
constexpr size_t kFirstLba = 32;  // 8 bytes
constexpr size_t kLastLba = 40;   // 8 bytes
constexpr size_t kName = 56;      // 72 bytes: kNameUnits UTF-16LE code units
constexpr size_t kNameUnits = 36;
constexpr size_t kGuidSize = 16;
}  // namespace gpt

// File allocation table: one entry per cluster, entry N for cluster N, of
// 12, 16 or 32 bits (FatTable reads them). Of each entry's value, 0 marks a
// free cluster; the kind's bad mark a bad one; the values above it end a
// chain. On FAT32 only the low 28 bits are the cluster number
// (kClusterMask); the top four are reserved.
namespace fat {
constexpr size_t kEntryBytes = 4;  // FAT32
constexpr uint32_t kFree = 0;
constexpr uint32_t kBad = 0x0FFFFFF7;
constexpr uint32_t kClusterMask = 0x0FFFFFFF;
constexpr uint32_t kEndOfChainFirst = 0x0FFFFFF8;  // to 0x0FFFFFFF: the chain's last cluster
constexpr uint32_t kReservedFirst = 0x0FFFFFF0;    // to 0x0FFFFFF6: no cluster's number
// FAT16 and FAT12: the same marks in 16 and 12 bits. A FAT12 entry takes
// three nibbles: two entries share three bytes, an even cluster in the low
// 12 bits of its 16-bit word, an odd one in the high 12 bits.
constexpr uint32_t kBad16 = 0xFFF7;
constexpr uint32_t kBad12 = 0x0FF7;
// Data clusters below which a volume with a 16-bit FAT size is FAT12, and
// FAT16 below the second; as the published rules count them.
constexpr uint64_t kFat12Clusters = 4085;
constexpr uint64_t kFat16Clusters = 65525;
// Entry 1: bits the system clears while the volume is mounted or after a
// disk error (set: clean). FAT16 keeps them in bits 15 and 14.
constexpr uint32_t kCleanShutdown = 0x08000000;
constexpr uint32_t kNoHardError = 0x04000000;
constexpr uint32_t kCleanShutdown16 = 0x8000;
constexpr uint32_t kNoHardError16 = 0x4000;
constexpr uint32_t kFirstDataCluster = 2;
}  // namespace fat

// Directory entry.
namespace dir {
constexpr size_t kEntrySize = 32;
constexpr size_t kName = 0;  // 11 bytes: base name, then extension, blank-padded
constexpr size_t kBaseSize = 8;
constexpr size_t kNameSize = 11;
constexpr size_t kAttributes = 11;    // 1 byte
constexpr size_t kCaseFlags = 12;     // 1 byte: lower-case base and extension (NT)
constexpr size_t kCreateTenths = 13;  // 1 byte: 10 ms units past kCreateTime, 0-199
constexpr size_t kCreateTime = 14;    // 2 bytes
constexpr size_t kCreateDate = 16;    // 2 bytes
constexpr size_t kAccessDate = 18;    // 2 bytes: date of last access (no time)
constexpr size_t kClusterHigh = 20;   // 2 bytes: high word of the first cluster
constexpr size_t kWriteTime = 22;     // 2 bytes: time of last write
constexpr size_t kWriteDate = 24;     // 2 bytes: date of last write
constexpr size_t kClusterLow = 26;    // 2 bytes: low word of the first cluster
constexpr size_t kFileSize = 28;      // 4 bytes

// kCaseFlags bits: the base or the extension is shown in lower case.
constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExtension = 0x10;

// Marks in the name's first byte.
constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kKanjiE5 = 0x05;  // a name that begins with byte 0xE5
constexpr uint8_t kDot = 0x2E;      // the "." and ".." entries
constexpr uint8_t kDeleted = 0xE5;

// Attribute bits.
constexpr uint8_t kReadOnly = 0x01;
constexpr uint8_t kHidden = 0x02;
constexpr uint8_t kSystem = 0x04;
constexpr uint8_t kVolumeLabel = 0x08;
constexpr uint8_t kDirectory = 0x10;
constexpr uint8_t kArchive = 0x20;
constexpr uint8_t kLongName = 0x0F;  // all four low bits: a long-name entry
}  // namespace dir

// The date and time words of a directory entry's stamps: bits of each.
namespace stamp {
constexpr unsigned kYearShift = 9;  // date: years since kYearBase, 0-127
constexpr unsigned kYearBase = 1980;
constexpr unsigned kMonthShift = 5;  // date: 1-12
constexpr unsigned kMonthMask = 0x0F;
constexpr unsigned kDayMask = 0x1F;   // date: 1-31
constexpr unsigned kHourShift = 11;   // time: 0-23
constexpr unsigned kMinuteShift = 5;  // time: 0-59
constexpr unsigned kMinuteMask = 0x3F;
constexpr unsigned kTwoSecondsMask = 0x1F;  // time: seconds / 2, 0-29
}  // namespace stamp

// Long-name slot: a directory entry whose attributes are dir::kLongName,
// holding 13 UTF-16LE code units of the name in three pieces. Slots stand
// before their short entry, the last piece of the name first.
namespace lfn {
constexpr size_t kOrder = 0;  // 1 byte: sequence number 1-20, kLastSlot on the first stored
constexpr size_t kName1 = 1;  // 10 bytes: code units 1-5
constexpr size_t kName1Units = 5;
constexpr size_t kType = 12;      // 1 byte: 0
constexpr size_t kChecksum = 13;  // 1 byte: of the short entry's 11 name bytes
constexpr size_t kName2 = 14;     // 12 bytes: code units 6-11
constexpr size_t kName2Units = 6;
constexpr size_t kFirstCluster = 26;  // 2 bytes: 0
constexpr size_t kName3 = 28;         // 4 bytes: code units 12-13
constexpr size_t kName3Units = 2;
constexpr size_t kUnitsPerSlot = 13;
constexpr uint8_t kLastSlot = 0x40;
constexpr uint8_t kSequenceMask = 0x1F;
constexpr uint8_t kMaxSlots = 20;  // a name of 255 units, but a set may hold 260
}  // namespace lfn

// exFAT: the boot region (the main one in sectors 0-11, its backup in
// 12-23), then the FAT and the cluster heap, whose clusters are numbered
// from 2. Offsets in the main boot sector:
namespace exfat {
constexpr size_t kFileSystemName = 3;  // 8 bytes: kName
constexpr std::string_view kName = "EXFAT   ";
constexpr size_t kMustBeZero = 11;  // 53 bytes: 0 (where FAT keeps its parameters)
constexpr size_t kMustBeZeroSize = 53;
constexpr size_t kPartitionOffset = 64;          // 8 bytes: sectors before the volume on its disk
constexpr size_t kVolumeLength = 72;             // 8 bytes: sectors
constexpr size_t kFatOffset = 80;                // 4 bytes: sector of the first FAT
constexpr size_t kFatLength = 84;                // 4 bytes: sectors of one FAT
constexpr size_t kClusterHeapOffset = 88;        // 4 bytes: sector of cluster 2
constexpr size_t kClusterCount = 92;             // 4 bytes: clusters of the heap
constexpr size_t kRootCluster = 96;              // 4 bytes: first cluster of the root directory
constexpr size_t kVolumeSerial = 100;            // 4 bytes
constexpr size_t kRevision = 104;                // 2 bytes: major in the high byte
constexpr size_t kVolumeFlags = 106;             // 2 bytes: see kActiveFat
constexpr size_t kBytesPerSectorShift = 108;     // 1 byte: 9-12
constexpr size_t kSectorsPerClusterShift = 109;  // 1 byte: at most 25 - the sector shift
constexpr size_t kNumberOfFats = 110;            // 1 byte: 1, or 2 with TexFAT
constexpr size_t kDriveSelect = 111;             // 1 byte
constexpr size_t kPercentInUse = 112;            // 1 byte: 0-100, kPercentUnknown when not known
constexpr size_t kBootCode = 120;                // up to the signature

// kVolumeFlags bits.
constexpr uint16_t kActiveFat = 0x0001;  // the second FAT and bitmap are the active ones
constexpr uint16_t kVolumeDirty = 0x0002;
constexpr uint16_t kMediaFailure = 0x0004;
constexpr uint8_t kPercentUnknown = 0xFF;
constexpr unsigned kSmallestSectorShift = 9;
constexpr unsigned kLargestSectorShift = 12;
constexpr unsigned kLargestClusterShift = 25;  // clusters of at most 32 MiB

// The boot region: the main boot sector, eight extended boot sectors
// (each ending in kExtendedSignature), the OEM parameters, a reserved
// sector, then the checksum sector: its 32-bit checksum of sectors 0-10
// (VolumeFlags and PercentInUse left out) repeated to fill it. The backup
// region follows with the same layout.
constexpr uint32_t kExtendedSectors = 8;
constexpr uint32_t kExtendedSignature = 0xAA550000;  // the last 4 bytes of each
constexpr uint32_t kChecksumSector = 11;
constexpr uint32_t kRegionSectors = 12;
constexpr uint32_t kBackupRegion = 12;  // first sector of the backup

// FAT entries are 32 bits; the heap's clusters are 2 to ClusterCount + 1.
constexpr uint32_t kBad = 0xFFFFFFF7;
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;

// Directory entries: 32 bytes each; byte 0 is the type: bit 7 in use,
// bit 6 a secondary entry, bit 5 benign, bits 0-4 the code.
namespace entry {
constexpr size_t kSize = 32;
constexpr size_t kType = 0;
constexpr uint8_t kInUse = 0x80;
constexpr uint8_t kSecondary = 0x40;
constexpr uint8_t kBenign = 0x20;
constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kBitmap = 0x81;
constexpr uint8_t kUpcase = 0x82;
constexpr uint8_t kLabel = 0x83;
constexpr uint8_t kFile = 0x85;
constexpr uint8_t kGuid = 0xA0;
constexpr uint8_t kStream = 0xC0;
constexpr uint8_t kFileName = 0xC1;

// Primary entries of a set: the count of secondaries after it and the
// checksum of the whole set (these two bytes left out).
constexpr size_t kSecondaryCount = 1;  // 1 byte
constexpr size_t kSetChecksum = 2;     // 2 bytes

// Bitmap (0x81) and up-case table (0x82): their clusters.
constexpr size_t kBitmapFlags = 1;     // 1 byte: bit 0, the bitmap of the second FAT
constexpr size_t kUpcaseChecksum = 4;  // 4 bytes: of the table's bytes, as the boot checksum
constexpr size_t kFirstCluster = 20;   // 4 bytes (also the stream's)
constexpr size_t kDataLength = 24;     // 8 bytes (also the stream's)

// Volume label (0x83): up to 11 UTF-16LE units.
constexpr size_t kLabelLength = 1;  // 1 byte: units
constexpr size_t kLabelText = 2;    // 22 bytes
constexpr size_t kLabelUnits = 11;

// File (0x85).
constexpr size_t kAttributes = 4;            // 2 bytes: the FAT attribute bits
constexpr size_t kCreated = 8;               // 4 bytes: DOS time in the low word, date in the high
constexpr size_t kModified = 12;             // 4 bytes
constexpr size_t kAccessed = 16;             // 4 bytes
constexpr size_t kCreated10ms = 20;          // 1 byte: 0-199, past the two-second stamp
constexpr size_t kModified10ms = 21;         // 1 byte
constexpr size_t kCreatedUtc = 22;           // 1 byte: see kUtcValid
constexpr size_t kModifiedUtc = 23;          // 1 byte
constexpr size_t kAccessedUtc = 24;          // 1 byte
constexpr uint8_t kUtcValid = 0x80;          // the low 7 bits are a signed count of 15 minutes
constexpr uint8_t kSmallestSecondaries = 2;  // a stream and one name
constexpr uint8_t kLargestSecondaries = 18;  // a stream and 17 names: 255 units

// Stream extension (0xC0).
constexpr size_t kStreamFlags = 1;  // 1 byte: see kNoFatChain
constexpr size_t kNameLength = 3;   // 1 byte: units of the name
constexpr size_t kNameHash = 4;     // 2 bytes: of the up-cased name
constexpr size_t kValidLength = 8;  // 8 bytes: bytes written of DataLength
constexpr uint8_t kAllocationPossible = 0x01;
constexpr uint8_t kNoFatChain = 0x02;  // contiguous from the first cluster; the FAT means nothing

// File name (0xC1): 15 UTF-16LE units.
constexpr size_t kNameText = 2;  // 30 bytes
constexpr size_t kNameUnits = 15;
constexpr size_t kLargestName = 255;  // units
}  // namespace entry

// The up-case table: UTF-16LE units, unit N the upper case of character N;
// kUpcaseRun followed by a count stands for that many characters that map
// to themselves.
constexpr uint16_t kUpcaseRun = 0xFFFF;
// A directory holds at most this many bytes.
constexpr uint64_t kLargestDirectory = uint64_t{256} << 20;
}  // namespace exfat

// The ext2/3/4 superblock, which the hints look for: it lies kOffset bytes
// into the volume.
namespace ext {
constexpr uint64_t kOffset = 1024;
constexpr size_t kInodeCount = 0;     // 4 bytes
constexpr size_t kLogBlockSize = 24;  // 4 bytes: blocks of 1024 << this
constexpr size_t kMagic = 56;         // 2 bytes: kMagicValue
constexpr uint16_t kMagicValue = 0xEF53;
constexpr uint32_t kLargestLogBlockSize = 6;  // 64 KiB blocks
constexpr size_t kReadBytes = 64;             // enough for the fields above
}  // namespace ext

// btrfs: the superblock 64 KiB into the volume, its magic 64 bytes in.
namespace btrfs {
constexpr uint64_t kOffset = 64 * 1024;
constexpr size_t kMagic = 64;  // 8 bytes: kMagicText
constexpr const char* kMagicText = "_BHRfS_M";
constexpr size_t kMagicBytes = 8;
}  // namespace btrfs

}  // namespace fatscope::layout
