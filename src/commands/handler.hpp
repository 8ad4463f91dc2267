#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/compact.hpp"
#include "engine/session.hpp"

// The slash commands that need no running conversation, answered alike for
// every front end: help, compaction and the local information screens.
namespace commands {

struct SlashCommandResult {
  std::string message;
  /// The compacted session for /compact, else a copy of the one passed in.
  runtime::Session session;
};

/// The answer to `line`, or none when this handler does not answer it (no
/// slash command, or a command the caller runs itself).
std::optional<SlashCommandResult> handle_slash_command(std::string_view line, const runtime::Session& session,
                                                       const runtime::CompactionConfig& compaction);

/// The help block made from the command table, without a final newline.
std::string render_slash_command_help();
/// The custom command files of ~/.tarvik/commands and .tarvik/commands.
std::string render_commands_list();
/// The entries of ~/.tarvik/extensions and .tarvik/extensions.
std::string render_extensions();
/// HOME when set and valid UTF-8 (empty gives none), else USERPROFILE.
std::optional<std::filesystem::path> home_dir_compat();

// The local screens; each returns its whole text.
std::string render_theme(const std::optional<std::string>& name);
/// The build facts /about shows; a front end that knows them passes them,
/// anything left out reads "unknown".
struct AboutFacts {
  std::string version = "2.0.44";
  std::string build_date = "unknown";
  std::string git_sha = "unknown";
  std::string target = "unknown";
};
std::string render_about(const AboutFacts& facts = {});
std::string render_tasks();
std::string render_shortcuts();
std::string render_privacy();
std::string render_terminal_setup();
std::string render_setup_github();
std::string render_restore(const std::optional<std::string>& checkpoint);
std::string render_rewind(const std::optional<std::string>& steps);
std::string render_profile();
std::string render_settings(const std::optional<std::string>& section);
std::string render_auth();
std::string render_editor(const std::optional<std::string>& command);
std::string render_docs(const std::optional<std::string>& query);
std::string render_footer(const std::optional<std::string>& value);
std::string render_plan(const std::optional<std::string>& description);
std::string render_copy(const std::optional<std::string>& count);
std::string render_local_ai(const std::optional<std::string>& action);

/// Starts the desktop application (the first candidate that exists) without
/// waiting for it, else hands "tarvik://" to xdg-open; returns what happened.
std::string launch_desktop_app();

}  // namespace commands
