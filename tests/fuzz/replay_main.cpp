// Runs the fuzz target over files and directories of inputs, without
// libFuzzer: the corpus becomes an ordinary test in every build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads the whole file and names it on stderr before running it, so the last line printed before a
// crash names the input that caused it. It returns false only when the file cannot be opened,
// since the target's own result is ignored.
bool RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

// The exit status is 0 only when every input could be opened and at least one was replayed, so an
// empty directory or an empty command line counts as a failure.
int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  size_t files = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> paths;
      // Only regular files count, so subdirectories are not descended into.
      for (const auto& e : std::filesystem::directory_iterator(arg))
        if (e.is_regular_file()) paths.push_back(e.path());
      // Directory order is unspecified, so the paths are sorted to replay them in the same order
      // every time.
      std::sort(paths.begin(), paths.end());
      // RunFile is called before "&& ok", so the remaining files still run after one fails to
      // open.
      for (const auto& p : paths) ok = RunFile(p) && ok, ++files;
    } else {
      ok = RunFile(arg) && ok;
      ++files;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", files);
  return ok && files > 0 ? 0 : 1;
}
