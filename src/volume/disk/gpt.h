// The GUID partition table of a disk with a protective MBR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtl/streams.h"

namespace fatscope {

class InspectionSink;

struct GptEntry {
  uint32_t Index;  // position in the entry array, from 0
  std::array<uint8_t, 16> TypeGuid;
  uint64_t FirstLba;
  uint64_t LastLba;
  std::string Name;  // printable ASCII, "?" for every other character
};

// The header's fields that the checks read.
struct GptHeader {
  uint32_t HeaderSize = 0;
  uint32_t HeaderCrc = 0;
  uint64_t EntryLba = 0;
  uint32_t EntryCount = 0;  // entries in the array, used or not
  uint32_t EntrySize = 0;
  uint32_t EntryArrayCrc = 0;
};

// The header's fields, from the start of a sector that holds it.
GptHeader DecodeGptHeader(const uint8_t* header);

struct GptTable {
  uint32_t LbaBytes = 0;  // 512, or 4096 on a disk of 4096-byte sectors
  GptHeader Header;
  std::vector<GptEntry> Used;  // entries with a type GUID, in array order
};

// Reads the GPT header at LBA 1 and hands its first 512 bytes to `sink`,
// checks it and its entry array, and hands the table to `sink`. Every
// failed check raises an Exception that names the offending value.
GptTable ReadGPT(SourceStream& stream, InspectionSink& sink);

// CRC-32 as the GPT header and entry array carry it (reflected,
// polynomial 0x04C11DB7, initial and final value 0xFFFFFFFF).
uint32_t Crc32(const uint8_t* data, size_t count);

// A GUID as stored on disk in its canonical upper-case text form.
std::string GuidText(const uint8_t* guid);

// The name of a well-known partition type GUID, or its canonical text.
std::string PartitionTypeName(const uint8_t* guid);

}  // namespace fatscope
