/*
 * Carries one task through a single conversation turn and condenses the outcome into an
 * AgentResult. AgentRunner::run builds the engine, joins it to a model client and a tool executor,
 * and runs the turn. During the turn, admitted tool calls go to the registry, and on_call_finished
 * can echo what came back. Afterwards summarize_turn takes the turn's summary apart, and run adds
 * the elapsed time. A failed build or turn returns early with its message.
 */
#include "cli/agent_runner.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/terminal_text.hpp"
#include "engine/prompt.hpp"
#include "cli/tui_launcher.hpp"
#include "host/engine.hpp"
#include "support/clock.hpp"
#include "support/utf8.hpp"
#include "tools/registry.hpp"

namespace tarvik {
namespace {

constexpr std::size_t kPreviewBytes = 200;

tl::unexpected<AgentError> fail(std::string message) { return tl::make_unexpected(AgentError{std::move(message)}); }

}  // namespace

AgentRunToolExecutor::AgentRunToolExecutor(std::optional<std::set<std::string>> allowed_tools,
                                           const tools::GlobalToolRegistry& registry, bool verbose, std::FILE* err)
    : host::GatedToolExecutor(
          host::ToolGate{std::move(allowed_tools), std::string(host::kAllowedToolsSettingReason)}),
      registry_(registry), verbose_(verbose), err_(err) {}

runtime::ToolOutcome AgentRunToolExecutor::run_admitted(const host::ToolCallView& call, nlohmann::json input) {
  return registry_.execute(call.name, std::move(input));
}

runtime::ToolAnswer AgentRunToolExecutor::on_call_finished(const host::ToolCallView& call,
                                                            runtime::ToolOutcome outcome, host::CallFate fate) {
  // Verbose output is a side effect only: the outcome goes back unchanged on each path, so the
  // preview never shortens what the caller receives. A call that did not run is not echoed.
  if (fate != host::CallFate::Ran || !verbose_) return outcome;
  if (outcome) {
    std::fputs(support::terminal_safe(err_, tool_result_line(call.name, *outcome)).c_str(), err_);
  } else {
    std::fputs(
        support::terminal_safe(err_, fmt::format("\n  [error] {}: {}\n", call.name, outcome.error().message)).c_str(),
        err_);
  }
  // Flushed after each call, so that progress shows while the turn is still going.
  std::fflush(err_);
  return outcome;
}

std::string tool_result_line(const std::string& tool_name, const std::string& output) {
  // Exactly 200 bytes are shown whole; 201 are cut. If a three-byte character starts after byte
  // 199, the preview ends at 199 bytes rather than splitting it.
  if (output.size() <= kPreviewBytes) return fmt::format("  [result] {}: {}\n", tool_name, output);
  return fmt::format("  [result] {}: {}...\n", tool_name, support::utf8_prefix(output, kPreviewBytes));
}

AgentResult summarize_turn(runtime::TurnSummary summary) {
  AgentResult result;
  // back() on an empty vector is undefined, so a turn without assistant messages leaves final_text
  // empty. Text from earlier messages is dropped, and blocks are joined without a separator: "ab"
  // and "c" give "abc".
  if (!summary.assistant_messages.empty()) {
    for (const auto& block : summary.assistant_messages.back().blocks) {
      if (const auto* text = std::get_if<runtime::TextBlock>(&block)) result.final_text += text->text;
    }
  }
  // Moved, not copied: a tool's output may be megabytes.
  for (auto& message : summary.tool_results) {
    for (auto& block : message.blocks) {
      if (auto* tool = std::get_if<runtime::ToolResultBlock>(&block)) {
        result.tool_calls.push_back(ToolCallRecord{std::move(tool->tool_name), std::move(tool->output), tool->is_error});
      }
    }
  }
  result.turns = summary.iterations;
  result.input_tokens = summary.usage.input_tokens;
  result.output_tokens = summary.usage.output_tokens;
  return result;
}

tl::expected<AgentResult, AgentError> AgentRunner::run(const AgentConfig& config, const std::string& task) const {
  // Started before the engine is built, so the duration includes setup. A steady clock isn't
  // disturbed by changes to the system time.
  const auto started = std::chrono::steady_clock::now();

  const auto os = runtime::current_os_name_and_version();
  // Standard output carries only the final answer, so a sub-agent's
  // question must not go there; the run's own questions are asked on the
  // terminal as usual.
  host::EngineOptions options{config.cwd,           config.model, config.allowed_tools, config.extra_system_prompt,
                              config.permission_mode, support::today_utc(), os.name, os.version};
  options.subagents_without_terminal = true;
  options.executable = running_executable;
  auto engine = host::build_engine(std::move(options));
  if (!engine) return fail(engine.error().message);
  // The notice appears even without verbose, and the run goes on after it.
  if (engine->trust.state != runtime::TrustState::Trusted) {
    fmt::print(streams_.err, "[agent] {}\n", runtime::untrusted_workspace_notice(engine->trust));
    std::fflush(streams_.err);
  }

  AgentRunApiClient client(engine->provider, config.model, engine->tool_definitions(), config.verbose, streams_);
  // The executor keeps a reference to the engine's registry, so engine must stay alive until the
  // turn is over.
  AgentRunToolExecutor executor(config.allowed_tools, engine->registry, config.verbose, streams_.err);
  auto turn_engine = engine->start_conversation(runtime::Session{}, client, executor);
  turn_engine.with_max_iterations(config.max_turns);
  auto summary = turn_engine.run_turn(task, nullptr);
  if (!summary) return fail(summary.error().message);

  auto result = summarize_turn(std::move(*summary));
  // summarize_turn leaves the duration at 0, so it is filled in here.
  result.duration_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace tarvik
