// The peak memory of read_file asked for 5 lines of a 1 GiB text file, as a
// ratio to its floor: `head -n 5` of the same file, which holds a buffer and
// nothing more. read_file reads the whole file (it counts every line and
// checks it is UTF-8), so its time is set beside `wc -l`, which reads it
// whole as well. For comparison, the file read whole and split before its
// lines are picked, as a reader that holds it does. Each case runs in a
// process of its own under rss_probe; "idle" is this program doing nothing,
// the part of every figure that is the program's own start.
// Usage: file_read_bench [FOLDER [MIB]] (default: a fresh folder under /tmp,
// 1024 MiB).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "exec/file_ops.hpp"
#include "exec/text_search.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "[bench] %s\n", what.c_str());
  std::exit(1);
}

// Lines of about a hundred bytes, numbered, to `mib` MiB.
void make_file(const fs::path& path, std::size_t mib) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) fail("cannot write " + path.string());
  std::string chunk;
  std::size_t written = 0;
  for (std::size_t line = 1; written < (mib << 20); ++line) {
    chunk += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog, again and again, "
             "and once more\n";
    if (chunk.size() >= (1u << 20)) {
      written += std::fwrite(chunk.data(), 1, chunk.size(), out);
      chunk.clear();
    }
  }
  std::fclose(out);
}

// The child cases, each run as this program with its mode.
int run_mode(const std::string& mode, const fs::path& file) {
  if (mode == "--idle") return 0;
  if (mode == "--read") {
    auto read = runtime::read_file(file, std::nullopt, 5);
    if (!read || read->file.num_lines != 5) return 1;
    std::printf("%zu lines\n", read->file.total_lines);
    return 0;
  }
  if (mode == "--whole") {
    auto text = support::read_file(file, std::numeric_limits<std::size_t>::max());
    if (!text || !*text || !support::is_valid_utf8(**text)) return 1;
    const auto lines = runtime::split_text_lines(**text);
    std::string content;
    for (std::size_t i = 0; i < 5 && i < lines.size(); ++i) content.append(lines[i]).append("\n");
    std::printf("%zu lines\n", lines.size());
    return content.empty() ? 1 : 0;
  }
  return 2;
}

struct Figures {
  double peak_mib = 0;
  double best_ms = 0;
};

// The peak resident memory of one run, then the best time of a few.
Figures measure(std::vector<std::string> argv, int runs) {
  Figures figures;
  support::Command probe;
  probe.argv = argv;
  probe.argv.insert(probe.argv.begin(), RSS_PROBE_EXE);
  auto probed = support::run_process(probe, {.deadline = std::chrono::minutes(5)});
  if (!probed || probed->exit_code != 0) fail("rss_probe failed for " + argv[0]);
  std::string_view out = probed->out;
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  figures.peak_mib = std::strtod(std::string(out.substr(out.rfind('\n') + 1)).c_str(), nullptr) / 1024.0;
  support::Command command;
  command.argv = std::move(argv);
  figures.best_ms = std::numeric_limits<double>::max();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto result = support::run_process(command, {.deadline = std::chrono::minutes(5)});
    if (!result || result->exit_code != 0) fail(command.argv[0] + " failed");
    figures.best_ms = std::min(figures.best_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]).starts_with("--")) return run_mode(argv[1], argv[2]);
  std::optional<support::TempDir> temp;
  fs::path folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    auto made = support::TempDir::create("file-read-bench");
    if (!made) fail(made.error().message);
    temp.emplace(std::move(*made));
    folder = temp->path();
  }
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 1024;
  const fs::path file = folder / "big.log";
  make_file(file, mib);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  constexpr int kRuns = 3;

  const Figures head = measure({"/usr/bin/head", "-n", "5", file.string()}, kRuns);
  const Figures count = measure({"/usr/bin/wc", "-l", file.string()}, kRuns);
  const Figures idle = measure({self, "--idle", file.string()}, kRuns);
  const Figures read = measure({self, "--read", file.string()}, kRuns);
  const Figures whole = measure({self, "--whole", file.string()}, 1);

  std::printf("%zu MiB of 100-byte lines; peak resident MiB, best of %d ms\n", mib, kRuns);
  std::printf("%-34s %10s %10s %12s\n", "", "peak MiB", "ms", "peak / head");
  const auto row = [&](const char* name, const Figures& f) {
    std::printf("%-34s %10.1f %10.1f %12.2f\n", name, f.peak_mib, f.best_ms, f.peak_mib / head.peak_mib);
  };
  row("head -n 5 (memory floor)", head);
  row("wc -l (time floor)", count);
  row("this program, idle", idle);
  row("read_file, limit 5", read);
  row("read whole, then 5 lines", whole);
  std::printf("read_file, limit 5: %.2fx head's memory (%.1f MiB above this program idle); %.2fx wc -l's time\n",
              read.peak_mib / head.peak_mib, read.peak_mib - idle.peak_mib, read.best_ms / count.best_ms);
  return 0;
}
