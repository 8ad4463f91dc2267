// Replays a fuzz target's seed corpus through its libFuzzer entry point, for
// the ordinary build where there is no libFuzzer: every change then compiles
// each target and runs it on its seeds under ctest. A crash or a failed
// property aborts the process, which fails the test; an input that takes
// longer than the time limit fails it too, since a reader that slow on a
// small seed is quadratic or worse on a larger one.
//
//   <target>_replay [--max-seconds N] <corpus folder or file>...
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Only some targets define it; weak so the others link without one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory order varies between file systems; a sorted order makes a
    // failure name the same file on every machine.
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 0;
  std::vector<std::filesystem::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max-seconds" && i + 1 < argc) {
      max_seconds = std::atof(argv[++i]);
    } else {
      roots.emplace_back(arg);
    }
  }
  if (roots.empty()) {
    std::fprintf(stderr, "[replay] usage: %s [--max-seconds N] <corpus>...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  std::size_t count = 0;
  for (const auto& root : roots) {
    if (!std::filesystem::exists(root)) {
      std::fprintf(stderr, "[replay] no corpus at %s\n", root.string().c_str());
      return 2;
    }
    for (const auto& file : inputs_of(root)) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "[replay] cannot read %s\n", file.string().c_str());
        return 2;
      }
      // Named before the run so a crash shows which seed did it.
      std::fprintf(stderr, "[replay] %s\n", file.string().c_str());
      const auto start = std::chrono::steady_clock::now();
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (max_seconds > 0 && took.count() > max_seconds) {
        std::fprintf(stderr, "[replay] %s took %.2fs, over the %.2fs limit\n", file.string().c_str(), took.count(),
                     max_seconds);
        return 1;
      }
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "[replay] the corpus is empty\n");
    return 1;
  }
  std::fprintf(stderr, "[replay] %zu inputs replayed\n", count);
  return 0;
}
