/*
 * Tests HostName and NameSet. HostName replaces what a POSIX or Windows host forbids in a file
 * name, and it cuts long names at a UTF-8 character start while keeping the extension. NameSet
 * numbers a name that is already taken, comparing names without regard to case.
 */
#include "console/host_names.h"

#include <gtest/gtest.h>

#include <string>

namespace fatscope {
namespace {

// Each name under the rules of both hosts: (POSIX, Windows).
TEST(HostName, WhatEachHostForbidsIsReplaced) {
  // Only Windows replaces <>:"|?*, trailing dots and trailing spaces. It also puts an underscore
  // before a device name such as CON or LPT9, in any case and with or without an extension. COM10
  // and CONSOLE are not device names.
  const struct {
    std::string name;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"", "_", "_"},
      {".", "_", "_"},
      {"..", "__", "__"},
      {"...", "...", "___"},
      {"a/b\\c", "a_b_c", "a_b_c"},
      {std::string("n\0l\x1f\x7f", 5), "n_l__", "n_l__"},
      {"a<b>c:d\"e|f?g*h", "a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"end. ", "end. ", "end__"},
      {"CON", "CON", "_CON"},
      {"con.txt", "con.txt", "_con.txt"},
      {"Nul .tar.gz", "Nul .tar.gz", "_Nul .tar.gz"},
      {"COM1", "COM1", "_COM1"},
      {"lpt9.log", "lpt9.log", "_lpt9.log"},
      {"COM10", "COM10", "COM10"},
      {"CONSOLE", "CONSOLE", "CONSOLE"},
      {"R\xc3\xa9sum\xc3\xa9.txt", "R\xc3\xa9sum\xc3\xa9.txt", "R\xc3\xa9sum\xc3\xa9.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostName(c.name, false, 255), c.posix) << c.name;
    EXPECT_EQ(HostName(c.name, true, 765), c.windows) << c.name;
  }
}

TEST(HostName, LongNamesAreCutAtACharacterKeepingTheExtension) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";  // 200 bytes
  // The POSIX limit is in bytes: 96 bytes of é plus ".jpeg" make exactly 101. At 51 the cut falls
  // back to 50 so no é is split.
  const std::string cut = HostName(name + ".jpeg", false, 101);
  EXPECT_EQ(cut, name.substr(0, 96) + ".jpeg");
  EXPECT_EQ(HostName(name, false, 51), name.substr(0, 50));
}

TEST(HostName, WindowsCountsUtf16Units) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xc3\xa9";  // 400 bytes, 200 units
  EXPECT_EQ(HostName(name, true, 255), name);
  // U+1F600 takes two units: 130 of them are 260.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xf0\x9f\x98\x80";
  // Windows keeps 127 emoji at 255 units, since they take 254 units. POSIX counts bytes and keeps
  // 63, which take 252 bytes.
  EXPECT_EQ(HostName(wide, true, 255), wide.substr(0, 127 * 4));
  EXPECT_EQ(HostName(wide, false, 255), wide.substr(0, 63 * 4));
}

TEST(NameSet, ANumberFitsWithinTheLongestName) {
  NameSet names;
  const std::string stem(251, 'n');
  EXPECT_EQ(names.Take(stem + ".txt", 255, false), stem + ".txt");
  // The two names clash without regard to case. " (2)" goes before the extension, and the stem
  // shrinks to 247 so that 247 + 4 + 4 = 255.
  EXPECT_EQ(names.Take(stem + ".TXT", 255, false), std::string(247, 'n') + " (2).TXT");
  // Cut at a character's start: "\xc3\xa9" is not split.
  std::string accents;
  for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(names.Take(accents, 254, false), accents);
  EXPECT_EQ(names.Take(accents, 254, false), accents.substr(0, 250) + " (2)");
}

TEST(NameSet, TakenNamesAreNumberedBeforeTheExtension) {
  NameSet names;
  EXPECT_EQ(names.Take("a.txt"), "a.txt");
  EXPECT_EQ(names.Take("A.TXT"), "A (2).TXT");
  EXPECT_EQ(names.Take("a.txt"), "a (3).txt");
  // "a (2).txt" clashes with the "A (2).TXT" handed out above, so it gets a number of its own.
  EXPECT_EQ(names.Take("a (2).txt"), "a (2) (2).txt");
  EXPECT_EQ(names.Take("README"), "README");
  EXPECT_EQ(names.Take("readme"), "readme (2)");
  EXPECT_EQ(names.Take(".profile"), ".profile");
  EXPECT_EQ(names.Take(".PROFILE"), ".PROFILE (2)");
}

}  // namespace
}  // namespace fatscope
