/*
 * Prints bytes as a hex dump through the console, sixteen to a line. HexDumpSection puts one dump
 * under a heading and closes it with an empty line.
 */
#include "console/hex_dump.h"

#include "rtl/console.h"
#include "rtl/format.h"

namespace fatscope {

namespace {
// Only ASCII letters and digits show as themselves; spaces and punctuation print as dots.
bool Printable(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}
}  // namespace

void HexDump(const uint8_t* data, int32_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  Console& con = Con();
  for (uint32_t offset = 0; count > 0; offset += 16, count -= 16) {
    const int k = count < 16 ? count : 16;
    const uint8_t* row = data + offset;
    char line[96];
    size_t n = PutHex(line, offset, 8);
    line[n++] = ':';
    line[n++] = ' ';
    line[n++] = ' ';
    for (int i = 0; i < 16; ++i) {
      if (i == 8) line[n++] = ' ';
      if (i < k) {
        line[n++] = kDigits[row[i] >> 4];
        line[n++] = kDigits[row[i] & 0xF];
      } else {
        line[n++] = ' ';
        line[n++] = ' ';
      }
      line[n++] = ' ';
    }
    line[n++] = ' ';
    line[n++] = '|';
    for (int i = 0; i < k; ++i) line[n++] = Printable(row[i]) ? static_cast<char>(row[i]) : '.';
    line[n++] = '|';
    con.WriteLine(std::string_view(line, n));
  }
}

void HexDumpSection(std::string_view heading, const uint8_t* data, int32_t count) {
  Console& con = Con();
  con.WriteLine(heading);
  HexDump(data, count);
  con.WriteLine();
}

}  // namespace fatscope
