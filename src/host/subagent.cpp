#include "host/subagent.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exec/bash.hpp"
#include "tools/ask_user.hpp"

namespace host {
namespace {

constexpr std::string_view kAskUserRefused =
    "AskUser is not available to a sub-agent here: no conversation holds the terminal to answer it. "
    "Finish the task without asking the user.";

tl::unexpected<runtime::ToolError> tool_error(std::string text) {
  return tl::make_unexpected(runtime::ToolError{std::move(text)});
}

}  // namespace

SubagentToolExecutor::SubagentToolExecutor(const tools::GlobalToolRegistry& registry,
                                           std::set<std::string> allowed_tools, SubagentRunOptions options,
                                           const tools::StopFlag& stop)
    : GatedToolExecutor(ToolGate{std::move(allowed_tools), std::string(kSubagentReason)}), registry_(registry),
      options_(std::move(options)), stop_(stop) {}

runtime::ToolOutcome SubagentToolExecutor::run_admitted(const ToolCallView& call, nlohmann::json input) {
  if (stop_.load()) return tool_error(std::string(tools::kSubagentStoppedText));
  // Without a terminal conversation (protocol modes, a one-shot run) a
  // question asked there would corrupt the output and wait on an input
  // nobody types into.
  if (call.name == "AskUser" && options_.protocol_mode) {
    return tool_error(std::string(kAskUserRefused));
  }
  // The engine's shutdown waits for this thread: a long command must end
  // with it, not hold the shutdown until its own time limit.
  runtime::CommandCancelScope stop_commands([this] { return stop_.load(); });
  return registry_.execute(call.name, std::move(input));
}

}  // namespace host
