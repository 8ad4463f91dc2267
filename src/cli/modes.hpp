#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/cli_error.hpp"
#include "cli/help.hpp"

// The entry points `run` hands each action to. Most modes and subcommands
// belong to other components; an entry whose component is not part of this
// build answers "<mode> is not available in this build" (status 1), and
// wiring the component in replaces that one entry in `default_modes`.
namespace tarvik {

template <class Action>
using ModeEntry = std::function<RunResult(const Action&)>;

struct Modes {
  ParseServices parse;
  /// The slash-command table's part of the help; none without the table.
  std::function<std::optional<SlashCommandHelp>()> slash_help;

  ModeEntry<action::Serve> serve;
  ModeEntry<action::ControlSocket> control_socket;
  ModeEntry<action::Acp> acp;
  ModeEntry<action::Interactive> headless;
  ModeEntry<action::Interactive> tui;
  ModeEntry<action::Interactive> repl;
  ModeEntry<action::Prompt> prompt;
  ModeEntry<action::ResumeSession> resume;
  ModeEntry<action::Doctor> doctor;
  ModeEntry<action::Whoami> whoami;
  ModeEntry<action::Account> account;
  ModeEntry<action::Jail> jail;
  ModeEntry<action::Extension> extension;
  ModeEntry<action::Uninstall> uninstall;
  ModeEntry<action::AgentRun> agent_run;
  ModeEntry<action::Login> login;
  ModeEntry<action::Logout> logout;
  ModeEntry<action::Init> init;
  ModeEntry<action::Update> update;
  ModeEntry<action::Agents> agents;
  ModeEntry<action::Skills> skills;
  ModeEntry<action::PrintSystemPrompt> print_system_prompt;
  ModeEntry<action::BootstrapPlan> bootstrap_plan;
  ModeEntry<action::DumpManifests> dump_manifests;
};

/// The entries of this build. `process_args` (without the program name) are
/// what the terminal UI is started with.
Modes default_modes(std::vector<std::string> process_args);

/// The allowed-tool set for the raw `--allowedTools` values, checked against
/// the workspace's configuration and the tools of its enabled plugins: the
/// current directory, the layered configuration and the plugins are read
/// even without values, and their failure is the error (kind Usage, the
/// failing step's text). No values give no set.
/// The slash-command table's reading of a command line starting with "/".
tl::expected<DirectSlashCommand, CliError> direct_slash_command(std::string_view line);

/// The table's help block and its resume-safe rows, for `--help`.
SlashCommandHelp slash_command_help();

tl::expected<AllowedToolSet, CliError> normalize_allowed_tools(const std::vector<std::string>& raw);

/// `system-prompt`: the prompt sections for the action's directory and date
/// on this system, joined by blank lines, on `out`. When the prompt can't be
/// built: "failed to build system prompt: <reason>" on `err` and status 1.
/// `--control-socket`: serves the control socket of the user's control home
/// until it fails; the error reads "control socket error: <reason>".
RunResult run_control_socket();

RunResult print_system_prompt(const action::PrintSystemPrompt& request, std::FILE* out,
                              std::FILE* err);

}  // namespace tarvik
