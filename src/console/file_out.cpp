#include "console/file_out.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "console/umain.h"
#include "rtl/console.h"
#include "rtl/format.h"
#include "volume/exfat_volume.h"
#include "volume/path_lookup.h"

namespace fatscope {

namespace {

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

}  // namespace

std::string GradeText(const FileClusters& clusters) {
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

namespace {

// An exFAT file's bytes: its valid data length from its clusters (a chain,
// or contiguous), then zeros to its data length, as a driver reads it. A
// deleted file's clusters are those its stream names; the bitmap tells
// whether they are free still.
int CatExFat(const TVolumeInfo& vi, const FoundEntry& found, const std::string& shown) {
  Console& con = Con();
  const uint64_t size = found.DataLength;
  const uint64_t valid = std::min(found.ValidLength, size);
  const uint32_t first = found.File.First;
  const bool deleted = found.File.Deleted;
  const uint64_t clusters = ClustersFor(vi, valid);
  if (deleted && clusters && BitmapAllocated(vi, first)) {
    ErrorNotice(shown + ": deleted, overwritten");
    ErrorNotice(shown + ": its first cluster is in use now; nothing written");
    return kExitErrorReport;
  }
  uint64_t inUse = 0;  // a deleted file's clusters taken by others since
  ExFatExtent extent(vi, first, found.NoFatChain, clusters);
  const uint32_t clusterBytes = vi.BytesPerCluster;
  const uint32_t perRun =
      clusterBytes >= kFileRunBytes ? 1u : static_cast<uint32_t>(kFileRunBytes / clusterBytes);
  const int64_t sourceSize = vi.Stream->Size();
  Block buffer;
  uint64_t written = 0;
  bool pastSource = false;
  for (ClusterRun run = extent.NextRun(perRun); run.Count && written < valid;
       run = extent.NextRun(perRun)) {
    const uint64_t bytes = uint64_t{run.Count} * clusterBytes;
    if (!SourceHolds(sourceSize, ClusterPosition(vi, run.First), bytes)) {
      pastSource = true;
      break;
    }
    if (deleted)
      for (uint32_t i = 0; i < run.Count; ++i) inUse += BitmapAllocated(vi, run.First + i);
    if (!buffer) buffer = AllocBlock(uint64_t{perRun} * clusterBytes);
    ReadRun(vi, run, buffer.get());
    const auto n = static_cast<size_t>(std::min(bytes, valid - written));
    con.Write(std::string_view(reinterpret_cast<const char*>(buffer.get()), n));
    written += n;
  }
  if (written == valid && size > valid) {
    // Past the valid data length a file reads as zeros.
    const std::string zeros(kFileRunBytes, '\0');
    for (uint64_t left = size - valid; left;) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      con.Write(std::string_view(zeros.data(), n));
      left -= n;
    }
    written = size;
  }
  con.Flush();
  if (deleted)
    ErrorNotice(shown + ": deleted, " +
                (inUse ? UIntToStr(inUse) + " of its clusters in use now: the bytes may be wrong"
                       : std::string(found.NoFatChain ? "contiguous" : "by its chain")));
  if (written == size) return kExitOk;
  ErrorNotice(
      shown + ": " + UIntToStr(written) + " of " + UIntToStr(size) + " bytes written, " +
      UIntToStr(size - written) + " missing: " +
      (pastSource ? "a cluster lies past the end of the source" : "its clusters end early"));
  return kExitErrorReport;
}

}  // namespace

int CatFile(const TVolumeInfo& vi, const std::string& path, const ListingOptions& options) {
  Console& con = Con();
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
  if (vi.Kind == FatKind::ExFat) return CatExFat(vi, found, shown);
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
  const char* why = clusters.Grade() == Recovery::NoClusters ? "it has no first cluster"
                                                             : BreakText(clusters.Break());
  ErrorNotice(shown + ": " + UIntToStr(clusters.Bytes()) + " of " + UIntToStr(clusters.Size()) +
              " bytes written, " + UIntToStr(clusters.Missing()) + " missing: " + why);
  return kExitErrorReport;
}

}  // namespace fatscope
