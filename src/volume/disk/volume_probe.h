// What a sector holds, judged by its layout: the one probe that the hints,
// the partition list and the boot step's callers ask. It reads nothing
// itself; the caller hands it the bytes. The few probes at the end read
// the bytes they judge from a source.
#pragma once

#include <cstdint>

#include "rtl/streams.h"
#include "volume/model/fat_table.h"

namespace fatscope {

enum class SectorKind : uint8_t {
  Unknown,
  Fat12,
  Fat16,
  Fat32,
  ExFat,
  Ntfs,
  PartitionTable,  // a master boot record's table, not a volume
  GptProtective,   // a master boot record whose entry 0 is the GPT's 0xEE
};

// A FAT boot sector by its layout: the signature, a jump, a sector size of
// 512 to 4096 and a cluster of a power of two sectors, reserved sectors and
// FATs; then FAT32 when the 16-bit FAT size is 0 (and the 32-bit one is
// not), else FAT12 or FAT16 by the data-cluster count (none past FAT16's).
// Otherwise exFAT or NTFS by the name at byte 3, a partition table, or
// Unknown. `sector` holds kSectorSize bytes.
SectorKind ProbeSector(const uint8_t* sector);

// The sector's FAT kind, when ProbeSector finds one.
bool IsFat(SectorKind kind);
FatKind FatKindOf(SectorKind kind);
// "FAT12", "exFAT", "a partition table", as a sentence names it.
const char* SectorKindName(SectorKind kind);

// Four entries whose flags are 00 or 80, at least one in use, and every
// one in use starting after sector 0: a partition table, not boot code.
bool HoldsPartitionTable(const uint8_t* sector);
// The signature and an entry 0 of the GPT's protective type.
bool HoldsGptProtectiveEntry(const uint8_t* sector);

// An ext2/3/4 superblock in the layout::ext::kReadBytes bytes at
// layout::ext::kOffset into a volume.
bool HoldsExtSuperblock(const uint8_t* superblock);

// A GPT header's signature at the start of `sector`.
bool HoldsGptHeader(const uint8_t* sector);

// The extended partition's own device, as Linux makes it (/dev/sdb3):
// two sectors, the first an extended boot record. Such a record holds no
// boot code and no disk identifier, which the master boot records that
// partitioning tools write do; its entry 0 is a logical partition, entry 1
// empty or the link to the next record, and the logical partition lies
// beyond the source's end (of `sourceBytes`; negative: not known).
bool HoldsExtendedBootRecordAlone(const uint8_t* sector, int64_t sourceBytes);

// An ext2/3/4 superblock, or btrfs's, in the volume at byte `volume` of
// `source`; false when the source can't give the bytes.
bool HoldsExtSuperblockAt(Source& source, uint64_t volume);
bool HoldsBtrfsAt(Source& source, uint64_t volume);

}  // namespace fatscope
