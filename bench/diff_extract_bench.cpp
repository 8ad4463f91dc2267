// The diff a worker reads out of a file tool's answer to show the change:
// the answer of an `edit_file replace_all` over a 16 MiB code file (every
// line changed, some 70 MB of patch), read by `extract_diff`. Printed: its
// time beside a parse of the same text that builds nothing (nlohmann's SAX
// parser with a handler that accepts every event), and its peak memory
// above the answer beside the text of the diff's lines (what a diff held as
// a list of its lines would hold; the diff keeps where they stand in the
// answer instead), each in a child process of its own so that one run's
// peak is not the next's.
//
//   diff_extract_bench [MiB]   the code file's size (default 16)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "orchestrator/worker_executor.hpp"
#include "proc_status.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string answer_of(std::size_t bytes) {
  const std::string line = "    int value = compute(x, y); // \\\"quoted\\\"";
  const std::size_t lines = bytes / 44;
  std::string out = R"({"filePath":"/w/f.txt","oldString":"compute","newString":"calc","structuredPatch":[)";
  out += R"({"oldStart":1,"oldLines":)" + std::to_string(lines) + R"(,"newStart":1,"newLines":)" +
         std::to_string(lines) + R"(,"lines":[)";
  for (std::size_t i = 0; i < lines; ++i) {
    out += i > 0 ? ",\"-" : "\"-";
    out += line;
    out += "\",\"+";
    out += line;
    out += '"';
  }
  out += R"(]}],"userModified":false,"replaceAll":true})";
  return out;
}

struct Figure {
  double seconds = 0;
  double peak_mib = 0;   // above the answer held
  double floor_mib = 0;  // the diff's own lines
};

// The text of the diff's lines: what a diff held as a list of its lines
// would hold at the least. Read out line by line, as an event is written.
double lines_of(const events::DiffInfo& diff) {
  std::size_t bytes = 0;
  for (const auto& hunk : diff.hunks) {
    events::for_each_diff_line(diff, hunk, [&](events::DiffLine line) {
      bytes += line.text.size();
      return true;
    });
  }
  return static_cast<double>(bytes) / (1 << 20);
}

struct NoOp : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Runs one reading in a child: its time and its peak above the answer.
Figure in_child(const support::SharedText& answer, bool extract) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = bench::status_field(::getpid(), "VmRSS");
    Figure f;
    const auto start = Clock::now();
    if (extract) {
      const auto diff = orchestrator::worker::extract_diff(answer);
      f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!diff) std::exit(2);
      f.peak_mib = static_cast<double>(bench::status_field(::getpid(), "VmHWM") - before) / 1024.0;
      f.floor_mib = lines_of(*diff);
    } else {
      NoOp handler;
      if (!nlohmann::json::sax_parse(answer.view(), &handler)) std::exit(2);
      f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      f.peak_mib = static_cast<double>(bench::status_field(::getpid(), "VmHWM") - before) / 1024.0;
    }
    if (::write(pipe_fds[1], &f, sizeof f) != sizeof f) std::exit(1);
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  Figure f;
  if (::read(pipe_fds[0], &f, sizeof f) != sizeof f) std::exit(1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const support::SharedText answer(answer_of(mib << 20));
  Figure best_extract, best_floor;
  for (int round = 0; round < 3; ++round) {
    const Figure e = in_child(answer, true);
    const Figure p = in_child(answer, false);
    if (round == 0 || e.seconds < best_extract.seconds) best_extract = e;
    if (round == 0 || p.seconds < best_floor.seconds) best_floor = p;
  }
  std::printf("diff_extract_bench: an answer of %.1f MiB (a %zu MiB code file, every line changed)\n",
              static_cast<double>(answer.size()) / (1 << 20), mib);
  std::printf("  time: %.3f s against %.3f s for a parse that builds nothing: %.2fx (best of 3)\n",
              best_extract.seconds, best_floor.seconds, best_extract.seconds / best_floor.seconds);
  std::printf("  peak: %.1f MiB above the answer against %.1f MiB of diff lines a list would hold: %.2fx\n",
              best_extract.peak_mib,
              best_extract.floor_mib, best_extract.peak_mib / best_extract.floor_mib);
  return 0;
}
