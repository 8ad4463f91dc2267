#include "host/subagent.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/providers.hpp"
#include "config/execution_context.hpp"
#include "engine/conversation.hpp"
#include "host/engine.hpp"
#include "host/agent_client.hpp"
#include "tools/ask_user.hpp"
#include "tools/dispatch.hpp"

namespace host {
namespace {

constexpr std::string_view kDefaultModel = "ardent-summit-4-6";

constexpr std::string_view kAskUserRefused =
    "AskUser is not available to a sub-agent here: standard input and output carry the front end's protocol. "
    "Finish the task without asking the user.";

tl::unexpected<runtime::ToolError> tool_error(std::string text) {
  return tl::make_unexpected(runtime::ToolError{std::move(text)});
}

// The engine's shutdown reaches a running sub-agent before its next model
// call as well as inside one.
class StopAwareClient : public runtime::ApiClient {
 public:
  StopAwareClient(runtime::ApiClient& inner, const tools::StopFlag& stop) : inner_(inner), stop_(stop) {}

  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      const runtime::ApiRequest& request) override {
    if (stop_.load()) return tl::make_unexpected(runtime::RuntimeError{std::string(tools::kSubagentStoppedText)});
    return inner_.stream(request);
  }

 private:
  runtime::ApiClient& inner_;
  const tools::StopFlag& stop_;
};

std::string final_response(const runtime::TurnSummary& summary) {
  std::string out;
  if (summary.assistant_messages.empty()) return out;
  for (const auto& block : summary.assistant_messages.back().blocks) {
    if (const auto* text = std::get_if<runtime::TextBlock>(&block)) out += text->text;
  }
  return out;
}

}  // namespace

SubagentToolExecutor::SubagentToolExecutor(std::set<std::string> allowed_tools, SubagentRunOptions options,
                                           const tools::StopFlag& stop)
    : GatedToolExecutor(ToolGate{std::move(allowed_tools), std::string(kSubagentReason)}), options_(options),
      stop_(stop) {}

runtime::ToolOutcome SubagentToolExecutor::run_admitted(const ToolCallView& call, const nlohmann::json& input) {
  if (stop_.load()) return tool_error(std::string(tools::kSubagentStoppedText));
  // Protocol modes own standard input and output: a question asked there
  // would corrupt the stream and swallow a protocol line.
  if (call.name == "AskUser" && options_.protocol_mode) {
    return tool_error(std::string(kAskUserRefused));
  }
  return tools::execute_tool_with_execute_code_overrides(call.name, input, nullptr);
}

tl::expected<void, std::string> run_agent_job(const tools::AgentJob& job, const SubagentRunOptions& options,
                                              const tools::StopFlag& stop) {
  const std::string model = api::resolve_model_alias(job.output.model.value_or(std::string(kDefaultModel)));
  auto provider = api::ProviderClient::from_model(model);
  if (!provider) return tl::make_unexpected(provider.error().message());
  auto cwd = runtime::current_working_dir();
  if (!cwd) return tl::make_unexpected(fmt::format("working directory: {}", cwd.error().message()));

  // Assembled as every engine is, with only the type's tools and no MCP
  // servers or sub-agents of its own. The engine's shutdown also cuts a
  // model call short, so the join it waits for never hangs on a long
  // answer or a silent gateway.
  EngineOptions engine_options;
  engine_options.cwd = std::move(*cwd);
  engine_options.model = model;
  engine_options.allowed_tools = job.allowed_tools;
  engine_options.system_prompt = job.system_prompt;
  engine_options.protocol_mode = options.protocol_mode;
  engine_options.start_mcp_servers = false;
  engine_options.provider = provider->with_cancellation([&stop] { return stop.load(); });
  engine_options.subagents = std::shared_ptr<tools::SubagentSupervisor>();
  auto engine = build_engine(engine_options);
  if (!engine) return tl::make_unexpected(std::move(engine.error().message));

  tarvik::AgentRunApiClient model_client(engine->provider, model, engine->tool_definitions(), false, {});
  if (!job.allowed_tools.empty()) model_client.with_tool_choice(api::ToolChoiceAuto{});
  StopAwareClient client(model_client, stop);
  SubagentToolExecutor executor(job.allowed_tools, options, stop);

  // Nobody approves a call and no hook runs: which tools may run at all is
  // the executor's decision.
  runtime::ConversationRuntime turn_engine(runtime::Session{}, client, executor, engine->permission_policy(),
                                           engine->system_prompt);
  turn_engine.with_max_iterations(kSubagentMaxModelCalls);
  auto summary = turn_engine.run_turn(job.prompt, nullptr);
  if (!summary && stop.load()) return tl::make_unexpected(std::string(tools::kSubagentStoppedText));
  if (!summary) return tl::make_unexpected(std::move(summary.error().message));

  return tools::persist_agent_terminal_state(job.output, "completed", final_response(*summary), std::nullopt);
}

std::shared_ptr<tools::SubagentSupervisor> make_subagent_supervisor(SubagentRunOptions options,
                                                                    std::function<std::string()> today,
                                                                    std::string os_name, std::string os_version,
                                                                    tools::ExecutablePath executable) {
  auto run = [options](const tools::AgentJob& job, const tools::StopFlag& stop) {
    return run_agent_job(job, options, stop);
  };
  return std::make_shared<tools::SubagentSupervisor>(
      tools::SubagentOptions{std::move(run), std::move(today), std::move(os_name), std::move(os_version),
                             std::move(executable), {}});
}

}  // namespace host
