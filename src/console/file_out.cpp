/*
 * Implements --cat. CatFile looks the path up and refuses a path that names nothing or names a
 * directory. It then sends volumes whose kind row has EntrySets to CatExFat, and reads any other
 * volume through FileClusters. Both paths write the bytes, flush, and only then note on standard
 * error the grade and what came out short.
 */
#include "console/file_out.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "console/umain.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "volume/exfat/exfat_file.h"
#include "volume/exfat/exfat_volume.h"
#include "volume/questions/path_lookup.h"

namespace fatscope {

namespace {

// Gives the reason a chain stopped short. None gives an empty string, since only a file with bytes
// missing gets a reason.
const char* BreakText(ChainBreak b) {
  switch (b) {
    case ChainBreak::Ends:
      return "its clusters end early";
    case ChainBreak::BadLink:
      return "its chain links to no cluster of the data region";
    case ChainBreak::Loop:
      return "its chain loops";
    case ChainBreak::PastSource:
      return "a cluster lies past the end of the source";
    case ChainBreak::None:
      break;
  }
  return "";
}

// Serves both FileClusters and ExFatFile, which both offer Grade and SkippedClusters. A Skipped
// grade with 3 skipped clusters reads "skipped 3"; Live gives an empty string.
template <class Clusters>
std::string GradeOf(const Clusters& clusters) {
  switch (clusters.Grade()) {
    case Recovery::Contiguous:
      return "contiguous";
    case Recovery::Skipped:
      return "skipped " + UIntToStr(clusters.SkippedClusters());
    case Recovery::Overwritten:
      return "overwritten";
    case Recovery::Empty:
      return "empty";
    case Recovery::NoClusters:
      return "no clusters";
    case Recovery::Live:
      break;
  }
  return {};
}

}  // namespace

std::string GradeText(const FileClusters& clusters) { return GradeOf(clusters); }
std::string GradeText(const ExFatFile& file) { return GradeOf(file); }

namespace {

// A file with no first cluster has no chain to break, so that reason wins over any break kind.
const char* MissingText(ChainBreak b, bool noClusters) {
  return noClusters ? "it has no first cluster" : BreakText(b);
}

// An exFAT file's bytes (volume/exfat_file.h).
int CatExFat(const TVolumeInfo& vi, const FoundEntry& found, const std::string& shown) {
  Console& con = Con();
  const ExFatFile file(vi, {found.File.First, found.DataLength, found.ValidLength, found.NoFatChain,
                            found.File.Deleted});
  // Checked before reading, so an overwritten exFAT file writes no bytes. Its "deleted,
  // overwritten" note is given here because the return skips the general deleted note below.
  if (file.Grade() == Recovery::Overwritten) {
    ErrorNotice(shown + ": deleted, overwritten");
    ErrorNotice(shown + ": its first cluster is in use now; nothing written");
    return kExitErrorReport;
  }
  file.Read([&](const uint8_t* data, size_t n) {
    con.Write(std::string_view(reinterpret_cast<const char*>(data), n));
  });
  // The flush comes before any note, so the bytes on standard output come out ahead of the notes
  // on standard error.
  con.Flush();
  if (found.File.Deleted) ErrorNotice(shown + ": deleted, " + GradeText(file));
  if (file.Missing() == 0) return kExitOk;
  ErrorNotice(shown + ": " + UIntToStr(file.Bytes()) + " of " + UIntToStr(file.Size()) +
              " bytes written, " + UIntToStr(file.Missing()) +
              " missing: " + MissingText(file.Break(), file.Grade() == Recovery::NoClusters));
  return kExitErrorReport;
}

}  // namespace

int CatFile(const TVolumeInfo& vi, const std::string& path, const ListingOptions& options) {
  Console& con = Con();
  // With no code page in the options, names are matched as code page 437.
  const FoundEntry found =
      LookUpPath(vi, path, options.Page.value_or(CodePage::k437), options.Deleted);
  const std::string shown = "'" + path + "'";
  if (!found.Found) {
    ErrorNotice(shown + ": no such file on the volume" +
                (options.Deleted ? "" : " (-D takes deleted files too)"));
    return kExitErrorReport;
  }
  if (found.Directory) {
    ErrorNotice(shown + " is a directory");
    return kExitErrorReport;
  }
  if (KindRow(vi.Kind).EntrySets) return CatExFat(vi, found, shown);
  FileClusters clusters(vi, found.File);
  ReadFileBytes(vi, clusters, [&](const uint8_t* data, size_t n) {
    con.Write(std::string_view(reinterpret_cast<const char*>(data), n));
  });
  con.Flush();
  if (found.File.Deleted) ErrorNotice(shown + ": deleted, " + GradeText(clusters));
  if (clusters.Grade() == Recovery::Overwritten) {
    ErrorNotice(shown + ": its first cluster is in use now; nothing written");
    return kExitErrorReport;
  }
  if (clusters.Missing() == 0) return kExitOk;
  // As in MissingText, the lack of a first cluster outranks the kind of chain break.
  const char* why = clusters.Grade() == Recovery::NoClusters ? "it has no first cluster"
                                                             : BreakText(clusters.Break());
  ErrorNotice(shown + ": " + UIntToStr(clusters.Bytes()) + " of " + UIntToStr(clusters.Size()) +
              " bytes written, " + UIntToStr(clusters.Missing()) + " missing: " + why);
  return kExitErrorReport;
}

}  // namespace fatscope
