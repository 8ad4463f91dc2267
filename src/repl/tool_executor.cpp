#include "repl/tool_executor.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/terminal_renderer.hpp"
#include "repl/raw_mode.hpp"
#include "repl/tool_display.hpp"
#include "support/input_lines.hpp"
#include "support/interrupt.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik {

tl::expected<std::string, support::IoError> read_answer_line(int fd) {
  // Ctrl-C while the question waits ends the wait; the caller answers no.
  auto line = support::read_input_line(fd, [] { return support::interrupt_raised(); });
  if (!line) return tl::make_unexpected(support::IoError{std::strerror(line.error().code), line.error().code});
  std::string text = line->value_or("");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

CliToolExecutor::CliToolExecutor(tools::GlobalToolRegistry registry,
                                 std::optional<std::set<std::string>> allowed_tools, bool emit_output,
                                 std::FILE* out)
    : host::GatedToolExecutor(host::ToolGate{std::move(allowed_tools), std::string(host::kAllowedToolsFlagReason)}),
      registry_(std::move(registry)), emit_output_(emit_output), out_(out) {}

std::optional<std::string> CliToolExecutor::refuse_first(const host::ToolCallView& call) {
  // After Ctrl-C the rest of the reply's calls are answered, not run.
  if (support::interrupt_raised()) return fmt::format("tool `{}` not run: the request was cancelled", call.name);
  return std::nullopt;
}

runtime::ToolOutcome CliToolExecutor::run_admitted(const host::ToolCallView& call, nlohmann::json input) {
  // AskUser asks on the terminal: the person needs to see what they type.
  std::optional<input::HeldKeysPause> asking;
  if (call.name == "AskUser") asking.emplace();
  return registry_.execute(call.name, std::move(input));
}

runtime::ToolAnswer CliToolExecutor::on_call_finished(const host::ToolCallView& call, runtime::ToolOutcome outcome,
                                                       host::CallFate fate) {
  if (fate != host::CallFate::Ran || !emit_output_) return outcome;
  const std::string block =
      format_tool_result(call.name, outcome ? *outcome : outcome.error().message, !outcome.has_value());
  // The block is written as it is, not through the Markdown renderer: it
  // carries our own colours, and the tool's output is not Markdown.
  auto written = render::write_and_flush(out_, block + "\n");
  if (!written) return tl::make_unexpected(runtime::ToolError{written.error().message});
  return outcome;
}

CliPermissionPrompter::CliPermissionPrompter(runtime::PermissionMode current_mode, int in, std::FILE* out)
    : current_mode_(current_mode), in_(in), out_(out) {}

runtime::PermissionPromptDecision CliPermissionPrompter::decide(const runtime::PermissionRequest& request) {
  if (support::interrupt_raised()) {
    return runtime::PermissionDeny{fmt::format("tool '{}' not run: the request was cancelled", request.tool_name)};
  }
  // Typed-ahead keys must not answer this question, and the answer must be
  // seen while it is typed.
  input::HeldKeysPause asking;
  // The name and input come from the model: shown neutralised, so that an
  // escape sequence in them cannot redraw the question being asked.
  fmt::print(out_,
             "\nPermission approval required\n"
             "  Tool             {}\n"
             "  Current mode     {}\n"
             "  Required mode    {}\n"
             "  Input            {}\n"
             "Approve this tool call? [y/N]: ",
             support::neutralize_controls(request.tool_name), runtime::permission_mode_label(current_mode_),
             runtime::permission_mode_label(request.required_mode), support::neutralize_controls(request.input));
  std::fflush(out_);

  auto answer = read_answer_line(in_);
  if (!answer && answer.error().code == EINTR) {
    fmt::print(out_, "\n");
    std::fflush(out_);
    return runtime::PermissionDeny{fmt::format("tool '{}' not run: the request was cancelled", request.tool_name)};
  }
  if (!answer) return runtime::PermissionDeny{fmt::format("permission approval failed: {}", answer.error().message)};
  const std::string word = support::ascii_lower(support::trim_unicode(*answer));
  if (word == "y" || word == "yes") return runtime::PermissionAllow{};
  return runtime::PermissionDeny{fmt::format("tool '{}' denied by user approval prompt", request.tool_name)};
}

}  // namespace tarvik
