/*
 * Finds and checks a GUID partition table. ReadGPT reads LBA 1 at each LBA size it tries, then
 * requires the signature, a header size within one LBA, a matching header CRC, an entry size and
 * count that keep the array under kMaxArrayBytes and inside the source, and a matching array CRC.
 * It then keeps every entry whose type GUID is not all zero. The sink receives the raw header
 * sector before any check, and the table only after all checks pass. GuidText and
 * PartitionTypeName turn a stored type GUID into text, using a name for the listed types.
 */
#include "volume/disk/gpt.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "volume/disk/sector_check.h"
#include "volume/layout.h"
#include "volume/le.h"
#include "volume/model/record_sink.h"

namespace fatscope {

namespace {

// The header stands in LBA 1. A disk device tells its LBA size; in an
// image it is told by where the header is found.
constexpr uint32_t kLbaSizes[] = {512, 4096};
// The LBA sizes a device may report that are believed.
constexpr uint32_t kSmallestLba = 512, kLargestLba = 1u << 16;
using namespace layout::gpt;

// The largest entry array read: the usual one holds 16 KiB, and this cap
// keeps a damaged count or size from costing more memory than that.
constexpr uint64_t kMaxArrayBytes = 4u << 20;

// `h` must hold the kSignatureText.size() bytes that start at kSignature.
bool HasGptSignature(const uint8_t* h) {
  return std::memcmp(h + kSignature, kSignatureText.data(), kSignatureText.size()) == 0;
}

// Writes each byte as two hex digits, in stored order, with no separator.
std::string BytesText(const uint8_t* data, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += IntToHex(data[i], 2);
  return text;
}

// Returns true when count is 0. Used to tell unused entries, whose type GUID is all zero.
bool IsZero(const uint8_t* data, size_t count) {
  return std::all_of(data, data + count, [](uint8_t b) { return b == 0; });
}

constexpr uint32_t kPrintableFirst = 0x20, kPrintableLast = 0x7E;
// A high surrogate followed by a low one stands for a single character, so the pair gets one "?"
// and not two.
constexpr uint32_t kHighSurrogateFirst = 0xD800, kHighSurrogateLast = 0xDBFF;
constexpr uint32_t kLowSurrogateFirst = 0xDC00, kLowSurrogateLast = 0xDFFF;

// UTF-16LE up to the first NUL; a surrogate pair is one character.
std::string NameText(const uint8_t* name) {
  std::string text;
  // Stops after kNameUnits units even when the name holds no NUL.
  for (size_t i = 0; i < kNameUnits; ++i) {
    const uint32_t unit = Load16(name + 2 * i);
    if (unit == 0) break;
    if (unit >= kPrintableFirst && unit <= kPrintableLast) {
      text += static_cast<char>(unit);
      continue;
    }
    // Every unit outside printable ASCII becomes one "?", lone surrogates included. For example,
    // units 'A', D83D, DE00, 0 give "A?".
    text += '?';
    // A high surrogate in the last unit has nothing after it to pair with, so it stands alone.
    if (unit >= kHighSurrogateFirst && unit <= kHighSurrogateLast && i + 1 < kNameUnits) {
      const uint32_t next = Load16(name + 2 * (i + 1));
      if (next >= kLowSurrogateFirst && next <= kLowSurrogateLast) ++i;
    }
  }
  return text;
}

// Reads only the type GUID, the first and last LBA and the name. Index is the caller's array
// position, not a stored field.
GptEntry DecodeEntry(const uint8_t* e, uint32_t index) {
  GptEntry entry{index, {}, Load64(e + kFirstLba), Load64(e + kLastLba), NameText(e + kName)};
  std::memcpy(entry.TypeGuid.data(), e + kTypeGuid, kGuidSize);
  return entry;
}

struct TypeName {
  std::string_view Guid, Name;
};
// Each Guid is compared with GuidText's output as text, so it must be written in the same
// upper-case canonical form to match.
constexpr TypeName kTypeNames[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Microsoft LDM metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Microsoft LDM data"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
};

}  // namespace

// The values are listed in GptHeader's member order, because aggregate initialization assigns them
// by position.
GptHeader DecodeGptHeader(const uint8_t* h) {
  return {Load32(h + kHeaderSize), Load32(h + kHeaderCrc), Load64(h + kEntryLba),
          Load32(h + kEntryCount), Load32(h + kEntrySize), Load32(h + kEntryArrayCrc)};
}

uint32_t Crc32(const uint8_t* data, size_t count) {
  struct Table {
    uint32_t Value[256];
  };
  // Built once at compile time. Entry n is the remainder of byte n after eight reflected shift
  // steps, which lets the loop below handle one byte per lookup.
  static constexpr Table kTable = [] {
    Table t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.Value[n] = c;
    }
    return t;
  }();
  // The CRC register starts with all bits set and is inverted at the end, as the GPT form
  // requires.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) crc = kTable.Value[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// For stored bytes 01 02 … 10, this gives "04030201-0605-0807-090A-0B0C0D0E0F10".
std::string GuidText(const uint8_t* g) {
  // The first three fields are little-endian, the last eight bytes as stored.
  return IntToHex(Load32(g), 8) + "-" + IntToHex(Load16(g + 4), 4) + "-" +
         IntToHex(Load16(g + 6), 4) + "-" + BytesText(g + 8, 2) + "-" + BytesText(g + 10, 6);
}

// A GUID that is not in kTypeNames comes back as its text, so the result is never empty.
std::string PartitionTypeName(const uint8_t* guid) {
  const std::string text = GuidText(guid);
  for (const TypeName& t : kTypeNames) {
    if (t.Guid == text) return std::string(t.Name);
  }
  return text;
}

GptTable ReadGPT(SourceStream& stream, InspectionSink& sink) {
  // With no believed device size, 512 is tried first and then 4096.
  std::vector<uint32_t> lbaSizes(std::begin(kLbaSizes), std::end(kLbaSizes));
  const uint32_t deviceLba = stream.LogicalSectorSize();
  // The device's size is believed only when it is a power of two between 512 and 65536. In that
  // case only that size is tried.
  if (deviceLba >= kSmallestLba && deviceLba <= kLargestLba && (deviceLba & (deviceLba - 1)) == 0)
    lbaSizes = {deviceLba};
  GptTable table;
  // Kept as the size to report when no LBA 1 can be read at all.
  table.LbaBytes = lbaSizes[0];
  Block header;
  for (uint32_t lbaBytes : lbaSizes) {
    // A source too short for LBA 1 at this size is also too short at every larger size, so the
    // search stops.
    if (!stream.Holds(lbaBytes, lbaBytes)) break;
    Block candidate = AllocBlock(lbaBytes);
    stream.Seek(lbaBytes);
    stream.ReadBuffer(candidate.get(), lbaBytes);
    const bool found = HasGptSignature(candidate.get());
    // The first block read is kept even without a signature, so the sink and the error show LBA 1
    // at 512. A later block replaces it only when it has the signature. An image with its header
    // at 4096 keeps the 512 read at first, then takes the 4096 read and sets LbaBytes to 4096.
    if (found || !header) {
      header = std::move(candidate);
      table.LbaBytes = lbaBytes;
    }
    if (found) break;
  }
  if (!header) {
    // Too short for even a 512-byte LBA 1: the read reports it.
    header = AllocBlock(kSectorSize);
    stream.Seek(table.LbaBytes);
    stream.ReadBuffer(header.get(), kSectorSize);
  }
  const uint8_t* h = header.get();

  // The sink sees the sector before any check, so a failing header is still shown.
  sink.GptHeaderSector(h);
  if (!HasGptSignature(h))
    throw Exception("Invalid GPT signature = " + BytesText(h + kSignature, kSignatureText.size()));

  const GptHeader f = DecodeGptHeader(h);
  // A size above one LBA would read past the block. One below kSmallestHeader can't hold the
  // fields decoded above.
  if (f.HeaderSize < kSmallestHeader || f.HeaderSize > table.LbaBytes)
    throw Exception("Invalid GPT header size = " + UIntToStr(f.HeaderSize));
  {
    // The CRC is computed on a copy, so `h` keeps its stored CRC.
    Block copy = AllocBlock(f.HeaderSize);
    std::memcpy(copy.get(), h, f.HeaderSize);
    std::memset(copy.get() + kHeaderCrc, 0, 4);  // the CRC covers its own field as zeros
    if (Crc32(copy.get(), f.HeaderSize) != f.HeaderCrc)
      throw Exception("Invalid GPT header CRC32 = " + IntToHex(f.HeaderCrc, 8));
  }
  // The entry size must be a nonzero multiple of kEntryUnit.
  if (f.EntrySize < kEntryUnit || f.EntrySize % kEntryUnit != 0 || f.EntrySize > kMaxArrayBytes)
    throw Exception("Invalid GPT entry size = " + UIntToStr(f.EntrySize));
  // The product is taken in 64 bits, so a 32-bit count times a 32-bit size can't wrap. The usual
  // 128 entries × 128 bytes give 16,384.
  const uint64_t arrayBytes = static_cast<uint64_t>(f.EntryCount) * f.EntrySize;
  if (arrayBytes > kMaxArrayBytes)
    throw Exception("Invalid GPT entry count = " + UIntToStr(f.EntryCount));
  // The division check keeps EntryLba × LbaBytes from wrapping before Holds sees it.
  if (f.EntryLba > std::numeric_limits<uint64_t>::max() / table.LbaBytes ||
      !stream.Holds(f.EntryLba * table.LbaBytes, arrayBytes))
    throw Exception("GPT entry array past the end of the source = " + IntToHex(f.EntryLba, 8));

  Block entries = AllocBlock(arrayBytes);
  stream.Seek(f.EntryLba * table.LbaBytes);
  stream.ReadBuffer(entries.get(), arrayBytes);
  if (Crc32(entries.get(), arrayBytes) != f.EntryArrayCrc)
    throw Exception("Invalid GPT entry array CRC32 = " + IntToHex(f.EntryArrayCrc, 8));

  table.Header = f;
  // Unused entries are skipped but Index keeps each entry's array position, so Used may have gaps.
  // For example, entries 0 and 2 in use give Index values 0 and 2.
  for (uint32_t i = 0; i < f.EntryCount; ++i) {
    const uint8_t* e = entries.get() + static_cast<uint64_t>(i) * f.EntrySize;
    if (!IsZero(e + kTypeGuid, kGuidSize)) table.Used.push_back(DecodeEntry(e, i));
  }

  sink.GptPartitions(table);
  return table;
}

}  // namespace fatscope
