#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <tl/expected.hpp>

#include "host/tool_runner.hpp"
#include "tools/agent_tool.hpp"
#include "tools/registry.hpp"
#include "tools/subagent_supervisor.hpp"

// What a thread-isolated sub-agent is given and how its tool calls run. Its
// run (host/engine.hpp, `run_agent_job`) is an engine assembled by
// build_engine like any other and one conversation turn of its own, run to
// its end on the sub-agent's thread with the gateway client of the engine's
// credentials, only its type's tools, nobody to approve a call and at most
// 32 model calls. Everything it builds lives on that thread and is dropped
// when the run returns; only the store files remain.
namespace host {

/// What a front end tells its sub-agents about itself.
struct SubagentRunOptions {
  /// No conversation holds the terminal (headless, agent protocol, HTTP
  /// server, `agent run`): a sub-agent must not ask on it.
  bool protocol_mode = false;
  /// Where a sub-agent's engine reads its configuration and extensions.
  std::filesystem::path cwd;
};

/// The most model calls one sub-agent turn may make.
inline constexpr std::uint64_t kSubagentMaxModelCalls = 32;

/// Runs only the tools of the sub-agent's type, one after another, through
/// the registry of the sub-agent's engine (its plugin tools included).
class SubagentToolExecutor : public GatedToolExecutor {
 public:
  /// `registry` and `stop` must outlive the executor. A tool outside the
  /// type's list fails with "tool `NAME` is not enabled for this sub-agent".
  SubagentToolExecutor(const tools::GlobalToolRegistry& registry, std::set<std::string> allowed_tools,
                       SubagentRunOptions options, const tools::StopFlag& stop);

 protected:
  /// The registry's output or error text; a refusal for AskUser without
  /// a terminal conversation, and the stop text once the engine shuts down.
  runtime::ToolOutcome run_admitted(const ToolCallView& call, nlohmann::json input) override;

 private:
  const tools::GlobalToolRegistry& registry_;
  SubagentRunOptions options_;
  const tools::StopFlag& stop_;
};

}  // namespace host
