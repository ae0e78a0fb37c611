#include "console/umain.h"

#include <memory>
#include <new>
#include <optional>

#include "rtl/console.h"
#include "rtl/conversion.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "rtl/text_list.h"
#include "volume/boot_sector.h"
#include "volume/directory_listing.h"
#include "volume/fat_census.h"
#include "volume/mbr.h"
#include "volume/volume_info.h"

namespace fatscope {

namespace {

constexpr int kWholeDiskTag = 1;
// Answers longer than this are rejected unread, so that a line without end
// on standard input can't exhaust memory; no answer a person types is near.
constexpr size_t kLongestAnswer = 1 << 16;

struct OpenedSource {
  std::unique_ptr<FileSource> File;
  bool HasMBR = false;
};

// The device menu. Returns nothing when the run is to end at once (answer
// 0, or the end of input before an answer was accepted).
std::optional<OpenedSource> ChooseFromMenu(const CandidateSource& candidates) {
  Console& con = Con();
  TextList menu;
  menu.Add("", 0);
  con.WriteLine("[0] Salir");
  for (const platform::DeviceCandidate& c : candidates()) {
    if (!platform::ProbeDevice(c.Name)) continue;
    menu.Add(c.Name, c.Tag);
    con.WriteLine("[" + UIntToStr(static_cast<unsigned>(menu.Count() - 1)) + "] " + c.Name);
    con.Flush();  // the menu grows on screen as probes succeed
  }

  int32_t answer = -1;
  std::string line;
  while (answer < 0) {
    con.Write("Escoge: ");
    if (!con.ReadLine(line, kLongestAnswer + 1)) {
      con.WriteLine();
      return std::nullopt;
    }
    answer = line.size() > kLongestAnswer ? -1 : AnswerToInt(line);
  }
  con.WriteLine();
  if (answer == 0) return std::nullopt;

  OpenedSource opened;
  opened.File = std::make_unique<FileSource>(menu.Text(answer));
  opened.HasMBR = menu.Tag(answer) == kWholeDiskTag;
  return opened;
}

void ErrorReport(const std::string& message, const std::vector<std::string>& args) {
  Console& con = Con();
  con.WriteLine("Exception: " + message);
  con.WriteLine("LastError: " + platform::SystemErrorText(platform::LastErrorCode()));
  con.WriteLine("ParamStr(1): " + (args.empty() ? std::string() : args[0]));
}

}  // namespace

bool HasMbrSwitch(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if ((a[0] == '-' || a[0] == '/') && platform::SameTextIgnoreCase(a.substr(1), "MBR"))
      return true;
  }
  return false;
}

void Inspect(Source& source, bool hasMBR) {
  SourceStream stream(source);
  TVolumeInfo vi{};
  vi.Stream = &stream;
  if (hasMBR) {
    ReadMBR(vi);
    stream.Seek(VolumeOffset(vi));
  }
  ReadBootSector(vi);
  CheckFatWithinSource(vi);
  Block fat = AllocBlock(FatBytes(vi));  // released before the stream
  vi.FAT = fat.get();
  CountClusters(vi);
  ListDirectory(vi, vi.RootCluster, "\\");
}

void Main(const std::vector<std::string>& args, const CandidateSource& candidates) {
  Console& con = Con();
  try {
    OpenedSource opened;
    if (!args.empty() && args[0][0] != '/') {
      opened.HasMBR = HasMbrSwitch(args);
      opened.File = std::make_unique<FileSource>(args[0]);
    } else {
      std::optional<OpenedSource> chosen = ChooseFromMenu(candidates);
      if (!chosen) return;
      opened = std::move(*chosen);
    }
    Inspect(*opened.File, opened.HasMBR);
  } catch (const Exception& e) {
    // The report's second line shows the code the failure left, which
    // the throw itself may have changed.
    platform::SetLastErrorCode(e.LastError());
    ErrorReport(e.Message(), args);
  } catch (const std::bad_alloc&) {
    ErrorReport(EOutOfMemory().Message(), args);
  }
  con.WriteLine();
  con.WriteLine("Pulsa [ENTER] para cerrar el programa ...");
  std::string ignored;
  con.ReadLine(ignored, 0);
}

}  // namespace fatscope
