#pragma once

#include <optional>
#include <string>

#include "repl/live_cli.hpp"

// The REPL commands that inspect or change its own state: model, permission
// mode, compaction, clearing, usage, the last tool call, and the session
// commands (listing, switching, resuming, exporting). Each that changes the
// model, the mode or the session rebuilds the whole runtime. The flag
// returned asks the loop to save the session file.
namespace tarvik {

/// True when TARVIK_AUTH_TOKEN, else TARVIK_API_KEY, is set and not empty.
bool has_account_credentials();

ReplResult<bool> set_model(LiveCli& cli, const std::optional<std::string>& name, bool has_credentials);
ReplResult<bool> set_permissions(LiveCli& cli, const std::optional<std::string>& text);
ReplResult<void> compact_conversation(LiveCli& cli);
ReplResult<bool> clear_session(LiveCli& cli, bool confirm);
ReplResult<void> print_cost(LiveCli& cli);
ReplResult<void> print_context(LiveCli& cli);
ReplResult<void> run_debug_tool_call(LiveCli& cli);
ReplResult<bool> handle_session_command(LiveCli& cli, const std::optional<std::string>& action,
                                        const std::optional<std::string>& target);
ReplResult<bool> resume_session(LiveCli& cli, const std::optional<std::string>& reference);
ReplResult<void> export_session(LiveCli& cli, const std::optional<std::string>& requested);

}  // namespace tarvik
