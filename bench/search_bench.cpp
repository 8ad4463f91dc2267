// Builds a source tree of 50,000 files in a private temp directory and times
// the grep and glob tools against ripgrep and find on the same tree, in the
// same run: best of five after one warm-up pass (so the page cache is hot for
// every contender). Prints one row per search with the ratio ours / theirs;
// each grep also gets a "(tool)" row: the same search through the grep tool
// as the model calls it, workspace jail and JSON answer included, run from
// the tree as the working directory.
//
// A second part times one large file (1 GiB of lines by default, and a
// 6 GiB file of one line that is a hole) against GNU grep on the same file,
// with the memory our search took above what the process held before it.
//
//   search_bench [files]            (default 50000; needs `rg`, `find` and
//                                   `grep` on PATH)
//   search_bench --big-mb N         the large file's size (0: no large file)
//   search_bench --tree DIR [--ours-only] [--only TEXT]
//                                   searches an existing tree instead, e.g. to
//                                   profile our side alone, running only the
//                                   rows whose name contains TEXT

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exec/file_ops.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tools/dispatch.hpp"

namespace {

namespace fs = std::filesystem;

const char* const kWords[] = {"alpha", "beta",   "gamma",  "delta",  "config", "buffer", "parser", "token",
                              "stream", "reader", "writer", "cache",  "index",  "session", "event", "value",
                              "request", "result", "handle", "record", "entry",  "node",   "graph", "queue"};
const char* const kExtensions[] = {".rs", ".py", ".js", ".ts", ".c", ".h", ".md", ".txt", ".go", ".java"};

struct Generator {
  std::mt19937 rng{20240531};

  const char* word() { return kWords[rng() % std::size(kWords)]; }

  std::string line() {
    char buf[160];
    switch (rng() % 10) {
      case 0: std::snprintf(buf, sizeof buf, "fn %s_handler(ctx: &Context) -> Result<(), Error> {", word()); break;
      case 1: std::snprintf(buf, sizeof buf, "    let %s = %s.iter().map(|x| x * 2).collect::<Vec<_>>();", word(), word()); break;
      case 2: std::snprintf(buf, sizeof buf, "    // TODO: handle the %s case when %s is empty", word(), word()); break;
      case 3: std::snprintf(buf, sizeof buf, "def %s_%s(self, %s=None):", word(), word(), word()); break;
      case 4: std::snprintf(buf, sizeof buf, "    return self.%s.get(\"%s\", %u)", word(), word(), unsigned(rng() % 1000)); break;
      case 5: std::snprintf(buf, sizeof buf, "const %s = require('./%s/%s');", word(), word(), word()); break;
      case 6: std::snprintf(buf, sizeof buf, "    if (%s->%s == NULL) { return -%u; }", word(), word(), unsigned(rng() % 50)); break;
      case 7: std::snprintf(buf, sizeof buf, "}"); break;
      case 8: std::snprintf(buf, sizeof buf, "import { %s, %s } from \"@app/%s\";", word(), word(), word()); break;
      default: std::snprintf(buf, sizeof buf, "    %s.%s(%s, %s);", word(), word(), word(), word()); break;
    }
    return buf;
  }

  std::string file() {
    std::string out;
    const unsigned lines = 8 + rng() % 72;
    const bool needle = rng() % 40 == 0;
    const unsigned needle_at = needle ? rng() % lines : lines;
    for (unsigned i = 0; i < lines; ++i) {
      out += line();
      if (i == needle_at) out += "  // needle_token marks this line";
      out += '\n';
    }
    return out;
  }
};

std::size_t build_tree(const fs::path& root, std::size_t files) {
  Generator gen;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const std::size_t top = i / 1250, sub = (i / 50) % 25, nested = (i / 25) % 2;
    fs::path dir = root / ("pkg" + std::to_string(top)) / ("mod" + std::to_string(sub));
    if (nested) dir /= "inner";
    if (i % 25 == 0) fs::create_directories(dir);
    const std::string content = gen.file();
    bytes += content.size();
    std::ofstream(dir / ("file" + std::to_string(i) + kExtensions[gen.rng() % std::size(kExtensions)]))
        << content;
  }
  return bytes;
}

// Best of five, in milliseconds, after one untimed warm-up run.
double best_ms(const std::function<void()>& run) {
  run();
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string run_tool(const std::vector<std::string>& argv) {
  auto r = support::run_process(support::Command{argv, std::nullopt, {}}, {});
  if (!r) {
    std::fprintf(stderr, "[bench] %s: %s\n", argv[0].c_str(), r.error().message.c_str());
    std::exit(1);
  }
  return std::move(r->out);
}

void row(const char* what, double ours, const char* other_name, double other, const std::string& check) {
  std::printf("%-34s %9.1f  %-5s %9.1f  %6.2f   %s\n", what, ours, other_name, other, ours / other, check.c_str());
}

// The process's peak resident memory in KiB, and a reset of it, so that a
// search's own peak can be read apart from what the process held before.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One large file searched by the grep tool's search and by GNU grep (in the
// C locale, its fastest), each the best of five; the needle only on the last
// line, so neither can stop early.
void big_file_rows(const fs::path& dir, std::size_t megabytes) {
  const fs::path lines = dir / "big-lines.txt";
  {
    std::ofstream out(lines, std::ios::binary);
    Generator gen;
    std::string block;
    while (block.size() < (std::size_t{1} << 20)) block += gen.line() + "\n";
    for (std::size_t i = 0; i < megabytes; ++i) out << block;
    out << "the needle_token is here\n";
  }
  const fs::path hole = dir / "big-hole.bin";
  {
    const int fd = ::open(hole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::pwrite(fd, "needle_token\n", 13, off_t{6} << 30) != 13) {
      std::fprintf(stderr, "[bench] could not make %s\n", hole.c_str());
      std::exit(1);
    }
    ::close(fd);
  }
  const struct {
    const char* name;
    fs::path file;
    const char* pattern;
    const char* mode;
    const char* grep_flag;
  } rows[] = {
      {"big file, files, literal", lines, "needle_token", "files_with_matches", "-l"},
      {"big file, count, literal", lines, "needle_token", "count", "-c"},
      {"big file, content, regex", lines, "needle_\\w+ is", "content", "-n"},
      {"big file, count, regex 10% of lines", lines, "fn\\s+[a-z]+_handler\\(ctx", "count", "-c"},
      {"6 GiB hole, files, literal", hole, "needle_token", "files_with_matches", "-l"},
  };
  for (const auto& r : rows) {
    runtime::GrepSearchInput input;
    input.pattern = r.pattern;
    input.path = r.file.string();
    input.output_mode = r.mode;
    input.head_limit = 0;
    std::size_t ours_count = 0, grep_count = 0;
    const long before = resident_kib();
    long peak = 0;
    const double ours = best_ms([&] {
      reset_peak();
      auto found = runtime::grep_search(input);
      peak = std::max(peak, peak_kib());
      if (!found) {
        std::fprintf(stderr, "[bench] grep: %s\n", found.error().message.c_str());
        std::exit(1);
      }
      ours_count = std::string(r.mode) == "content" ? *found->num_lines
                   : std::string(r.mode) == "count" ? *found->num_matches
                                                     : found->filenames.size();
    });
    const double grep = best_ms([&] {
      const std::string out = run_tool({"env", "LC_ALL=C", "grep", "-E", r.grep_flag, r.pattern, r.file.string()});
      grep_count = std::string(r.grep_flag) == "-c" ? std::strtoul(out.c_str(), nullptr, 10) : count_lines(out);
    });
    row(r.name, ours, "grep", grep,
        std::to_string(ours_count) + " / " + std::to_string(grep_count) + ", our peak +" +
            std::to_string(std::max(0L, peak - before)) + " KiB");
    if (r.file == hole) {
      // GNU grep takes a file with a hole for binary and skips the hole;
      // reading the file is the floor of a search that reads it all.
      const double read = best_ms([&] { run_tool({"dd", "if=" + r.file.string(), "of=/dev/null", "bs=1M"}); });
      row(r.name, ours, "dd", read, "reading it alone");
    }
  }
  fs::remove(lines);
  fs::remove(hole);
}

}  // namespace

int main(int argc, char** argv) {
  support::ignore_sigpipe();
  std::size_t files = 50000;
  std::string root;
  bool ours_only = false;
  std::string only;
  std::size_t big_mb = 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tree" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--big-mb" && i + 1 < argc) {
      big_mb = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--ours-only") {
      ours_only = true;
    } else {
      files = std::strtoul(arg.c_str(), nullptr, 10);
    }
  }
  std::optional<support::TempDir> dir;
  if (root.empty()) {
    auto made = support::TempDir::create("tarvik-search-bench");
    if (!made) {
      std::fprintf(stderr, "[bench] %s\n", made.error().message.c_str());
      return 1;
    }
    dir.emplace(std::move(*made));
    root = dir->path().string();
    const auto built = std::chrono::steady_clock::now();
    const std::size_t bytes = build_tree(dir->path(), files);
    std::printf("tree: %zu files, %.1f MB, built in %.1f s under %s\n", files, double(bytes) / (1 << 20),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count(), root.c_str());
  }
  const auto theirs = [&](const std::function<void()>& run) { return ours_only ? 1.0 : best_ms(run); };
  // The tool holds its searches to the workspace, which is where it starts.
  fs::current_path(root);
  std::printf("%-34s %9s  %-5s %9s  %6s   %s\n", "search", "ours ms", "tool", "ms", "ratio", "results (ours / theirs)");

  const struct {
    const char* name;
    const char* pattern;
    const char* mode;
    bool ignore_case;
  } greps[] = {
      {"grep content, literal", "needle_token", "content", false},
      {"grep files, literal", "needle_token", "files_with_matches", false},
      {"grep content, literal -i", "NEEDLE_TOKEN", "content", true},
      {"grep content, regex", "fn\\s+(alpha|beta)_handler\\(ctx", "content", false},
      {"grep content, regex no literal", "\\d{3}\\)$", "content", false},
      {"grep content, regex 10% of lines", "fn\\s+[a-z]+_handler\\(ctx", "content", false},
  };
  for (const auto& g : greps) {
    if (std::string(g.name).find(only) == std::string::npos) continue;
    const bool content = std::string(g.mode) == "content";
    runtime::GrepSearchInput input;
    input.pattern = g.pattern;
    input.path = root;
    input.output_mode = g.mode;
    input.case_insensitive = g.ignore_case;
    input.head_limit = 0;  // report everything, as rg does
    std::size_t ours_count = 0, rg_count = 0;
    const double ours = best_ms([&] {
      auto r = runtime::grep_search(input);
      if (!r) {
        std::fprintf(stderr, "[bench] grep: %s\n", r.error().message.c_str());
        std::exit(1);
      }
      ours_count = content ? *r->num_lines : r->filenames.size();
    });
    std::vector<std::string> rg_argv{"rg", "-uu", "--color", "never"};
    if (content) {
      rg_argv.insert(rg_argv.end(), {"-n", "-H", "--no-heading"});
    } else {
      rg_argv.push_back("-l");
    }
    if (g.ignore_case) rg_argv.push_back("-i");
    rg_argv.push_back(g.pattern);
    rg_argv.push_back(root);
    const double rg = theirs([&] { rg_count = count_lines(run_tool(rg_argv)); });
    row(g.name, ours, "rg", rg,
        std::to_string(ours_count) + " / " + std::to_string(rg_count) + (content ? " lines" : " files"));

    const nlohmann::json tool_input = {{"pattern", g.pattern},
                                       {"output_mode", g.mode},
                                       {"-i", g.ignore_case},
                                       {"head_limit", 0}};
    std::string last_answer;
    const double via_tool = best_ms([&] {
      auto r = tools::execute_tool_with_execute_code_overrides("grep_search", tool_input, nullptr);
      if (!r) {
        std::fprintf(stderr, "[bench] grep tool: %s\n", r.error().message.c_str());
        std::exit(1);
      }
      last_answer = std::move(*r);
    });
    // Read after the clock stops: the model's side of the answer is not ours.
    const auto answer = nlohmann::json::parse(last_answer);
    const std::size_t tool_count =
        content ? answer["numLines"].get<std::size_t>() : answer["numFiles"].get<std::size_t>();
    row((std::string(g.name) + " (tool)").c_str(), via_tool, "rg", rg,
        std::to_string(tool_count) + " / " + std::to_string(rg_count) + (content ? " lines" : " files"));
  }

  for (const char* ext : {"rs", "md"}) {
    const std::string pattern = std::string("**/*.") + ext;
    if (("glob " + pattern).find(only) == std::string::npos) continue;
    std::size_t ours_files = 0, find_files = 0, rg_files = 0;
    bool truncated = false;
    const double ours = best_ms([&] {
      auto r = runtime::glob_search(pattern, root);
      if (!r) {
        std::fprintf(stderr, "[bench] glob: %s\n", r.error().message.c_str());
        std::exit(1);
      }
      ours_files = r->filenames.size();
      truncated = r->truncated;
    });
    const double find = theirs([&] {
      find_files = count_lines(run_tool({"find", root, "-type", "f", "-name", std::string("*.") + ext}));
    });
    const double rg = theirs([&] {
      rg_files = count_lines(run_tool({"rg", "--files", "-uu", "-g", std::string("*.") + ext, root}));
    });
    const std::string check = std::to_string(ours_files) + (truncated ? "+ (first 100)" : "") + " / " +
                              std::to_string(find_files) + " files";
    row(("glob " + pattern).c_str(), ours, "find", find, check);
    row(("glob " + pattern).c_str(), ours, "rg", rg, check.substr(0, check.find(" / ")) + " / " +
                                                         std::to_string(rg_files) + " files");
  }

  if (big_mb > 0 && std::string("big file").find(only) != std::string::npos) {
    auto big = support::TempDir::create("tarvik-search-bench-big");
    if (!big) {
      std::fprintf(stderr, "[bench] %s\n", big.error().message.c_str());
      return 1;
    }
    big_file_rows(big->path(), big_mb);
  }
  return 0;
}
