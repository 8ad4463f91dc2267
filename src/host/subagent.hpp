#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <tl/expected.hpp>

#include "engine/tool_executor.hpp"
#include "tools/agent_tool.hpp"
#include "tools/subagent_supervisor.hpp"

// A thread-isolated sub-agent: one conversation turn of its own, run to its
// end on the sub-agent's thread with the gateway client of the engine's
// credentials, only its type's tools, nobody to approve a call and at most
// 32 model calls. Everything it builds lives on that thread and is dropped
// when the run returns; only the store files remain.
namespace host {

/// What a front end tells its sub-agents about itself.
struct SubagentRunOptions {
  /// No conversation holds the terminal (headless, agent protocol, HTTP
  /// server, `agent run`): a sub-agent must not ask on it.
  bool protocol_mode = false;
};

/// The most model calls one sub-agent turn may make.
inline constexpr std::uint64_t kSubagentMaxModelCalls = 32;

/// Runs only the tools of the sub-agent's type, one after another.
class SubagentToolExecutor : public runtime::ToolExecutor {
 public:
  /// `stop` must outlive the executor.
  SubagentToolExecutor(std::set<std::string> allowed_tools, SubagentRunOptions options, const tools::StopFlag& stop);

  /// The dispatcher's output or error text. Fails without running anything
  /// with "tool `NAME` is not enabled for this sub-agent" for a tool outside
  /// the type's list, "invalid tool input JSON: " and the reader's text for
  /// input that is not JSON, a refusal for AskUser without a terminal conversation, and
  /// the stop text once the engine shuts down.
  runtime::ToolOutcome execute(const std::string& tool_name, const std::string& input) override;

 private:
  std::set<std::string> allowed_tools_;
  SubagentRunOptions options_;
  const tools::StopFlag& stop_;
};

/// Runs `job` to the end of one turn and records it as "completed" with the
/// text of the turn's last assistant message. Fails with the provider
/// client's error (no credentials), the turn's error (a model call failed,
/// "conversation loop exceeded the maximum number of iterations", or the
/// stop text once `stop` is set) or the failed store write; the caller
/// records the failure.
tl::expected<void, std::string> run_agent_job(const tools::AgentJob& job, const SubagentRunOptions& options,
                                              const tools::StopFlag& stop);

/// An owner of sub-agent threads that run `run_agent_job`; the prompt of
/// each sub-agent states the date `today` gives and the operating system.
/// Process-isolated sub-agents start `executable`.
std::shared_ptr<tools::SubagentSupervisor> make_subagent_supervisor(SubagentRunOptions options,
                                                                    std::function<std::string()> today,
                                                                    std::string os_name, std::string os_version,
                                                                    tools::ExecutablePath executable = {});

}  // namespace host
