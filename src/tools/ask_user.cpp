#include "tools/ask_user.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/input_lines.hpp"
#include "support/interrupt.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"
#include "tools/dispatch_util.hpp"

namespace tools {
namespace {

constexpr std::string_view kAccent = "\x1b[38;5;45m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// One question at a time: two parallel calls would interleave their prompts
// and each take the other's answer.
std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The question and options come from the model; an escape sequence in them
// could move the cursor, recolour or retitle the user's terminal.
std::string prompt_text(const AskUserInput& input) {
  std::string out = fmt::format("\n  {}{}?{} {}{}{}\n", kAccent, kBold, kReset, kBold,
                                support::neutralize_controls(input.question), kReset);
  if (input.options) {
    std::size_t number = 1;
    for (const auto& option : *input.options) {
      out += fmt::format("    {}{}{}) {}\n", kAccent, number++, kReset, support::neutralize_controls(option));
    }
    out += fmt::format("  {}Enter choice (1-{}):{} ", kDim, input.options->size(), kReset);
  } else if (input.default_value) {
    out += fmt::format("  {}[{}]{} {}>{} ", kDim, support::neutralize_controls(*input.default_value), kReset, kAccent,
                       kReset);
  } else {
    out += fmt::format("  {}>{} ", kAccent, kReset);
  }
  return out;
}

// Failures to show the prompt are not the user's problem to answer; the read
// that follows still decides the outcome.
void write_ignoring_errors(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Standard input goes through the process's shared buffer, so a line the
// REPL read ahead is not lost; Ctrl-C in the REPL ends the wait.
tl::expected<std::string, std::error_code> read_line(int fd) {
  auto line = support::read_input_line(fd, [] { return support::interrupt_raised(); });
  if (!line) return tl::make_unexpected(std::error_code(line.error().code, std::system_category()));
  return line->value_or("");
}

// An unsigned decimal ("+" allowed, no sign otherwise, no overflow).
std::optional<std::uint64_t> parse_choice_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> choose_option(const std::vector<std::string>& options, const std::string& answer) {
  if (const auto number = parse_choice_number(answer)) {
    const std::uint64_t index = *number == 0 ? 0 : *number - 1;
    if (index < options.size()) return options[index];
    return std::nullopt;
  }
  const std::string lowered = support::ascii_lower(answer);
  for (const auto& option : options) {
    if (support::ascii_lower(option) == lowered) return option;
  }
  return std::nullopt;
}

}  // namespace

runtime::ToolOutcome run_ask_user(AskUserInput input, const TerminalStreams& terminal) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(console_mutex());
    // Text the engine printed through stdio must come before the question.
    if (terminal.output_fd == STDOUT_FILENO) std::fflush(stdout);
    write_ignoring_errors(terminal.output_fd, prompt_text(input));
    auto read = read_line(terminal.input_fd);
    if (!read) {
      return tl::make_unexpected(runtime::ToolError{fmt::format("Failed to read input: {}", io_to_string(read.error()))});
    }
    line = std::move(*read);
  }

  std::string answer(support::trim_unicode(support::utf8_lossy(line)));
  if (answer.empty() && input.default_value) answer = *input.default_value;

  std::optional<std::string> selected;
  if (input.options) selected = choose_option(*input.options, answer);

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["question"] = std::move(input.question);
  out["response"] = selected ? *selected : answer;
  out["selected_option"] = selected ? nlohmann::ordered_json(*selected) : nlohmann::ordered_json(nullptr);
  return to_pretty_json(out);
}

}  // namespace tools
