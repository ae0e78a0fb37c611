/*
 * Gives each RegionKind its three names through one table indexed by the enum's value: a JSON key,
 * a map title and a phrase for answers. The static_assert ties the table's length to the last
 * kind, PastVolume, so the rows must stay in enum order and a new kind without a row fails to
 * compile. RegionTitle and RegionPhrase override the table for FAT copies, for gaps that hold
 * other partitions, and for the backup of kinds whose KindRow has BootRegion.
 */
#include "console/region_names.h"

#include <iterator>

#include "rtl/format.h"

namespace fatscope {

namespace {

struct RegionWords {
  const char* Key;
  const char* Title;
  const char* Phrase;
};

// By RegionKind.
constexpr RegionWords kWords[] = {
    {"mbr", "MBR", "the master boot record"},
    {"gpt_header", "GPT header", "the GPT header"},
    {"gpt_entries", "GPT entries", "the GPT entry array"},
    {"before_volume", "Gap", "the gap before the volume"},
    {"boot_sector", "Boot sector", "the boot sector"},
    {"boot_region", "Boot region", "the boot region"},
    {"fsinfo", "FSInfo", "the FSInfo sector"},
    {"backup_boot", "Backup boot sector", "the backup boot sector"},
    {"reserved", "Reserved", "a reserved sector"},
    {"fat", "FAT", "FAT copy"},
    {"root_region", "Root region", "the root region"},
    {"cluster", "Data region", "cluster"},
    {"data_tail", "Unused tail", "the unused tail after the last cluster"},
    {"past_volume", "Past the volume", "past the volume"},
};
static_assert(std::size(kWords) == static_cast<size_t>(RegionKind::PastVolume) + 1,
              "every region has its words");

const RegionWords& WordsOf(RegionKind kind) { return kWords[static_cast<size_t>(kind)]; }

}  // namespace

const char* RegionKey(RegionKind kind) { return WordsOf(kind).Key; }

std::string RegionTitle(const LayoutRegion& r, FatKind kind) {
  // The copy number follows, so Copy 2 gives "FAT 2".
  if (r.Kind == RegionKind::Fat) return "FAT " + UIntToStr(r.Copy);
  if (r.Kind == RegionKind::Gap && r.HoldsPartitions) return "Gap, other partitions";
  if (r.Kind == RegionKind::BackupBoot && KindRow(kind).BootRegion) return "Backup boot region";
  return WordsOf(r.Kind).Title;
}

const char* RegionPhrase(RegionKind region, FatKind kind) {
  if (region == RegionKind::BackupBoot && KindRow(kind).BootRegion) return "the backup boot region";
  return WordsOf(region).Phrase;
}

}  // namespace fatscope
