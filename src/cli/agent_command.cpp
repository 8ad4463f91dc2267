/*
 * Prints a banner, runs one agent turn and prints its summary and final answer. run_agent_command
 * turns the request into an AgentConfig, hands it to AgentRunner and stops at the first failure.
 * Both formatting functions only build strings, so choosing a stream and flushing it stay in
 * run_agent_command.
 */
#include "cli/agent_command.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/process_settings.hpp"
#include "support/terminal_text.hpp"

namespace tarvik {

// Copies field by field, so a setting added to both structs must also be added here or the run
// silently keeps its default.
AgentConfig agent_config(const action::AgentRun& request, std::filesystem::path cwd) {
  AgentConfig config;
  config.allowed_tools = request.allowed_tools;
  config.model = request.model;
  config.cwd = std::move(cwd);
  config.max_turns = request.max_turns;
  config.verbose = request.verbose;
  config.permission_mode = request.permission_mode;
  return config;
}

std::string agent_banner(const AgentConfig& config) {
  return fmt::format(
      "\n"
      "  \x1b[38;5;45m\x1b[1mTarvik Agent\x1b[0m \x1b[2m-- autonomous mode\x1b[0m\n"
      "  \x1b[2mModel\x1b[0m       {}\n"
      "  \x1b[2mMax turns\x1b[0m   {}\n"
      "\n",
      config.model, config.max_turns);
}

std::string agent_summary(const AgentResult& result) {
  return fmt::format(
      "\n"
      "  \x1b[38;5;45m\x1b[1mAgent complete\x1b[0m\n"
      "  \x1b[2mTurns\x1b[0m       {}\n"
      "  \x1b[2mTokens\x1b[0m      {} in / {} out\n"
      "  \x1b[2mDuration\x1b[0m    {:.1f}s\n"
      "  \x1b[2mTool calls\x1b[0m  {}\n"
      "\n",
      result.turns, result.input_tokens, result.output_tokens, result.duration_seconds, result.tool_calls.size());
}

RunResult run_agent_command(const action::AgentRun& request, AgentStreams streams) {
  // Read before the banner, so that a failure here leaves both streams untouched.
  auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(failure(cwd.error().message()));
  const auto config = agent_config(request, std::move(*cwd));

  fmt::print(streams.err, "{}", agent_banner(config));
  // Flushed because the run below blocks, possibly for long.
  std::fflush(streams.err);
  auto result = AgentRunner(streams).run(config, request.task);
  if (!result) return tl::make_unexpected(failure(std::move(result.error().message)));

  fmt::print(streams.err, "{}", agent_summary(*result));
  std::fflush(streams.err);
  // Without final text, not even the line feed reaches standard output.
  if (!result->final_text.empty()) {
    support::write_model_text(streams.out, result->final_text);
    std::fputs("\n", streams.out);
    std::fflush(streams.out);
  }
  return 0;
}

}  // namespace tarvik
