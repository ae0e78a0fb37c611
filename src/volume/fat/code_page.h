// Short names in an OEM code page, turned into UTF-8 as Windows shows
// them. Decoding only: the console decides what to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace fatscope {

// The OEM code pages the tool knows (their numbers).
enum class CodePage : uint16_t { k437 = 437, k850 = 850 };

// The code page numbered `number`, if the tool knows it.
std::optional<CodePage> CodePageNumbered(uint32_t number);

// UTF-8 of code point `cp` (below 0x110000) at `out`: 1 to 4 bytes;
// returns the count.
size_t PutUtf8(char* out, uint32_t cp);

// The UTF-8 of one byte of the code page (bytes below 0x80 are ASCII, kept
// as they are); at most 3 bytes.
size_t PutOemChar(char* out, uint8_t byte, CodePage page);

// Bytes PutShortNameText may write: 12 characters of up to 3 bytes each.
constexpr size_t kShortNameTextMax = 12 * 3;

// The 11 name bytes at `name11` as a name: base and extension trimmed as
// PutShortName trims them (bytes of 0x20 or less at both ends, a NUL cuts
// the name), joined by a dot when the extension is not empty, decoded from
// `page`. The NT case flags (`caseFlags`, layout::dir::kLowerBase and
// kLowerExtension) put that part's capitals in lower case, as Windows and
// mtools show them (ASCII, Latin-1 and Greek: all the code pages hold). As a volume label
// the 11 bytes are one text, trimmed at its end, with no dot and no case.
// Returns the bytes written at `out` (kShortNameTextMax at most).
size_t PutShortNameText(char* out, const uint8_t* name11, uint8_t caseFlags, CodePage page,
                        bool label = false);

// The `n` stored bytes at `raw` decoded from `page`, nothing trimmed or
// cut (a NUL stays a byte 0x00); `lower` puts the capitals in lower case
// as the NT case flags ask. Returns the bytes written at `out`, at most 3
// per byte.
size_t PutShortNameBytes(char* out, const uint8_t* raw, size_t n, bool lower, CodePage page);

}  // namespace fatscope
