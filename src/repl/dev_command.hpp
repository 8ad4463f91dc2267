#pragma once

#include <optional>
#include <string>

#include "repl/prompt_commands.hpp"

// /dev puts the Playwright browser-automation tool at the REPL user's
// disposal. It never drives a browser itself: it starts Playwright's own
// programs through `npx` and `npm`, registers the Playwright MCP server in
// the workspace's `.tarvik/.mcp.json` for the agent's next start, and lets
// the model write a test that it saves and can run.
namespace tarvik {

struct DevContext {
  PromptCommandContext prompt;
  /// The search path `npx` and `npm` are found on; none: the engine's own.
  std::optional<std::string> search_path;
  /// Where the "Run now?" answer is read from, a byte at a time so that
  /// input after it stays for the line editor.
  int answer_fd = 0;
};

/// /dev [action] [target]; the action is matched exactly.
CommandResult<> run_dev(const DevContext& ctx, const std::optional<std::string>& action,
                        const std::optional<std::string>& target);

/// /dev open <url>: Playwright's browser with its inspector, left running
/// beside the REPL.
CommandResult<> dev_open(const DevContext& ctx, const std::optional<std::string>& url);

}  // namespace tarvik
