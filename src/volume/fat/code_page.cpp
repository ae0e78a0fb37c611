/*
 * Turns FAT short names and single bytes of code page 437 or 850 into UTF-8. Bytes below 0x80 pass
 * through as ASCII; the others go through the page's 128-entry table and PutUtf8. PutShortNameText
 * hands plain ASCII names without case flags to PutShortName. Otherwise it splits the 11 bytes
 * into a trimmed base and extension and lowers each part as its case flag asks.
 */
#include "volume/fat/code_page.h"

#include <cstring>

#include "volume/fat/directory_entry.h"
#include "volume/layout.h"

namespace fatscope {

namespace {

// Code points of bytes 0x80-0xFF.
constexpr uint16_t k437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
constexpr uint16_t k850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The trimmed part [begin, end) of `raw` below `cut`.
struct Part {
  size_t Begin, End;
};
// Trailing bytes of 0x20 or less always go; leading ones go only with atBothEnds, which a volume
// label leaves off. An all-blank part ends with Begin equal to End.
Part Trim(const uint8_t* raw, size_t begin, size_t end, bool atBothEnds) {
  while (end > begin && raw[end - 1] <= 0x20) --end;
  while (atBothEnds && begin < end && raw[begin] <= 0x20) ++begin;
  return {begin, end};
}

// The lower case of the capitals the two code pages hold: ASCII, Latin-1
// and Greek, as Windows lowers a name its case flags mark.
uint32_t Lower(uint32_t cp) {
  // Adding 0x20 maps each of these capitals to its small letter: 0x41 to 0x61, 0xC9 to 0xE9, 0x391
  // to 0x3B1. 0xD7 and 0x3A2, inside the ranges, are left as they are.
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ||
      (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2))
    return cp + 0x20;
  return cp;
}

// Writes one byte per ASCII byte and up to 3 per table byte, since both tables hold values below
// 0x10000, and returns the count; any page other than k850 reads the 437 table.
size_t PutPart(char* out, const uint8_t* raw, Part part, bool lower, CodePage page) {
  const uint16_t* table = page == CodePage::k850 ? k850 : k437;
  size_t n = 0;
  for (size_t i = part.Begin; i < part.End; ++i) {
    const uint8_t b = raw[i];
    if (b < 0x80) {  // most names: ASCII, one byte each
      out[n++] = static_cast<char>(lower && b >= 'A' && b <= 'Z' ? b + 0x20 : b);
      continue;
    }
    const uint32_t cp = table[b - 0x80];
    n += PutUtf8(out + n, lower ? Lower(cp) : cp);
  }
  return n;
}

}  // namespace

// Only 437 and 850 are known; any other number gives nullopt.
std::optional<CodePage> CodePageNumbered(uint32_t number) {
  switch (number) {
    case 437:
      return CodePage::k437;
    case 850:
      return CodePage::k850;
    default:
      return std::nullopt;
  }
}

// Example: 0xE9 gives C3 A9, 0x2591 gives E2 96 91, and code points from 0x10000 take four bytes.
size_t PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The same mapping PutPart uses, without trimming or case.
size_t PutOemChar(char* out, uint8_t byte, CodePage page) {
  if (byte < 0x80) {
    out[0] = static_cast<char>(byte);
    return 1;
  }
  const uint16_t* table = page == CodePage::k850 ? k850 : k437;
  return PutUtf8(out, table[byte - 0x80]);
}

size_t PutShortNameBytes(char* out, const uint8_t* raw, size_t n, bool lower, CodePage page) {
  return PutPart(out, raw, {0, n}, lower, page);
}

size_t PutShortNameText(char* out, const uint8_t* name11, uint8_t caseFlags, CodePage page,
                        bool label) {
  using namespace layout::dir;
  // The fast path is taken only for a name, not a label, with no case flags, whose 11 bytes all
  // have bit 7 clear. The mask on the 8-byte word checks the first eight at once, whatever the
  // byte order.
  if (!label && caseFlags == 0) {
    // Most names are ASCII as stored: the listing's own decoding, which
    // trims and joins them alike, is the faster.
    uint64_t head;
    std::memcpy(&head, name11, sizeof head);
    const bool ascii =
        (head & 0x8080808080808080u) == 0 && ((name11[8] | name11[9] | name11[10]) & 0x80) == 0;
    if (ascii) {
      // PutShortName reads whole steps of a 32-byte entry.
      uint8_t entry[kEntrySize] = {};
      std::memcpy(entry + kName, name11, kNameSize);
      char text[kShortNameBufferBytes];
      const size_t n = PutShortName(text, entry);
      std::memcpy(out, text, n);
      return n;
    }
  }
  // The name ends at its first NUL, or after all 11 bytes.
  size_t cut = 0;
  while (cut < kNameSize && name11[cut] != 0) ++cut;
  // A label is one text trimmed only at its end, with no dot and no case: "MY DISK    " gives "MY
  // DISK".
  if (label) return PutPart(out, name11, Trim(name11, 0, cut, false), false, page);
  const Part base = Trim(name11, 0, cut < kBaseSize ? cut : kBaseSize, true);
  // Example: "README  TXT" gives "README.TXT", and with kLowerExtension set gives "README.txt"; an
  // extension that trims to nothing adds no dot.
  size_t n = PutPart(out, name11, base, caseFlags & kLowerBase, page);
  if (cut > kBaseSize) {
    const Part ext = Trim(name11, kBaseSize, cut, true);
    if (ext.End > ext.Begin) {
      out[n++] = '.';
      n += PutPart(out + n, name11, ext, caseFlags & kLowerExtension, page);
    }
  }
  return n;
}

}  // namespace fatscope
