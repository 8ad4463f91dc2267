#include "host/subagent.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/providers.hpp"
#include "engine/conversation.hpp"
#include "host/agent_client.hpp"
#include "support/json_decode.hpp"
#include "tools/ask_user.hpp"
#include "tools/catalogue.hpp"
#include "tools/dispatch.hpp"

namespace host {
namespace {

constexpr std::string_view kDefaultModel = "ardent-summit-4-6";

constexpr std::string_view kAskUserRefused =
    "AskUser is not available to a sub-agent here: no conversation holds the terminal to answer it. "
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

// The type's tools in catalogue order, as the model is offered them.
std::vector<api::ToolDefinition> offered_tools(const std::set<std::string>& allowed) {
  std::vector<api::ToolDefinition> out;
  for (auto& spec : tools::mvp_tool_specs()) {
    if (!allowed.contains(std::string(spec.name))) continue;
    out.push_back(api::ToolDefinition{std::string(spec.name), std::string(spec.description),
                                      std::move(spec.input_schema)});
  }
  return out;
}

// Every tool passes the policy without asking anybody: which tools may run
// at all is the executor's decision.
runtime::PermissionPolicy unattended_policy() {
  runtime::PermissionPolicy policy(runtime::PermissionMode::DangerFullAccess);
  for (const auto& spec : tools::mvp_tool_specs()) {
    policy.with_tool_requirement(std::string(spec.name), spec.required_permission);
  }
  return policy;
}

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
    : allowed_tools_(std::move(allowed_tools)), options_(options), stop_(stop) {}

runtime::ToolOutcome SubagentToolExecutor::execute(const std::string& tool_name, const std::string& input) {
  if (stop_.load()) return tool_error(std::string(tools::kSubagentStoppedText));
  if (!allowed_tools_.contains(tool_name)) {
    return tool_error(fmt::format("tool `{}` is not enabled for this sub-agent", tool_name));
  }
  auto parsed = support::decode_text<nlohmann::json>(input);
  if (!parsed) return tool_error(fmt::format("invalid tool input JSON: {}", parsed.error().message));
  // Without a terminal conversation (protocol modes, a one-shot run) a
  // question asked there would corrupt the output and wait on an input
  // nobody types into.
  if (tool_name == "AskUser" && (options_.protocol_mode || tools::protocol_stdio())) {
    return tool_error(std::string(kAskUserRefused));
  }
  return tools::execute_tool_with_execute_code_overrides(tool_name, *parsed, nullptr);
}

tl::expected<void, std::string> run_agent_job(const tools::AgentJob& job, const SubagentRunOptions& options,
                                              const tools::StopFlag& stop) {
  const std::string model = api::resolve_model_alias(job.output.model.value_or(std::string(kDefaultModel)));
  auto provider = api::ProviderClient::from_model(model);
  if (!provider) return tl::make_unexpected(provider.error().message());
  // The engine's shutdown also cuts a model call short, so the join it waits
  // for never hangs on a long answer or a silent gateway.
  auto cancellable = provider->with_cancellation([&stop] { return stop.load(); });

  tarvik::HeadlessApiClient model_client(std::move(cancellable), model, offered_tools(job.allowed_tools), false, {});
  if (!job.allowed_tools.empty()) model_client.with_tool_choice(api::ToolChoiceAuto{});
  StopAwareClient client(model_client, stop);
  SubagentToolExecutor executor(job.allowed_tools, options, stop);

  runtime::ConversationRuntime turn_engine(runtime::Session{}, client, executor, unattended_policy(),
                                           job.system_prompt);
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
