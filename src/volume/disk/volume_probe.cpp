/*
 * Classifies a sector from its bytes alone, and answers yes-or-no probes about partition records
 * and Linux file systems. ProbeSector is the entry point. It requires the boot signature, then
 * tries the FAT parameter tests, then the exFAT and NTFS names, then the MBR shapes, and returns
 * the first match. The table probes decode the four entries with DecodeTable and judge their
 * flags, types and extents. The last two probes read a few bytes from a Source at a given volume
 * offset and keep no state between calls.
 */
#include "volume/disk/volume_probe.h"

#include <array>
#include <string_view>

#include "volume/disk/mbr.h"
#include "volume/disk/sector_check.h"
#include "volume/fat/boot_sector.h"
#include "volume/layout.h"
#include "volume/le.h"

namespace fatscope {

namespace {

namespace boot = layout::boot;
namespace mbr = layout::mbr;

// Compares text.size() raw bytes at offset with text, so the caller's buffer must reach offset
// plus that size; the OEM names tested below are padded with spaces to eight bytes.
bool Holds(const uint8_t* s, size_t offset, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(s) + offset, text.size()) == text;
}

// Zero is excluded explicitly; otherwise v & (v - 1) clears the lowest set bit and leaves zero
// only for a single bit: 8 & 7 is 0, but 6 & 5 is 4.
constexpr bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool HasFatParameters(const uint8_t* s) {
  const uint16_t bytesPerSector = Load16(s + boot::kBytesPerSector);
  const bool jump =
      (s[boot::kJump] == 0xEB && s[boot::kJump + 2] == 0x90) || s[boot::kJump] == 0xE9;
  // The jump is either a short jump followed by 90 (EB xx 90) or a near jump (E9); a sector size
  // such as 1536 lies in range but fails the power-of-two test, and a sectors-per-cluster byte of
  // 0 fails it too.
  return jump && bytesPerSector >= 512 && bytesPerSector <= 4096 && PowerOfTwo(bytesPerSector) &&
         PowerOfTwo(s[boot::kSectorsPerCluster]) && Load16(s + boot::kReservedSectors) != 0 &&
         s[boot::kNumberOfFats] != 0;
}

}  // namespace

SectorKind ProbeSector(const uint8_t* s) {
  if (!HasSignature(s)) return SectorKind::Unknown;
  if (HasFatParameters(s)) {
    if (HasOldFatLayout(s)) {
      // When Exceeds16 holds for the decoded record, the sector is not reported as FAT; control
      // falls through to the name and table tests below.
      const BootSectorRecord r = DecodeOldBootSector(s);
      if (!Exceeds16(r)) return r.Kind == FatKind::Fat12 ? SectorKind::Fat12 : SectorKind::Fat16;
    } else if (Load32(s + boot::kSectorsPerFat32) != 0) {
      return SectorKind::Fat32;
    }
  }
  if (Holds(s, boot::kOemName, "EXFAT   ")) return SectorKind::ExFat;
  if (Holds(s, boot::kOemName, "NTFS    ")) return SectorKind::Ntfs;
  // Tested before the general table test, because a protective MBR can pass that test as well and
  // would otherwise be reported as a plain partition table.
  if (HoldsGptProtectiveEntry(s)) return SectorKind::GptProtective;
  if (HoldsPartitionTable(s)) return SectorKind::PartitionTable;
  return SectorKind::Unknown;
}

bool IsFat(SectorKind kind) {
  return kind == SectorKind::Fat12 || kind == SectorKind::Fat16 || kind == SectorKind::Fat32;
}

// Anything that is not Fat12 or Fat16 maps to Fat32, so call this only where IsFat holds.
FatKind FatKindOf(SectorKind kind) {
  return kind == SectorKind::Fat12   ? FatKind::Fat12
         : kind == SectorKind::Fat16 ? FatKind::Fat16
                                     : FatKind::Fat32;
}

const char* SectorKindName(SectorKind kind) {
  // The file systems' names are the kind table's.
  switch (kind) {
    case SectorKind::Fat12:
    case SectorKind::Fat16:
    case SectorKind::Fat32:
      return FatKindName(FatKindOf(kind));
    case SectorKind::ExFat:
      return FatKindName(FatKind::ExFat);
    case SectorKind::Ntfs:
      return "NTFS";
    case SectorKind::PartitionTable:
      return "a partition table";
    case SectorKind::GptProtective:
      return "a GPT's protective MBR";
    case SectorKind::Unknown:
      break;
  }
  return "unknown";
}

bool HoldsPartitionTable(const uint8_t* s) {
  if (!HasSignature(s)) return false;
  bool used = false;
  for (const PartitionEntry& e : DecodeTable(s)) {
    // A flag that is neither 0 nor accepted by Active() marks boot code rather than a table, even
    // on an entry of the empty type.
    if (e.BootFlag != 0x00 && !e.Active()) return false;
    if (e.Type == mbr::kTypeEmpty) continue;
    if (e.FirstSector == 0 || e.SectorCount == 0) return false;
    used = true;
  }
  // Four empty entries give false, so a sector of zeros that carries the signature is not taken
  // for a table.
  return used;
}

bool HoldsGptProtectiveEntry(const uint8_t* s) {
  return HasSignature(s) && DecodeTable(s)[0].Type == mbr::kTypeGptProtective;
}

bool HoldsExtSuperblock(const uint8_t* sb) {
  namespace ext = layout::ext;
  return Load16(sb + ext::kMagic) == ext::kMagicValue && Load32(sb + ext::kInodeCount) != 0 &&
         Load32(sb + ext::kLogBlockSize) <= ext::kLargestLogBlockSize;
}

namespace {

bool ReadFully(Source& source, uint64_t offset, uint8_t* out, size_t count) {
  return source.ReadAt(offset, out, count) == static_cast<int64_t>(count);
}

bool IsZero(const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (data[i] != 0) return false;
  return true;
}

}  // namespace

bool HoldsGptHeader(const uint8_t* sector) {
  const std::string_view text = layout::gpt::kSignatureText;
  return std::string_view(reinterpret_cast<const char*>(sector), text.size()) == text;
}

bool HoldsExtendedBootRecordAlone(const uint8_t* s, int64_t sourceBytes) {
  namespace mbr = layout::mbr;
  // Everything before the table (boot code and disk identifier) must be zero bytes, and so must
  // entries 2 and 3.
  if (!HasSignature(s) || !IsZero(s, mbr::kPartitionTable) ||
      !IsZero(s + mbr::kPartitionTable + 2 * mbr::kEntrySize, 2 * mbr::kEntrySize))
    return false;
  const PartitionTable table = DecodeTable(s);
  const PartitionEntry& logical = table[0];
  const PartitionEntry& link = table[1];
  const bool logicalOk = (logical.BootFlag == 0x00 || logical.Active()) &&
                         logical.Type != mbr::kTypeEmpty && !mbr::IsExtendedType(logical.Type) &&
                         logical.Type != mbr::kTypeGptProtective && logical.FirstSector != 0 &&
                         logical.SectorCount != 0;
  // Entry 1 passes when its raw bytes are all zero, or when it is an extended link with flag 0 and
  // a nonzero start and length.
  const bool linkOk = IsZero(s + mbr::kPartitionTable + mbr::kEntrySize, mbr::kEntrySize) ||
                      (link.BootFlag == 0x00 && mbr::IsExtendedType(link.Type) &&
                       link.FirstSector != 0 && link.SectorCount != 0);
  // The logical partition must start at or beyond the source's end, so a two-sector source passes
  // only when FirstSector times kSectorBytes reaches its byte size; an unknown (negative) size
  // gives false.
  return logicalOk && linkOk && sourceBytes >= 0 &&
         logical.FirstSector * mbr::kSectorBytes >= static_cast<uint64_t>(sourceBytes);
}

bool HoldsExtSuperblockAt(Source& source, uint64_t volume) {
  namespace ext = layout::ext;
  std::array<uint8_t, ext::kReadBytes> sb{};
  return ReadFully(source, volume + ext::kOffset, sb.data(), sb.size()) &&
         HoldsExtSuperblock(sb.data());
}

bool HoldsBtrfsAt(Source& source, uint64_t volume) {
  namespace btrfs = layout::btrfs;
  std::array<char, btrfs::kMagicBytes> magic{};
  // The magic lies kMagic bytes into the superblock, which starts kOffset bytes into the volume; a
  // failed read short-circuits before the comparison.
  return ReadFully(source, volume + btrfs::kOffset + btrfs::kMagic,
                   reinterpret_cast<uint8_t*>(magic.data()), magic.size()) &&
         std::string_view(magic.data(), magic.size()) == btrfs::kMagicText;
}

}  // namespace fatscope
