#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "engine/permissions.hpp"
#include "host/tool_runner.hpp"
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

class CliToolExecutor : public host::GatedToolExecutor {
 public:
  /// `allowed_tools` is the --allowedTools set (none: every tool). With
  /// `emit_output` each result is shown on `out`.
  CliToolExecutor(tools::GlobalToolRegistry registry, std::optional<std::set<std::string>> allowed_tools,
                  bool emit_output, std::FILE* out = stdout);

 protected:
  /// After Ctrl-C: "tool `{}` not run: the request was cancelled", before
  /// anything else is looked at.
  std::optional<std::string> refuse_first(const host::ToolCallView& call) override;
  /// Runs the call through the registry.
  runtime::ToolOutcome run_admitted(const host::ToolCallView& call, nlohmann::json input) override;
  /// Shows the result of a call that ran; a refused call ("tool `{}` is not
  /// enabled by the current --allowedTools setting", "invalid tool input
  /// JSON: {}") shows nothing. When showing the result fails, the write
  /// error replaces the tool's answer.
  runtime::ToolAnswer on_call_finished(const host::ToolCallView& call, runtime::ToolOutcome outcome,
                                        host::CallFate fate) override;

 private:
  tools::GlobalToolRegistry registry_;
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
