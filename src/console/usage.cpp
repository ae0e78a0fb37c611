/*
 * Builds the texts of --help and --version. UsageText joins three fixed blocks: a head with the
 * synopsis and option list, a help block picked by platform::kSlashStartsSwitches, and a closing
 * tail. Each block goes through AppendLines, which turns each LF into platform::kLineEnd, so the
 * same literals give the right line ends on every platform. VersionText joins the program name
 * with FATSCOPE_VERSION, which the build must define, or the #error above stops compilation.
 */
#include "console/usage.h"

#include <string_view>

#include "platform/platform.h"

#ifndef FATSCOPE_VERSION
#error "FATSCOPE_VERSION comes from the build's project version"
#endif

namespace fatscope {

namespace {

// Written with LF; each becomes the platform's line end.
constexpr std::string_view kUsageHead =
    "Usage: fatscope [-MBR] [-p N] [-L] [-D] [-l] [--codepage N] [--check]\n"
    "                [--json [--runs] | --body] [--list-only] [--] [SOURCE]\n"
    "       fatscope [-MBR] [-p N] [-D] --cat PATH SOURCE\n"
    "       fatscope [-MBR] [-p N] [-D] [--json] --extract DIR [--only PATH]...\n"
    "                SOURCE\n"
    "       fatscope [-MBR] [-p N] [-D] [--json] --info PATH SOURCE\n"
    "       fatscope [-MBR] [-p N] [-D] [--json] (--cluster N|A-B)... SOURCE\n"
    "       fatscope [-MBR] [-p N] [-D] [--json] (--sector N)... SOURCE\n"
    "       fatscope [-MBR] [-p N] [-D] [--json] --badmap FILE SOURCE\n"
    "       fatscope [-MBR] [-p N] [--json] --map[=FILE.svg] SOURCE\n"
    "       fatscope --partitions SOURCE\n"
    "       fatscope -h | --help\n"
    "       fatscope -V | --version\n"
    "\n"
    "Reads SOURCE (an image file, a volume or a whole disk) and never writes to\n"
    "it. Without SOURCE, a numbered menu of the devices that open, for the\n"
    "report without options (or with -MBR alone): every other option needs\n"
    "SOURCE. The report without options reads FAT32 volumes; every option\n"
    "reads FAT12, FAT16, FAT32 and exFAT.\n"
    "\n"
    "  -MBR, /MBR     SOURCE starts with a master boot record (a whole disk or\n"
    "                 its image): the table first, then the volume of partition\n"
    "                 entry 0; any letter case. Without it SOURCE is read as a\n"
    "                 volume from byte 0.\n"
    "  -p N, --partition N, --partition=N\n"
    "                 the volume of partition N of a whole disk (implies -MBR),\n"
    "                 numbered from 1 as the system does: 1 to 4 the table's\n"
    "                 entries, 5 and up its logical partitions, on a GPT disk\n"
    "                 GPT entry N (with -MBR the MBR's entries); the disk's\n"
    "                 lists of partitions come first.\n"
    "  --partitions   a table of every partition of a whole disk: number, first\n"
    "                 and last sector, size, type, label; then the end.\n"
    "  -L, --long-names\n"
    "                 the listing shows long names, and short names with their\n"
    "                 lower-case flags\n"
    "  -D, --deleted  the listing shows deleted entries too, marked * (the lost\n"
    "                 first character as _), and enters deleted directories whose\n"
    "                 cluster is not reused\n"
    "  -l, --long     one line per entry: write stamp to the second, size in\n"
    "                 bytes, attributes (RHSVDA), first cluster, path\n"
    "  --codepage N   the OEM code page of short names: 437 (default) or 850\n"
    "  --list-only    the listing alone, without the dumps, the summary and the\n"
    "                 census before it (the plain listing, -L, -D, -l, --json)\n"
    "  --check        a consistency check in place of the report: the layout of\n"
    "                 the regions, one line for each inconsistency (volume size,\n"
    "                 backup boot sector, FSInfo, FAT copies, marks, chains, lost\n"
    "                 clusters, entries) and a summary; never writes.\n"
    "  --json         the report as JSON Lines: one object per line with its\n"
    "                 \"type\" (records, entries, check, error, hints); no\n"
    "                 closing lines, no wait. Bytes that are not UTF-8 are\n"
    "                 written \\udcXX.\n"
    "  --body         the listing as a body file for mactime -b, as fls -m\n"
    "                 writes it; stamps in seconds, the stored time taken as UTC.\n"
    "  --cat PATH     the bytes of the file at PATH (from the root, / or \\\n"
    "                 between names, long or short, any case) on standard output\n"
    "                 and nothing else; with -D a deleted file too, as -L -D\n"
    "                 lists it, by The Sleuth Kit's rule, its grade on standard\n"
    "                 error. Exit 2 when PATH names no file or bytes are missing.\n"
    "  --extract DIR  the tree written under DIR (made if missing): long names,\n"
    "                 write stamps as UTC; names the host forbids replaced, a\n"
    "                 name taken numbered \" (2)\"; nothing outside DIR, no file\n"
    "                 overwritten, no link followed. With -D, DIR/live and\n"
    "                 DIR/deleted, each deleted file graded. One line per file\n"
    "                 written on standard output (volume path, host path, size,\n"
    "                 stamp, SHA-256, live or deleted, grade; tabs between;\n"
    "                 --json: JSON Lines), a summary on standard error. Exit 4\n"
    "                 when files could not be written, 2 when a write fails.\n"
    "  --only PATH    with --extract: only this file or folder (repeatable)\n"
    "  --info PATH    everything about one entry: where it lies, its 32 bytes and\n"
    "                 long-name slots, its fields and stamps, its chain as runs,\n"
    "                 fragments, sectors and slack; with -D a deleted one.\n"
    "  --cluster N, --cluster A-B\n"
    "                 a cluster's FAT entry, state, holders (the path and which\n"
    "                 of its clusters this is; lost chains; with -D deleted\n"
    "                 entries that would take it) and bytes; a range gives one\n"
    "                 line per run of one holder (repeatable).\n"
    "  --sector N     what sector N of the source holds (the partition table's\n"
    "                 sectors, or the volume's on a bare volume), then --cluster's\n"
    "                 answer and its bytes (repeatable).\n"
    "  --badmap FILE  the files, directories and structures that the damaged\n"
    "                 blocks (- * / ?) of a GNU ddrescue mapfile, or a list of\n"
    "                 sector numbers, hit: bytes and byte ranges of each.\n"
    "  --runs         with --json: each entry's clusters as runs, and their count\n"
    "  --map          a picture of the volume in place of the report: its regions\n"
    "                 in order with a bar to scale, the alignment verdicts\n"
    "                 (\"aligned to 1 MiB\", \"not aligned to 4 MiB\": the partition,\n"
    "                 the data region, the FATs, the SD card rule) and a map of\n"
    "                 the clusters that fits the terminal, each cell in its most\n"
    "                 telling state (free, file, directory, deleted, bad, lost,\n"
    "                 FAT copies differ, cross-linked); colour on a terminal, one\n"
    "                 letter per state otherwise. No closing lines, no wait.\n"
    "  --map=FILE.svg the same picture as one SVG file, a hover title on each\n"
    "                 cell; the console keeps the layout and the verdicts.\n"
    "                 With --json: the layout, the verdicts and the cells.\n"
    "  --             ends the options: every later argument is a path\n";

// Used when platform::kSlashStartsSwitches is true. It lists /? beside -h and --help, and names
// devices in the backslash-dot form. It opens with the -h and -V option lines, so it has to follow
// the head directly to continue its option list.
constexpr std::string_view kUsageHelpWindows =
    "  -h, --help, /? this text\n"
    "  -V, --version  the version\n"
    "\n"
    "An argument 1 that begins with / selects the menu. Devices are named\n"
    "\\\\.\\E: (a volume) and \\\\.\\PhysicalDrive1 (a whole disk).\n";

// Used when a leading slash is not a switch. Only -h and --help ask for help there, and the device
// examples are /dev paths and a relative image path.
constexpr std::string_view kUsageHelpPosix =
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "\n"
    "Paths may be absolute or relative: /dev/sdb1 (a volume), /dev/sdb (a whole\n"
    "disk), ./card.img.\n";

// Appended after either help block. Its first line is empty, which puts a blank line between the
// option list and the report description. Like the other blocks it ends with LF, so the last line
// of the usage text also gets a line end.
constexpr std::string_view kUsageTail =
    "\n"
    "The report: the master boot record dump and partition list (with -MBR),\n"
    "the boot sector dump and summary, the census of the first FAT (free, used\n"
    "and bad entries) and one line for every directory entry of the tree (date\n"
    "and time of last write, size or <DIR>, full path). The run ends with a\n"
    "prompt for ENTER, which it skips when standard output is not a terminal;\n"
    "there, only the report without options (or with -MBR alone) still ends\n"
    "with the prompt's two lines.\n"
    "\n"
    "Exit status: 0 after a whole report and after answer 0 at the menu (with\n"
    "--check: the volume is clean, or has notes alone); 4 when --check found\n"
    "an error or a warning; 2 when the run ends in the error report or the\n"
    "command line is wrong; 1 when console input or output fails. A whole\n"
    "report is no verdict on the volume: --check is the test of a good volume.\n"
    "\n"
    "For the whole story see fatscope(1).\n";

// Copies `text` into `out` one line at a time, replacing each LF with platform::kLineEnd. Text
// after the last LF is copied with no line end. For example, "a\nb" gives "a", kLineEnd, "b", and
// "a\n" gives "a", kLineEnd. Empty text appends nothing.
void AppendLines(std::string& out, std::string_view text) {
  size_t from = 0;
  // Each search starts at `from`, just past the previous LF, so every LF is found exactly once and
  // in order.
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
    out.append(text.substr(from, nl - from));
    out.append(platform::kLineEnd);
    // Skips the LF itself. When the LF is the last character, `from` equals the size, and
    // substr(from) below returns an empty view instead of throwing.
    from = nl + 1;
  }
  // Whatever follows the last LF. Every block here ends with LF, so this part is empty and the
  // blocks join without a broken line.
  out.append(text.substr(from));
}

}  // namespace

// FATSCOPE_VERSION is appended as the build gives it. No line end is added, so the caller ends the
// line.
std::string VersionText() { return std::string("fatscope ") + FATSCOPE_VERSION; }

// The order matters: head, then the platform's help block, then the tail. That keeps the -h and -V
// lines at the end of the option list and the closing paragraphs last.
std::string UsageText() {
  std::string out;
  AppendLines(out, kUsageHead);
  AppendLines(out, platform::kSlashStartsSwitches ? kUsageHelpWindows : kUsageHelpPosix);
  AppendLines(out, kUsageTail);
  return out;
}

}  // namespace fatscope
