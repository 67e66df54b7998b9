// A main for the fuzz targets without libFuzzer: feeds each file named on the command line (each
// regular file inside a named directory, in name order) to LLVMFuzzerTestOneInput once. A target
// signals a fault by aborting, so a replay that returns has passed every input. Builds with any
// C++20 compiler, which lets the seed corpora run as ordinary tests.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  // Exactly the input's size, so that a target reading past the end is caught in sanitizer builds;
  // never a null pointer, even for an empty input, as under libFuzzer.
  const std::size_t length = ec ? 0 : static_cast<std::size_t>(size);
  const auto input = std::make_unique<std::uint8_t[]>(length);
  if (ec || !in || !in.read(reinterpret_cast<char*>(input.get()), static_cast<std::streamsize>(length))) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(input.get(), length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
        return 1;
      }
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...  (no input given or found)\n", argv[0]);
    return 1;
  }
  for (const auto& path : inputs) {
    if (!replay(path)) return 1;
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
