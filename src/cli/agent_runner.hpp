#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "host/agent_client.hpp"
#include "host/tool_runner.hpp"
#include "engine/conversation.hpp"
#include "config/permission_mode.hpp"

namespace tools {
class GlobalToolRegistry;
}

// The headless agent runner behind `tarvik agent run`: one conversation turn
// on a fresh session, with the built-in tools, a model client and a tool
// executor of its own and nobody to approve a call.
namespace tarvik {

/// What one agent run is given.
struct AgentConfig {
  /// When present, the only tools offered to the model and run.
  std::optional<std::set<std::string>> allowed_tools;
  std::string model;
  /// Where the system prompt and the configuration are read from.
  std::filesystem::path cwd;
  /// Appended as the last system-prompt section when present.
  std::optional<std::string> extra_system_prompt;
  /// The turn engine's iteration limit: how many model calls the turn may make.
  std::uint64_t max_turns = 30;
  /// Echo the model's text and the tool activity while the turn runs.
  bool verbose = false;
  runtime::PermissionMode permission_mode = runtime::PermissionMode::DangerFullAccess;

  bool operator==(const AgentConfig&) const = default;
};

/// One tool result of the run.
struct ToolCallRecord {
  std::string tool_name;
  std::string output;
  bool is_error = false;

  bool operator==(const ToolCallRecord&) const = default;
};

struct AgentResult {
  /// The text blocks of the turn's last assistant message, concatenated.
  std::string final_text;
  std::vector<ToolCallRecord> tool_calls;
  /// Model calls the turn made.
  std::uint64_t turns = 0;
  double duration_seconds = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

struct AgentError {
  std::string message;
};

/// The tool sink of `agent run`: each call that passes the gate runs
/// through the global tool registry, one after another.
class AgentRunToolExecutor : public host::GatedToolExecutor {
 public:
  /// `registry` must outlive the executor. A tool outside `allowed_tools`
  /// fails with "tool `NAME` is not enabled by the current allowed tools
  /// setting". With `verbose`, the result or error of each call that ran is
  /// reported on `err`.
  AgentRunToolExecutor(std::optional<std::set<std::string>> allowed_tools, const tools::GlobalToolRegistry& registry,
                       bool verbose, std::FILE* err);

 protected:
  runtime::ToolOutcome run_admitted(const host::ToolCallView& call, nlohmann::json input) override;
  runtime::ToolAnswer on_call_finished(const host::ToolCallView& call, runtime::ToolOutcome outcome,
                                        host::CallFate fate) override;

 private:
  const tools::GlobalToolRegistry& registry_;
  bool verbose_;
  std::FILE* err_;
};

/// "  [result] NAME: PREVIEW\n": the output itself when it is at most 200
/// bytes, else its first 200 bytes (cut back to a character boundary)
/// followed by "...".
std::string tool_result_line(const std::string& tool_name, const std::string& output);

class AgentRunner {
 public:
  explicit AgentRunner(AgentStreams streams = {}) : streams_(streams) {}

  /// Runs `task` to the end of one turn. Blocks. Fails with the display text
  /// of whatever could not be built (system prompt, configuration, tool
  /// registry, provider client) or of the turn's error (a model call that
  /// failed, the iteration limit). Tool failures are not errors: the model
  /// sees them and the run goes on. Nothing is saved.
  tl::expected<AgentResult, AgentError> run(const AgentConfig& config, const std::string& task) const;

 private:
  AgentStreams streams_;
};

/// The result's parts from a finished turn: the last assistant message's
/// text, one record per tool-result block, the iteration count and usage.
AgentResult summarize_turn(runtime::TurnSummary summary);

}  // namespace tarvik
