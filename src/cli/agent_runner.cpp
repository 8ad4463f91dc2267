#include "cli/agent_runner.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "cli/terminal_text.hpp"
#include "runtime/config.hpp"
#include "runtime/config_paths.hpp"
#include "runtime/prompt.hpp"
#include "support/clock.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"
#include "tools/registry.hpp"

namespace tarvik {
namespace {

constexpr std::size_t kPreviewBytes = 200;

tl::unexpected<AgentError> fail(std::string message) { return tl::make_unexpected(AgentError{std::move(message)}); }

}  // namespace

HeadlessToolExecutor::HeadlessToolExecutor(std::optional<std::set<std::string>> allowed_tools,
                                           const tools::GlobalToolRegistry& registry, bool verbose, std::FILE* err)
    : allowed_tools_(std::move(allowed_tools)), registry_(registry), verbose_(verbose), err_(err) {}

runtime::ToolOutcome HeadlessToolExecutor::execute(const std::string& tool_name, const std::string& input) {
  if (allowed_tools_ && !allowed_tools_->contains(tool_name)) {
    return tl::make_unexpected(runtime::ToolError{
        fmt::format("tool `{}` is not enabled by the current allowed tools setting", tool_name)});
  }
  auto parsed = support::decode_text<nlohmann::json>(input);
  if (!parsed) {
    return tl::make_unexpected(
        runtime::ToolError{fmt::format("invalid tool input JSON: {}", parsed.error().message)});
  }
  auto outcome = registry_.execute(tool_name, *parsed);
  if (verbose_) {
    if (outcome) {
      std::fputs(terminal_safe(err_, tool_result_line(tool_name, *outcome)).c_str(), err_);
    } else {
      std::fputs(terminal_safe(err_, fmt::format("\n  [error] {}: {}\n", tool_name, outcome.error().message)).c_str(),
                 err_);
    }
    std::fflush(err_);
  }
  return outcome;
}

std::string tool_result_line(const std::string& tool_name, const std::string& output) {
  if (output.size() <= kPreviewBytes) return fmt::format("  [result] {}: {}\n", tool_name, output);
  return fmt::format("  [result] {}: {}...\n", tool_name, support::utf8_prefix(output, kPreviewBytes));
}

AgentResult summarize_turn(const runtime::TurnSummary& summary) {
  AgentResult result;
  if (!summary.assistant_messages.empty()) {
    for (const auto& block : summary.assistant_messages.back().blocks) {
      if (const auto* text = std::get_if<runtime::TextBlock>(&block)) result.final_text += text->text;
    }
  }
  for (const auto& message : summary.tool_results) {
    for (const auto& block : message.blocks) {
      if (const auto* tool = std::get_if<runtime::ToolResultBlock>(&block)) {
        result.tool_calls.push_back(ToolCallRecord{tool->tool_name, tool->output, tool->is_error});
      }
    }
  }
  result.turns = summary.iterations;
  result.input_tokens = summary.usage.input_tokens;
  result.output_tokens = summary.usage.output_tokens;
  return result;
}

tl::expected<AgentResult, AgentError> AgentRunner::run(const AgentConfig& config, const std::string& task) const {
  const auto started = std::chrono::steady_clock::now();

  const auto os = runtime::current_os_name_and_version();
  auto sections = runtime::load_system_prompt(config.cwd, support::today_utc(), os.name, os.version);
  if (!sections) return fail(sections.error().message);
  if (config.extra_system_prompt) sections->push_back(*config.extra_system_prompt);

  auto loaded = runtime::ConfigLoader{config.cwd, runtime::default_config_home()}.load();
  if (!loaded) return fail(loaded.error().message);

  // The plugin manager that would collect the enabled plugins' tools is not
  // part of this build: say so rather than drop them without a word.
  const auto& enabled = loaded->feature_config.plugins.enabled_plugins;
  if (std::any_of(enabled.begin(), enabled.end(), [](const auto& entry) { return entry.second; })) {
    fmt::print(streams_.err, "[agent] plugin tools are not available in this build; enabled plugins are skipped\n");
  }
  auto registry = tools::GlobalToolRegistry::with_plugin_tools({});
  if (!registry) return fail(registry.error().message);

  const runtime::RuntimeFeatureConfig features = loaded->feature_config;

  auto provider = api::ProviderClient::from_model(config.model);
  if (!provider) return fail(provider.error().message());

  HeadlessApiClient client(std::move(*provider), config.model, registry->definitions(config.allowed_tools),
                           config.verbose, streams_);
  HeadlessToolExecutor executor(config.allowed_tools, *registry, config.verbose, streams_.err);

  runtime::PermissionPolicy policy(config.permission_mode);
  for (auto& spec : registry->permission_specs(std::nullopt)) policy.with_tool_requirement(spec.name, spec.required);

  runtime::ConversationRuntime turn_engine(runtime::Session{}, client, executor, std::move(policy),
                                           std::move(*sections), features);
  turn_engine.with_max_iterations(config.max_turns);
  auto summary = turn_engine.run_turn(task, nullptr);
  if (!summary) return fail(summary.error().message);

  auto result = summarize_turn(*summary);
  result.duration_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace tarvik
