/*
 * Tests ParseCommandLine under the two rule sets: how the source, the MBR switch and "--" are
 * recognised, plus help, version, unknown options, extra sources and the file-writing options with
 * their conflicts. Each table row is parsed and its Error, Source and other fields are compared,
 * and the argument list is printed with any failing check so the row can be identified. The error
 * texts are compared word for word, so any change to the messages must be made here too.
 */
#include "console/arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fatscope {
namespace {

using Args = std::vector<std::string>;
// ArgumentRules takes a single flag. The cases below call the false setting POSIX and the true
// setting Windows.
constexpr ArgumentRules kPosix{false};
constexpr ArgumentRules kWindows{true};

// The rows show that the MBR switch matches in any letter case with either a "-" or a "/" prefix,
// before or after the source. After "--", "-MBR" is read as the source. A lone "-" or an empty
// argument is a source. "-MBR" with no source is not an error: Source just stays empty.
TEST(ParseCommandLine, SourceSwitchAndOptionsEnd) {
  const struct {
    Args args;
    ArgumentRules rules;
    std::optional<std::string> source;
    bool hasMBR;
  } cases[] = {
      {{}, kPosix, std::nullopt, false},
      {{"disk.img", "-mbr"}, kPosix, "disk.img", true},
      {{"-MBR", "disk.img"}, kPosix, "disk.img", true},
      {{"/MBR", "disk.img"}, kPosix, "disk.img", true},
      {{"/dev/sdb", "/Mbr"}, kPosix, "/dev/sdb", true},
      // An empty argument is a source (one that can't be opened).
      {{"", "-MBR"}, kPosix, "", true},
      {{"--", "-MBR"}, kPosix, "-MBR", false},
      {{"-MBR", "--", "-MBR"}, kPosix, "-MBR", true},
      {{"-"}, kPosix, "-", false},
      {{"-MBR"}, kPosix, std::nullopt, true},
      // Windows: argument 1 beginning with "/" selects the menu.
      {{"/tmp/x.img"}, kWindows, std::nullopt, false},
      {{"/MBR", "disk.img"}, kWindows, std::nullopt, false},
      {{"disk.img", "/MBR"}, kWindows, "disk.img", true},
      {{"-MBR", "\\\\.\\PhysicalDrive1"}, kWindows, "\\\\.\\PhysicalDrive1", true},
      {{"disk.img", "/other"}, kWindows, "disk.img", false},
  };
  // Every row must parse without error, so a row that should fail belongs in the mistake tables
  // below.
  for (const auto& c : cases) {
    const CommandLine line = ParseCommandLine(c.args, c.rules);
    EXPECT_EQ(line.Error, "") << testing::PrintToString(c.args);
    EXPECT_EQ(line.Source, c.source) << testing::PrintToString(c.args);
    EXPECT_EQ(line.HasMBR, c.hasMBR) << testing::PrintToString(c.args);
  }
}

// "/?" is help only under the Windows rules; under POSIX it is an ordinary source. An unknown
// option is reported even when "--help" follows it, and "--help=1" is an unknown option, not help
// with a value.
TEST(ParseCommandLine, HelpVersionAndMistakes) {
  EXPECT_TRUE(ParseCommandLine({"x.img", "--help"}, kPosix).Help);
  EXPECT_TRUE(ParseCommandLine({"-h"}, kPosix).Help);
  EXPECT_TRUE(ParseCommandLine({"/?"}, kWindows).Help);
  EXPECT_EQ(ParseCommandLine({"/?"}, kPosix).Source, "/?");
  EXPECT_TRUE(ParseCommandLine({"-V"}, kPosix).Version);
  EXPECT_TRUE(ParseCommandLine({"--version"}, kWindows).Version);
  EXPECT_EQ(ParseCommandLine({"x.img", "-x", "--help"}, kPosix).Error, "unknown option '-x'");
  EXPECT_EQ(ParseCommandLine({"--MBR"}, kWindows).Error, "unknown option '--MBR'");
  EXPECT_EQ(ParseCommandLine({"--help=1"}, kPosix).Error, "unknown option '--help=1'");
  // After "--", "-x" is taken as the source, so it is not reported as an unknown option.
  EXPECT_EQ(ParseCommandLine({"--", "-x"}, kPosix).Error, "");
  // A second source, wherever it stands and whatever it looks like.
  const struct {
    Args args;
    ArgumentRules rules;
    const char* extra;
  } seconds[] = {{{"a.img", "b.img"}, kPosix, "b.img"},
                 {{"a.img", "-MBR", "--", "-b"}, kPosix, "-b"},
                 {{"", ""}, kPosix, ""},
                 {{"/dev/sdb", "/dev/sdc"}, kPosix, "/dev/sdc"},
                 {{"/x", "a.img", "b.img"}, kWindows, "b.img"},
                 {{"-p", "1", "a.img", "2"}, kWindows, "2"}};
  // The message names the first extra argument. With {"/x", "a.img", "b.img"} under Windows rules,
  // "/x" is not the source, so a.img is the source and b.img is extra. With {"-p", "1", "a.img",
  // "2"}, "1" is the value of -p, so "2" is extra.
  for (const auto& c : seconds) {
    const CommandLine line = ParseCommandLine(c.args, c.rules);
    EXPECT_EQ(line.Error, std::string("extra argument '") + c.extra + "': one SOURCE at a time")
        << testing::PrintToString(c.args);
  }
}

// Option values are never taken as sources. "/x" after --cat stays the cat path under Windows
// rules, even though a "/" argument there can mean something else.
TEST(ParseCommandLine, FilesOut) {
  const CommandLine cat = ParseCommandLine({"-D", "--cat", "/DCIM/A.JPG", "c.img"}, kPosix);
  EXPECT_EQ(cat.Error, "");
  EXPECT_EQ(cat.Cat, "/DCIM/A.JPG");  // a value, not a source, on both builds
  EXPECT_EQ(cat.Source, "c.img");
  EXPECT_EQ(ParseCommandLine({"c.img", "--cat", "/x"}, kWindows).Cat, "/x");
  const CommandLine out = ParseCommandLine(
      {"c.img", "--extract=out", "--only", "DCIM", "--only=MISC/a.txt", "--json"}, kPosix);
  EXPECT_EQ(out.Error, "");
  EXPECT_EQ(out.Extract, "out");
  // --only may repeat, in both its spaced and its "=" form, and the values are kept in the order
  // given.
  EXPECT_EQ(out.Only, (std::vector<std::string>{"DCIM", "MISC/a.txt"}));
  const struct {
    Args args;
    const char* error;
  } mistakes[] = {
      {{"--only", "x", "c.img"}, "option '--only' needs '--extract'"},
      {{"--cat", "x", "--extract", "d"}, "options '--cat' and '--extract' don't go together"},
      {{"--cat", "x", "--json"}, "options '--cat' and '--json' don't go together"},
      {{"--extract", "d", "--check"}, "options '--extract' and '--check' don't go together"},
      {{"--extract", "d", "--body"}, "options '--extract' and '--body' don't go together"},
      {{"--extract"}, "option '--extract' needs a value"},
  };
  // Each conflict is reported with the options in the order they appear in the rows, and --only is
  // refused when there is no --extract.
  for (const auto& m : mistakes)
    EXPECT_EQ(ParseCommandLine(m.args, kPosix).Error, m.error) << testing::PrintToString(m.args);
}

}  // namespace
}  // namespace fatscope
