// The peak memory of a whole `tarvik prompt` turn whose model calls a file
// tool once over a large file, above the same program's idle turn (the
// model answers at once), for files of every shape up to the 16 MiB bound:
// zero bytes, one long line, many short lines, ordinary code. Each figure is
// a ratio to its floor, the answer the tool sends the model (its JSON as
// sent): holding that once is the least any front end that sends it holds.
// The goal beside it is 8 times the 16 MiB file bound (128 MiB), whatever
// the file holds. `write_file` runs twice: with 40 KB of new text, and with
// the whole file's text changed at its head (the model's own input then as
// large as the file, streamed in deltas of 64 KiB as a model streams it).
// Text and JSON output, since the JSON line carries the answer once more,
// and headless, whose end event of an edit carries every line of its diff.
// Usage: file_answer_memory_bench [FOLDER] (default: a fresh folder under /tmp).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "[bench] %s\n", what.c_str());
  std::exit(1);
}

struct Shape {
  const char* name;
  std::string text;
  json edit;  // the edit_file input beside the path
};

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

// Headless takes its prompt on standard input, and is told to quit once
// the turn's agent has completed.
constexpr std::string_view kSubmit = "{\"type\":\"submit_prompt\",\"text\":\"do it\"}\n";
constexpr std::string_view kCompleted = "{\"type\":\"agent_completed\"";
constexpr std::string_view kQuit = "{\"type\":\"quit\"}\n";

// The last line of what `argv` prints on standard output (rss_probe's peak,
// in KiB), the rest read and dropped; with `headless`, the prompt is sent
// on standard input and a quit once the turn has completed.
long run_probe(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
               bool headless) {
  int out[2];
  int in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    ::close(out[0]);
    ::close(out[1]);
    ::close(in[0]);
    ::close(in[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (const auto& pair : env) ::putenv(const_cast<char*>(pair.c_str()));
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  int input = in[1];
  if (headless && ::write(input, kSubmit.data(), kSubmit.size()) != static_cast<ssize_t>(kSubmit.size())) {
    fail("submit");
  }
  if (!headless) {
    ::close(input);
    input = -1;
  }
  // Lines can be tens of megabytes (an edit's end event): only the head of
  // the current line and the tail of the output are kept.
  std::string tail;
  std::string line_head;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t k = 0; k < got && input >= 0; ++k) {
      if (buffer[k] == '\n') {
        line_head.clear();
      } else if (line_head.size() < kCompleted.size()) {
        line_head += buffer[k];
        if (line_head == kCompleted) {
          if (::write(input, kQuit.data(), kQuit.size()) != static_cast<ssize_t>(kQuit.size())) fail("quit");
          ::close(input);
          input = -1;
        }
      }
    }
    tail.append(buffer, static_cast<std::size_t>(got));
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  }
  if (input >= 0) ::close(input);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  const auto last = tail.rfind('\n');
  return std::atol(tail.c_str() + (last == std::string::npos ? 0 : last + 1));
}

struct Run {
  long peak_kib = 0;
  std::size_t answer_bytes = 0;
};

// `tool` is "write_file", "edit_file" or "write_file whole" (the file's
// text, its first four bytes changed, as the new text).
enum class Output { Text, Json, Headless };

const char* output_name(Output output) {
  return output == Output::Text ? "text" : output == Output::Json ? "json" : "headless";
}

Run run_turn(const fs::path& folder, const Shape* shape, std::string tool, Output output) {
  const fs::path work = folder / "work";
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path file = work / "f.txt";
  std::vector<json> replies;
  if (shape != nullptr) {
    std::ofstream(file, std::ios::binary) << shape->text;
    json input = shape->edit;
    if (tool == "write_file") input = json{{"content", repeated("new\n", 10000)}};
    if (tool == "write_file whole") {
      tool = "write_file";
      input = json{{"content", "ZZZZ" + shape->text.substr(4)}};
    }
    input["path"] = file.string();
    const std::string text = input.dump();
    json deltas = json::array();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.size(), at + 64 * 1024);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      deltas.push_back(text.substr(at, end - at));
      at = end;
    }
    replies.push_back({{"kind", "turn"},
                       {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", tool},
                                                 {"input", std::move(deltas)}}})}});
  }
  replies.push_back({{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", json::array({"done"})}}})}});
  auto script = gateway::parse_script(json{{"replies", replies}}.dump());
  if (!script) fail("script: " + script.error().message);
  gateway::Gateway model;
  auto port = model.start(std::move(*script), 0, "/api");
  if (!port) fail("gateway: " + port.error().message);

  std::vector<std::string> argv{RSS_PROBE_EXE, TARVIK_EXE, "--dangerously-skip-permissions", "prompt", "do it"};
  if (output == Output::Json) {
    argv.push_back("--output-format");
    argv.push_back("json");
  }
  if (output == Output::Headless) argv = {RSS_PROBE_EXE, TARVIK_EXE, "--dangerously-skip-permissions", "--headless"};
  const std::vector<std::string> env{"TARVIK_BASE_URL=" + model.base_url(), "TARVIK_API_KEY=bench",
                                     "HOME=" + work.string(), "TARVIK_CONFIG_HOME=" + (work / ".config").string()};
  Run run;
  run.peak_kib = run_probe(argv, env, work, output == Output::Headless);
  // The answer as the model was sent it: the request after the call carries
  // it (a front end may ask the model other things besides).
  if (shape == nullptr) return run;
  for (const auto& request : model.requests()) {
    const auto body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("messages")) continue;
    std::size_t bytes = 0;
    for (const auto& message : body["messages"]) {
      if (!message.contains("content") || !message["content"].is_array()) continue;
      for (const auto& block : message["content"]) {
        if (!block.is_object() || block.value("type", "") != "tool_result" || !block["content"].is_array()) continue;
        for (const auto& part : block["content"]) {
          if (part.is_object() && part.contains("text")) bytes += part["text"].dump().size();
        }
      }
    }
    run.answer_bytes = std::max(run.answer_bytes, bytes);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("answer-memory-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::vector<Shape> shapes{
      {"zero bytes, 5 MiB", std::string(5 * kMiB, '\0'), {{"old_string", std::string(4, '\0')}, {"new_string", "ZZZZ"}}},
      {"one long line, 16 MiB", std::string(16 * kMiB - 1, 'a'), {{"old_string", "aaaa"}, {"new_string", "ZZZZ"}}},
      {"short lines, 12 MiB", repeated("x\n", 12 * kMiB), {{"old_string", "x\nx\nx\n"}, {"new_string", "y\n"}}},
      {"code, 16 MiB", repeated("    int value = compute(x, y); // \"quoted\"\n", 16 * kMiB),
       {{"old_string", "compute"}, {"new_string", "calc"}, {"replace_all", true}}},
  };
  std::printf("%-24s %-16s %-8s %10s %10s %8s %8s\n", "file", "tool", "out", "peak MiB", "answer MB", "/answer",
              "/goal");
  for (const Output output : {Output::Text, Output::Json, Output::Headless}) {
    const long idle = run_turn(folder, nullptr, "", output).peak_kib;
    for (const auto& shape : shapes) {
      for (const char* tool : {"write_file", "write_file whole", "edit_file"}) {
        const Run run = run_turn(folder, &shape, tool, output);
        const double above = static_cast<double>(run.peak_kib - idle) / 1024.0;
        const double answer = static_cast<double>(run.answer_bytes) / 1e6;
        // A refusal (the answer would pass its bound) answers a line: no
        // floor to set the peak beside.
        const bool refused = run.answer_bytes < (std::size_t{1} << 20);
        if (refused) {
          std::printf("%-24s %-16s %-8s %10.1f %10s %8s %8.2f  (refused: the answer would pass its bound)\n",
                      shape.name, tool, output_name(output), above, "-", "-", above / 128.0);
          continue;
        }
        std::printf("%-24s %-16s %-8s %10.1f %10.1f %8.2f %8.2f\n", shape.name, tool, output_name(output), above,
                    answer, above * 1.048576 / answer, above / 128.0);
      }
    }
  }
  fs::remove_all(folder);
  return 0;
}
