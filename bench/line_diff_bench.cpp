// The line diff of write_file and edit_file beside GNU diff on the same pairs
// of files, its floor: for each shape of change and each size, the CPU time
// of make_patch (with reading the two files) as a ratio to `diff`'s CPU
// time, and how each grows as the files double. Then the row a model meets:
// edit_file changing every other line of a file, as a ratio to write_file
// writing that same text over the old file, and as a file of its own.
// Usage: line_diff_bench [FOLDER [MAX_MIB [edit]]] (default: a fresh folder
// under /tmp, 8 MiB; "edit": the edit_file rows alone).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exec/file_ops.hpp"
#include "support/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "[bench] %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// GNU diff's CPU time for the pair, its output thrown away.
double diff_seconds(const fs::path& a, const fs::path& b) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string sa = a.string(), sb = b.string();
  char* argv[] = {const_cast<char*>("diff"), const_cast<char*>("-u"), sa.data(), sb.data(), nullptr};
  const double before = children_cpu_seconds();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "diff", &actions, nullptr, argv, environ) != 0) fail("cannot run diff");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) fail("diff failed");
  return children_cpu_seconds() - before;
}

std::string read_text(const fs::path& path) {
  auto text = support::read_file(path, std::numeric_limits<std::size_t>::max());
  if (!text || !*text) fail("cannot read " + path.string());
  return std::move(**text);
}

double patch_seconds(const fs::path& a, const fs::path& b, std::size_t& hunks) {
  const double before = cpu_seconds();
  const std::string old_text = read_text(a);
  const std::string new_text = read_text(b);
  hunks = runtime::make_patch(old_text, new_text).size();
  return cpu_seconds() - before;
}

void write_text(const fs::path& path, const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size()) fail("cannot write " + path.string());
  std::fclose(out);
}

// Source-like lines: a statement, then "}" or a blank line, recurring.
std::string code(std::size_t bytes, const char* verb) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "  value_" + std::to_string(i) + " = " + verb + "(" + std::to_string(i) + ");\n";
    out += i % 2 ? "}\n" : "\n";
  }
  return out;
}

// Lines drawn from a handful, each recurring thousands of times.
std::string recurring(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) out += "line " + std::to_string(rng() % 16) + "\n";
  return out;
}

// The same text with every third line drawn again.
std::string redrawn(const std::string& text, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < text.size(); ++i) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out += i % 3 == 0 ? "line " + std::to_string(rng() % 16) + "\n" : text.substr(pos, end - pos);
    pos = end;
  }
  return out;
}

struct Shape {
  const char* name;
  std::function<std::pair<std::string, std::string>(std::size_t)> make;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("line_diff_bench." + std::to_string(::getpid()));
  const std::size_t max_mib = argc > 2 ? std::stoul(argv[2]) : 8;
  fs::create_directories(folder);

  const Shape shapes[] = {
      {"every other line changed", [](std::size_t n) { return std::make_pair(code(n, "f"), code(n, "g")); }},
      {"a third of recurring lines redrawn",
       [](std::size_t n) {
         std::string a = recurring(n, 1);
         std::string b = redrawn(a, 2);
         return std::make_pair(std::move(a), std::move(b));
       }},
      {"two unrelated texts of recurring lines",
       [](std::size_t n) { return std::make_pair(recurring(n, 3), recurring(n, 4)); }},
      {"every line rewritten", [](std::size_t n) { return std::make_pair(code(n, "f"), recurring(n, 5)); }},
  };
  const bool edit_only = argc > 3 && std::string(argv[3]) == "edit";
  if (!edit_only) std::printf("%-40s %6s %10s %10s %7s %8s\n", "shape", "MiB", "diff s", "patch s", "ratio", "hunks");
  for (const Shape& shape : shapes) {
    if (edit_only) break;
    double previous = 0;
    for (std::size_t mib = 1; mib <= max_mib; mib *= 2) {
      auto [a, b] = shape.make(mib << 20);
      const fs::path pa = folder / "old", pb = folder / "new";
      write_text(pa, a);
      write_text(pb, b);
      const double floor = diff_seconds(pa, pb);
      std::size_t hunks = 0;
      const double ours = patch_seconds(pa, pb, hunks);
      std::printf("%-40s %6zu %10.3f %10.3f %7.2f %8zu", shape.name, mib, floor, ours, ours / floor, hunks);
      if (previous > 0) std::printf("  growth x%.2f", ours / previous);
      std::printf("\n");
      std::fflush(stdout);
      previous = ours;
    }
  }

  // edit_file changing every other line against write_file writing the
  // same result, both answering as the tools do: over the old file (the
  // floor: it too reads the old text, diffs and answers with the patch) and
  // as a file of its own (no old text, no diff). The best of three runs of
  // each, as the machine's other work only adds.
  std::printf("\n%-34s %6s %9s %9s %9s %9s %9s\n", "edit_file every other line", "MiB", "edit s", "over s",
              "new s", "edit/over", "edit/new");
  for (std::size_t mib = 1; mib <= max_mib; mib *= 2) {
    const fs::path edited = folder / "edited.c", written = folder / "written.c";
    const std::string text = code(mib << 20, "f");
    double edit_s = 1e9, over_s = 1e9, new_s = 1e9;
    std::string result;
    for (int run = 0; run < 3; ++run) {
      write_text(edited, text);
      double before = cpu_seconds();
      auto edit = runtime::edit_file_answer(edited, " = f(", " = g(", true);
      edit_s = std::min(edit_s, cpu_seconds() - before);
      if (!edit) fail("edit_file: " + edit.error().message);
      edit = {};
      if (result.empty()) result = read_text(edited);
      write_text(written, text);
      before = cpu_seconds();
      auto over = runtime::write_file_answer(written, result);
      over_s = std::min(over_s, cpu_seconds() - before);
      if (!over) fail("write_file: " + over.error().message);
      over = {};
      std::error_code ec;
      fs::remove(written, ec);
      before = cpu_seconds();
      auto made = runtime::write_file_answer(written, result);
      new_s = std::min(new_s, cpu_seconds() - before);
      if (!made) fail("write_file: " + made.error().message);
    }
    std::printf("%-34s %6zu %9.3f %9.3f %9.3f %9.2f %9.2f\n", "", mib, edit_s, over_s, new_s, edit_s / over_s,
                edit_s / new_s);
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return 0;
}
