#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "engine/session.hpp"

// What the REPL's own commands are handed: the workspace they act on, the
// terminal they print to, the conversation they read, and the two ways they
// reach the model. The REPL state fills it for each command; tests fill it
// with a temp workspace, a memory stream and scripted answers.
namespace tarvik {

/// A command that could not finish: its display text, shown by the command
/// line when the REPL ends with it.
struct CommandError {
  std::string message;
};

template <class T = void>
using CommandResult = tl::expected<T, CommandError>;

/// Runs `prompt` on a throw-away copy of the conversation and returns the
/// answer's text; tools are offered only when `enable_tools` is set.
using InternalPromptRunner = std::function<CommandResult<std::string>(const std::string& prompt, bool enable_tools)>;

/// Runs `prompt` as an ordinary turn: the answer is shown as it streams and
/// both stay in the conversation.
using TurnRunner = std::function<CommandResult<>(const std::string& prompt)>;

struct CommandContext {
  /// The directory the commands run their programs in and resolve paths from.
  std::filesystem::path cwd;
  /// Whether the user trusts the workspace; where not, git runs none of the
  /// programs the repository's configuration names.
  bool workspace_trusted = false;
  std::FILE* out = stdout;
  /// The conversation so far (owned by the caller, read during the command).
  std::span<const runtime::ConversationMessage> messages;
  InternalPromptRunner internal_prompt;
  TurnRunner turn;
};

/// Runs `prompt` as a turn through `ctx.turn`; fails when no model is there.
inline CommandResult<> run_turn(const CommandContext& ctx, const std::string& prompt) {
  if (!ctx.turn) return tl::make_unexpected(CommandError{"no model is available for this command"});
  return ctx.turn(prompt);
}

/// Writes `text` to `out` and flushes, so a line shows before a slow step.
inline void print_text(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace tarvik
