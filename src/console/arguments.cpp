#include "console/arguments.h"

#include <string_view>

#include "platform/platform.h"

namespace fatscope {

namespace {

// An option of the table: its short and long names ("-h", "--help"; either
// may be empty), whether it takes a value (the next argument, or after "="
// in the long form), and what it sets. Apply returns a usage mistake's
// text, or nothing when the value is taken.
struct OptionSpec {
  std::string_view Short;
  std::string_view Long;
  bool TakesValue;
  std::string (*Apply)(CommandLine& line, const std::string& value);
};

// Apply for an option that only switches `Flag` on.
template <bool CommandLine::*Flag>
std::string SetFlag(CommandLine& line, const std::string&) {
  line.*Flag = true;
  return {};
}

// Apply for an option that keeps its value, as given, in `Text`.
template <std::optional<std::string> CommandLine::*Text>
std::string SetText(CommandLine& line, const std::string& value) {
  line.*Text = value;
  return {};
}

// A decimal number below 2^64 (`max` at most); false when it is none.
bool Decimal(std::string_view text, uint64_t max, uint64_t& value) {
  value = 0;
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (value > (max - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

std::string AddCluster(CommandLine& line, const std::string& value) {
  const size_t dash = value.find('-');
  uint64_t a = 0, b = 0;
  const bool ok = dash == std::string::npos
                      ? Decimal(value, UINT32_MAX, a) && (b = a, true)
                      : Decimal(std::string_view(value).substr(0, dash), UINT32_MAX, a) &&
                            Decimal(std::string_view(value).substr(dash + 1), UINT32_MAX, b);
  if (!ok || a > b) return "cluster '" + value + "' is not a number or a range A-B (A <= B)";
  line.Clusters.emplace_back(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
  return {};
}

std::string AddSector(CommandLine& line, const std::string& value) {
  uint64_t n = 0;
  if (!Decimal(value, UINT64_MAX, n)) return "sector '" + value + "' is not a number";
  line.Sectors.push_back(n);
  return {};
}

std::string AddOnly(CommandLine& line, const std::string& value) {
  line.Only.push_back(value);
  return {};
}

// The listing's switches (see ListingOptions).
template <bool ListingOptions::*Flag>
std::string SetListingFlag(CommandLine& line, const std::string&) {
  line.Listing.*Flag = true;
  return {};
}

std::string SetCodePage(CommandLine& line, const std::string& value) {
  uint32_t number = 0;
  bool digits = !value.empty() && value.size() <= 5;
  for (const char c : value) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  line.Listing.Page = digits ? CodePageNumbered(number) : std::nullopt;
  if (!line.Listing.Page) return "code page '" + value + "' is not supported (437, 850)";
  return {};
}

constexpr OptionSpec kOptions[] = {
    {"-h", "--help", false, SetFlag<&CommandLine::Help>},
    {"-V", "--version", false, SetFlag<&CommandLine::Version>},
    {"-p", "--partition", true, SetText<&CommandLine::Partition>},
    {"", "--partitions", false, SetFlag<&CommandLine::ListPartitions>},
    {"-L", "--long-names", false, SetListingFlag<&ListingOptions::LongNames>},
    {"-D", "--deleted", false, SetListingFlag<&ListingOptions::Deleted>},
    {"-l", "--long", false, SetListingFlag<&ListingOptions::Details>},
    {"", "--codepage", true, SetCodePage},
    {"", "--check", false, SetFlag<&CommandLine::Check>},
    {"", "--json", false, SetFlag<&CommandLine::Json>},
    {"", "--body", false, SetFlag<&CommandLine::Body>},
    {"", "--list-only", false, SetFlag<&CommandLine::ListOnly>},
    {"", "--cat", true, SetText<&CommandLine::Cat>},
    {"", "--extract", true, SetText<&CommandLine::Extract>},
    {"", "--only", true, AddOnly},
    {"", "--info", true, SetText<&CommandLine::Info>},
    {"", "--cluster", true, AddCluster},
    {"", "--sector", true, AddSector},
    {"", "--badmap", true, SetText<&CommandLine::BadMap>},
    {"", "--runs", false, SetListingFlag<&ListingOptions::Runs>},
};

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The first source is the one to read; a second is a mistake, not to be
// passed over in silence (a path split at a blank, a value without its
// option).
bool TakeSource(CommandLine& line, const std::string& a) {
  if (line.Source) {
    line.Error = "extra argument '" + a + "': one SOURCE at a time";
    return false;
  }
  line.Source = a;
  return true;
}

}  // namespace

bool IsMbrSwitch(const std::string& a) {
  return a.size() == 4 && (a[0] == '-' || a[0] == '/') &&
         platform::SameTextIgnoreCase(a.substr(1), "MBR");
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, ArgumentRules rules) {
  CommandLine line;
  bool optionsEnded = false;
  // "-p N" whose N came from the next argument: when no SOURCE follows
  // and that argument is no number, N was forgotten and it is the SOURCE.
  std::string partitionOption;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a.empty() || (a[0] != '-' && a[0] != '/') || a == "-") {
      if (!TakeSource(line, a)) return line;
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    if (IsMbrSwitch(a)) {
      line.HasMBR = true;
      continue;
    }
    // --map takes its file only after "=": the next argument stays the SOURCE.
    if (a == "--map" || a.rfind("--map=", 0) == 0) {
      if (a == "--map=") {
        line.Error = "option '--map=' needs a FILE";
        return line;
      }
      line.Map = a.size() > 6 ? a.substr(6) : "";
      continue;
    }
    if (a[0] == '/') {
      if (!rules.SlashStartsSwitches) {
        if (!TakeSource(line, a)) return line;
      } else if (a == "/?") {
        line.Help = true;
      }
      // Other Windows switches play no part.
      continue;
    }
    const OptionSpec* found = nullptr;
    std::string value;
    bool hasValue = false;
    for (const OptionSpec& o : kOptions) {
      if (a == o.Short || a == o.Long) {
        found = &o;
      } else if (!o.Long.empty() && a.size() > o.Long.size() && a[o.Long.size()] == '=' &&
                 std::string_view(a).substr(0, o.Long.size()) == o.Long && o.TakesValue) {
        found = &o;
        value = a.substr(o.Long.size() + 1);
        hasValue = true;
      }
      if (found) break;
    }
    if (!found) {
      line.Error = "unknown option '" + a + "'";
      return line;
    }
    if (found->TakesValue && !hasValue) {
      if (i + 1 >= args.size()) {
        line.Error = "option '" + a + "' needs a value";
        return line;
      }
      value = args[++i];
      if (found->Long == "--partition") partitionOption = a;
    }
    line.Error = found->Apply(line, value);
    if (!line.Error.empty()) return line;
  }
  if (!partitionOption.empty() && !line.Source && !AllDigits(*line.Partition)) {
    line.Error = "option '" + partitionOption + "' needs a value";
    return line;
  }
  // One output at a time: a body file holds the listing alone.
  const char* clash = line.Json && line.Body                 ? "'--json' and '--body'"
                      : line.Body && line.Check              ? "'--body' and '--check'"
                      : line.ListPartitions && line.Body     ? "'--partitions' and '--body'"
                      : line.ListOnly && line.Check          ? "'--list-only' and '--check'"
                      : line.ListOnly && line.ListPartitions ? "'--list-only' and '--partitions'"
                      : line.Cat && line.Json                ? "'--cat' and '--json'"
                      : line.Cat && line.Body                ? "'--cat' and '--body'"
                      : line.Cat && line.Check               ? "'--cat' and '--check'"
                      : line.Cat && line.ListPartitions      ? "'--cat' and '--partitions'"
                      : line.Cat && line.Extract             ? "'--cat' and '--extract'"
                      : line.Cat && line.ListOnly            ? "'--cat' and '--list-only'"
                      : line.Extract && line.Body            ? "'--extract' and '--body'"
                      : line.Extract && line.Check           ? "'--extract' and '--check'"
                      : line.Extract && line.ListPartitions  ? "'--extract' and '--partitions'"
                      : line.Extract && line.ListOnly        ? "'--extract' and '--list-only'"
                      : line.Map && line.Body                ? "'--map' and '--body'"
                      : line.Map && line.Check               ? "'--map' and '--check'"
                      : line.Map && line.ListPartitions      ? "'--map' and '--partitions'"
                      : line.Map && line.ListOnly            ? "'--map' and '--list-only'"
                      : line.Map && line.Cat                 ? "'--cat' and '--map'"
                      : line.Map && line.Extract             ? "'--extract' and '--map'"
                                                             : nullptr;
  // The questions of where things are: one kind at a time, in place of
  // every other output.
  const int where = !line.Clusters.empty() + !line.Sectors.empty() + line.BadMap.has_value() +
                    line.Info.has_value();
  if (!clash && where > 1) clash = "'--info', '--cluster', '--sector' and '--badmap'";
  if (!clash && where &&
      (line.Body || line.Check || line.ListPartitions || line.ListOnly || line.Cat ||
       line.Extract || line.Map))
    clash = "'--info', '--cluster', '--sector' or '--badmap' and another output";
  if (clash) {
    line.Error = std::string("options ") + clash + " don't go together";
    return line;
  }
  if (line.Listing.Runs && !line.Json) {
    line.Error = "option '--runs' needs '--json'";
    return line;
  }
  if (!line.Only.empty() && !line.Extract) {
    line.Error = "option '--only' needs '--extract'";
    return line;
  }
  // Windows keeps its old rule: an argument 1 that begins with "/" selects
  // the menu, whatever follows.
  if (rules.SlashStartsSwitches && !args.empty() && !args[0].empty() && args[0][0] == '/') {
    line.Source.reset();
    line.HasMBR = false;
    line.Partition.reset();
  }
  return line;
}

}  // namespace fatscope
