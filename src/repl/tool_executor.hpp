#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "engine/permissions.hpp"
#include "engine/tool_executor.hpp"
#include "support/files.hpp"
#include "tools/registry.hpp"

// The REPL's side of a tool call: running it through the tool registry with
// its result shown on the terminal, and asking the person at the terminal
// whether a call may run when the permission mode says so.
namespace tarvik {

/// One line from the descriptor `fd`, without its line break: standard
/// input through the process's shared buffer (what was read past the line
/// stays there for the line editor), another descriptor a byte at a time.
/// The end of input ends it too (empty when nothing came). Ctrl-C ends the
/// wait with an error of code EINTR; other errors are the system's.
tl::expected<std::string, support::IoError> read_answer_line(int fd);

class CliToolExecutor : public runtime::ToolExecutor {
 public:
  /// `allowed_tools` is the --allowedTools set (none: every tool). With
  /// `emit_output` each result is shown on `out`.
  CliToolExecutor(tools::GlobalToolRegistry registry, std::optional<std::set<std::string>> allowed_tools,
                  bool emit_output, std::FILE* out = stdout);

  /// The tool's output, or its error after it was shown. A tool outside the
  /// allowed set ("tool `{}` is not enabled by the current --allowedTools
  /// setting") or input that is not JSON ("invalid tool input JSON: {}") is
  /// refused before it runs, and nothing is shown. When showing the result
  /// fails, the write error replaces the tool's answer.
  runtime::ToolOutcome execute(const std::string& tool_name, const std::string& input) override;

 private:
  tools::GlobalToolRegistry registry_;
  std::optional<std::set<std::string>> allowed_tools_;
  bool emit_output_;
  std::FILE* out_;
};

/// Asks on the terminal, for each call the permission policy cannot decide,
/// "Approve this tool call? [y/N]: ". Made for one turn with the REPL's
/// permission mode at that time.
class CliPermissionPrompter : public runtime::PermissionPrompter {
 public:
  /// Reads the answer from the descriptor `in` with `read_answer_line`, so
  /// that input typed or piped after the answer is left for the line editor.
  explicit CliPermissionPrompter(runtime::PermissionMode current_mode, int in = 0, std::FILE* out = stdout);

  /// Allows on "y" or "yes" (any case, white space around it ignored);
  /// denies "tool '{}' denied by user approval prompt" on anything else, an
  /// empty line and the end of input included, "permission approval failed:
  /// {}" when the answer cannot be read, and "tool '{}' not run: the request
  /// was cancelled" after Ctrl-C, without asking once it was pressed.
  runtime::PermissionPromptDecision decide(const runtime::PermissionRequest& request) override;

 private:
  runtime::PermissionMode current_mode_;
  int in_;
  std::FILE* out_;
};

}  // namespace tarvik
