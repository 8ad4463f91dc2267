#pragma once

#include <filesystem>
#include <string>

#include "host/agent_client.hpp"
#include "cli/agent_runner.hpp"
#include "cli/args.hpp"
#include "cli/cli_error.hpp"

// `tarvik agent run`: the banner and the summary go to standard error, so
// that standard output carries only the agent's final answer.
namespace tarvik {

/// The runner's configuration for `request` run in `cwd` (no extra
/// system-prompt text).
AgentConfig agent_config(const action::AgentRun& request, std::filesystem::path cwd);

/// The lines written before the run: title, model and maximum turns,
/// framed by empty lines.
std::string agent_banner(const AgentConfig& config);

/// The lines written after a run: turns, tokens, duration (one decimal) and
/// tool calls, framed by empty lines.
std::string agent_summary(const AgentResult& result);

/// Runs `request` in the current directory: banner on `streams.err`, the
/// run, summary on `streams.err`, then the final text and a line feed on
/// `streams.out` unless it is empty. Returns status 0, or the Failure with
/// the runner's text (or the reason the current directory can't be read).
RunResult run_agent_command(const action::AgentRun& request, AgentStreams streams = {});

}  // namespace tarvik
