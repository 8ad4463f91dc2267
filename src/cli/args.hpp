#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"
#include "config/permission_mode.hpp"

// The command line of `tarvik`: one left-to-right scan that picks up the
// global options wherever they stand, then the first positional word picks
// the subcommand. The result is exactly one action.
namespace tarvik {

using runtime::PermissionMode;

/// Canonical tool names a conversation may offer; absent means every tool.
using AllowedToolSet = std::optional<std::set<std::string>>;

enum class OutputFormat { Text, Json };

namespace action {

struct Version {
  bool operator==(const Version&) const = default;
};
struct Help {
  bool operator==(const Help&) const = default;
};
struct Serve {
  std::string model;
  std::uint16_t port = 3080;
  bool operator==(const Serve&) const = default;
};
struct ControlSocket {
  bool operator==(const ControlSocket&) const = default;
};
struct Acp {
  AllowedToolSet allowed_tools;
  std::string model;
  std::optional<std::string> session_id;
  std::optional<std::string> conversation_id;
  PermissionMode permission_mode = PermissionMode::DangerFullAccess;
  bool operator==(const Acp&) const = default;
};
struct Prompt {
  std::string prompt;
  std::string model;
  OutputFormat output_format = OutputFormat::Text;
  AllowedToolSet allowed_tools;
  PermissionMode permission_mode = PermissionMode::DangerFullAccess;
  bool operator==(const Prompt&) const = default;
};
struct Interactive {
  std::string model;
  AllowedToolSet allowed_tools;
  PermissionMode permission_mode = PermissionMode::DangerFullAccess;
  bool tui = true;
  bool headless = false;
  bool operator==(const Interactive&) const = default;
};

// Subcommands without a payload.
struct DumpManifests {
  bool operator==(const DumpManifests&) const = default;
};
struct BootstrapPlan {
  bool operator==(const BootstrapPlan&) const = default;
};
struct Login {
  bool operator==(const Login&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};
struct Init {
  bool operator==(const Init&) const = default;
};
struct Update {
  bool operator==(const Update&) const = default;
};
struct Uninstall {
  bool operator==(const Uninstall&) const = default;
};

struct Agents {
  std::optional<std::string> args;
  bool operator==(const Agents&) const = default;
};
struct Skills {
  std::optional<std::string> args;
  bool operator==(const Skills&) const = default;
};
struct PrintSystemPrompt {
  std::filesystem::path cwd;
  std::string date;
  bool operator==(const PrintSystemPrompt&) const = default;
};
struct ResumeSession {
  std::string session_path;  // as typed
  std::vector<std::string> commands;
  bool operator==(const ResumeSession&) const = default;
};
// The words after the subcommand word, for the subcommand's own parser.
struct Account {
  std::vector<std::string> words;
  bool operator==(const Account&) const = default;
};
struct Extension {
  std::vector<std::string> words;
  bool operator==(const Extension&) const = default;
};
struct Jail {
  std::vector<std::string> words;
  bool operator==(const Jail&) const = default;
};
struct Doctor {
  bool json = false;
  bool operator==(const Doctor&) const = default;
};
/// `agent run`: what the headless agent runner is given. The working
/// directory is read when the action runs.
struct AgentRun {
  std::string task;  // the task words joined with single spaces, untrimmed
  std::string model;
  AllowedToolSet allowed_tools;
  std::uint64_t max_turns = 30;
  bool verbose = false;
  PermissionMode permission_mode = PermissionMode::DangerFullAccess;
  bool operator==(const AgentRun&) const = default;
};

}  // namespace action

using CliAction =
    std::variant<action::Version, action::Help, action::Serve, action::ControlSocket, action::Acp,
                 action::Prompt, action::Interactive, action::DumpManifests, action::BootstrapPlan,
                 action::Login, action::Logout, action::Whoami, action::Init, action::Update,
                 action::Uninstall, action::Agents, action::Skills, action::PrintSystemPrompt,
                 action::ResumeSession, action::Account, action::Extension, action::Jail,
                 action::Doctor, action::AgentRun>;

/// What the slash-command table makes of a slash command typed as the first
/// word of the command line.
namespace direct_slash {
struct NoCommand {};                           // not a slash command at all
struct UnknownName { std::string name; };      // "/name" the table does not know
struct Help {};
struct Agents { std::optional<std::string> args; };
struct Skills { std::optional<std::string> args; };
struct Doctor {};
struct Other {};                               // known, but only inside the REPL
}  // namespace direct_slash

using DirectSlashCommand =
    std::variant<direct_slash::NoCommand, direct_slash::UnknownName, direct_slash::Help,
                 direct_slash::Agents, direct_slash::Skills, direct_slash::Doctor,
                 direct_slash::Other>;

/// The services of other components that parsing needs.
struct ParseServices {
  /// The model registry's canonical id for a model name.
  std::function<std::string(std::string_view)> resolve_model_alias;
  /// The allowed-tool set for the raw `--allowedTools` values.
  std::function<tl::expected<AllowedToolSet, CliError>(const std::vector<std::string>&)>
      normalize_allowed_tools;
  /// The slash-command table's reading of a command line starting with "/".
  std::function<tl::expected<DirectSlashCommand, CliError>(std::string_view)> parse_slash_command;
  /// Where a warning about the command line's environment goes (one line,
  /// without its line end); none: nowhere.
  std::function<void(std::string_view)> warn;
};

/// The one action for `args` (without the program name). Reads TARVIK_MODEL,
/// TARVIK_DEFAULT_MODEL and TARVIK_PERMISSION_MODE. Every error of the
/// command line itself is of kind Usage; the services' errors come back as
/// they gave them. When the action runs tools in a mode taken from a
/// TARVIK_PERMISSION_MODE that names no mode, `services.warn` is told once.
tl::expected<CliAction, CliError> parse_args(const std::vector<std::string>& args,
                                             const ParseServices& services);

/// A starting permission mode and, when the value it was read from names no
/// mode, the warning that says so.
struct StartingPermissionMode {
  PermissionMode mode = PermissionMode::DangerFullAccess;
  std::optional<std::string> warning;
};

/// The starting mode for TARVIK_PERMISSION_MODE's value (none: unset),
/// trimmed: "read-only", "workspace-write" and "danger-full-access" name
/// their modes; unset and blank give DangerFullAccess. Any other value is
/// a mistake in a setting meant to restrict, so it never grants more than
/// ReadOnly, and the warning names the valid spellings.
StartingPermissionMode permission_mode_from_env(std::optional<std::string_view> value);

/// `permission_mode_from_env` of the process's TARVIK_PERMISSION_MODE.
PermissionMode default_permission_mode();

/// The mode `text` names after trimming ("read-only", "workspace-write",
/// "danger-full-access"); otherwise the usage error quoting `text` untrimmed.
tl::expected<PermissionMode, std::string> parse_permission_mode_arg(std::string_view text);

/// The port of `--serve`: an optional "+" and at least one decimal digit
/// (leading zeros allowed) with a value up to 65535; none otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

/// `words` joined with single spaces and trimmed; none when that is empty.
std::optional<std::string> join_optional_args(const std::vector<std::string>& words);

/// The `system-prompt` payload: the current directory and today's date
/// unless `--cwd` / `--date` give others; the usage error otherwise.
tl::expected<action::PrintSystemPrompt, std::string> parse_system_prompt_args(
    const std::vector<std::string>& words);

/// `doctor` words: only "--json" (any number; JSON when at least one), or
/// "-h"/"--help" for Help; the usage error for any other word.
tl::expected<CliAction, std::string> parse_doctor_args(const std::vector<std::string>& words);

/// `--resume` words: the session path, then words that start with "/" after
/// leading white space; the usage error otherwise.
tl::expected<action::ResumeSession, std::string> parse_resume_args(
    const std::vector<std::string>& words);

/// `agent` words: "run", then the options and task words of `agent run`,
/// with the global model, mode and allowed-tool set as starting values; the
/// usage error otherwise.
tl::expected<action::AgentRun, std::string> parse_agent_args(
    const std::vector<std::string>& words, std::string model, PermissionMode permission_mode,
    AllowedToolSet allowed_tools, const std::function<std::string(std::string_view)>& resolve_model);

}  // namespace tarvik
