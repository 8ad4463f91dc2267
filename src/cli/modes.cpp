/*
 * Builds the table of handlers to which a parsed command-line action is passed, along with the
 * glue several of them need. default_modes sets the parser's callbacks first and then the
 * callables for the actions; these do no work until called, so streams, settings and paths are
 * looked up at that moment. The REPL and the one-shot prompt both get their ReplOptions from
 * repl_options, after the termination handling is in place. A failure leaves in one of two forms:
 * an error value for the caller to report, or text already printed here together with status 1.
 */
#include "cli/modes.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "acp/acp_mode.hpp"
#include "api/providers.hpp"
#include "cli/account_command.hpp"
#include "cli/agent_command.hpp"
#include "cli/build_info.hpp"
#include "cli/doctor.hpp"
#include "cli/extension_command.hpp"
#include "cli/help.hpp"
#include "cli/init_command.hpp"
#include "cli/jail_command.hpp"
#include "cli/manifest_harness.hpp"
#include "cli/release.hpp"
#include "cli/resume.hpp"
#include "cli/tui_launcher.hpp"
#include "cli/uninstall.hpp"
#include "commands/definitions.hpp"
#include "commands/handler.hpp"
#include "commands/slash.hpp"
#include "control/server.hpp"
#include "config/config.hpp"
#include "config/config_paths.hpp"
#include "config/process_settings.hpp"
#include "engine/prompt.hpp"
#include "headless/headless.hpp"
#include "plugins/manager.hpp"
#include "repl/live_cli.hpp"
#include "server/server.hpp"
#include "support/clock.hpp"
#include "support/process.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/registry.hpp"

namespace tarvik {
namespace {

template <class Action>
ModeEntry<Action> not_built(std::string what) {
  return [what = std::move(what)](const Action&) -> RunResult {
    return tl::make_unexpected(unavailable(what));
  };
}

// The account and workspace flows the REPL's commands call.
ReplResult<void> as_repl_result(RunResult result, std::string_view what) {
  // The REPL's result has no room for a status, so three outcomes become two: an error keeps its
  // message, a nonzero status becomes an error text, and 0 is success. For "login" and status 2
  // the text is "login failed (status 2)". The error test comes first because `*result` may be
  // read only when there is a value.
  if (!result) return tl::make_unexpected(ReplError{result.error().message});
  if (*result != 0) return tl::make_unexpected(ReplError{fmt::format("{} failed (status {})", what, *result)});
  return {};
}

// Gathers what a session takes from the process, for run_repl_mode and run_prompt_mode alike. The
// working directory is the one step whose failure is returned, and it comes first, before any
// option is filled. The model and the tool set arrive by value and are moved in.
tl::expected<ReplOptions, CliError> repl_options(std::string model, AllowedToolSet allowed_tools,
                                                 PermissionMode permission_mode) {
  auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(failure(cwd.error().message()));
  const auto os = runtime::current_os_name_and_version();
  ReplOptions options;
  options.model = std::move(model);
  options.allowed_tools = std::move(allowed_tools);
  options.permission_mode = permission_mode;
  options.cwd = std::move(*cwd);
  // The date is read once, in UTC, while the two clocks below are handed over as functions to be
  // called later. A session that runs past midnight therefore still has the starting date in its
  // options.
  options.today = support::today_utc();
  options.os_name = os.name;
  options.os_version = os.version;
  options.no_color = runtime::no_color_requested();
  // A program reading our output wants the answer, not the terminal's
  // decorations.
  options.plain_output = ::isatty(STDOUT_FILENO) == 0;
  options.now_millis = support::now_millis;
  options.now_seconds = support::now_seconds;
  // These callbacks give the REPL the same flows as the login, logout and init entries of
  // default_modes. `stdout` is named inside the lambda body, so init writes to the stream in place
  // when it runs, not to the one in place now.
  options.services.login = [] { return as_repl_result(run_account_login({}, {}), "login"); };
  options.services.logout = [] { return as_repl_result(run_logout({}), "logout"); };
  options.services.init = [] { return as_repl_result(run_init(stdout), "init"); };
  options.version = cli::build_info::kVersion;
  options.version_report = version_report();
  options.about = {cli::build_info::kVersion, cli::build_info::kBuildDate, cli::build_info::kGitSha,
                   cli::build_info::kTarget};
  options.search_path = runtime::program_search_path(runtime::EnvForm::Text);
  options.executable = running_executable;
  return options;
}

// The front ends that run in this process end their running programs'
// groups (git and its hooks, the engine's hooks, a tool's command) before a
// termination signal ends them, as headless and ACP mode do: a logout or a
// service stop must not leave git holding the repository's index lock.
void stop_programs_on_termination() { support::stop_groups_on_termination_signals(); }

// The termination handling is installed before the session can start a program, so that none runs
// without it. The options are moved into the session, which owns them from then on. A session
// error carries just a message and is wrapped as a CliError; an orderly end is status 0.
RunResult run_repl_mode(const action::Interactive& request) {
  stop_programs_on_termination();
  auto options = repl_options(request.model, request.allowed_tools, request.permission_mode);
  if (!options) return tl::make_unexpected(options.error());
  auto done = run_repl(std::move(*options));
  if (!done) return tl::make_unexpected(failure(done.error().message));
  return 0;
}

// Runs one turn for the given prompt and ends, with the same set-up as the REPL. Creating the
// session and running the turn can each fail, and both failures come back as an error value with
// the session's own message.
RunResult run_prompt_mode(const action::Prompt& request) {
  stop_programs_on_termination();
  auto options = repl_options(request.model, request.allowed_tools, request.permission_mode);
  if (!options) return tl::make_unexpected(options.error());
  auto cli = LiveCli::create(std::move(*options));
  if (!cli) return tl::make_unexpected(failure(cli.error().message));
  // Json is the one format singled out; whatever else the request holds is answered as text.
  const auto format = request.output_format == OutputFormat::Json ? PromptOutput::Json : PromptOutput::Text;
  if (auto done = cli->run_turn_with_output(request.prompt, format); !done) {
    return tl::make_unexpected(failure(done.error().message));
  }
  return 0;
}

}  // namespace

// Translates the slash parser's variant into the smaller set of cases the argument parser works
// with. A line the parser doesn't accept becomes NoCommand, and a command it knows but that has no
// case of its own here becomes Other. Neither is an error: this function does not use the error
// side of its return type.
tl::expected<DirectSlashCommand, CliError> direct_slash_command(std::string_view line) {
  const auto parsed = commands::SlashCommand::parse(line);
  if (!parsed) return DirectSlashCommand{direct_slash::NoCommand{}};
  using namespace commands::slash;
  // Unqualified names from here on are the parser's alternatives, while those behind
  // `direct_slash::` are the results. Agents and Skills keep their arguments and Unknown keeps the
  // name that was typed; the other cases carry nothing over.
  if (std::holds_alternative<Help>(parsed->value)) return DirectSlashCommand{direct_slash::Help{}};
  if (auto* agents = std::get_if<Agents>(&parsed->value)) return DirectSlashCommand{direct_slash::Agents{agents->args}};
  if (auto* skills = std::get_if<Skills>(&parsed->value)) return DirectSlashCommand{direct_slash::Skills{skills->args}};
  if (std::holds_alternative<Doctor>(parsed->value)) return DirectSlashCommand{direct_slash::Doctor{}};
  if (auto* unknown = std::get_if<Unknown>(&parsed->value))
    return DirectSlashCommand{direct_slash::UnknownName{unknown->name}};
  return DirectSlashCommand{direct_slash::Other{}};
}

// Joins the rendered help block with one row for each command that a resumed session supports.
// Rows keep the order of the command table.
SlashCommandHelp slash_command_help() {
  SlashCommandHelp help{commands::render_slash_command_help(), {}};
  for (const auto* spec : commands::resume_supported_slash_commands()) {
    // The row holds its own strings, copied from the table's entry. The hint stays empty for a
    // command without one, which differs from a hint that is an empty text.
    ResumeSafeCommand command{std::string(spec->name), std::nullopt};
    if (spec->argument_hint) command.argument_hint = std::string(*spec->argument_hint);
    help.resume_safe.push_back(std::move(command));
  }
  return help;
}

// Shared body of the agents and skills subcommands, which differ just in the handler passed in.
// Failures are printed on `err` here and returned as status 1, not as an error value, so the
// caller has nothing left to report.
static RunResult run_definitions(const std::optional<std::string>& args,
                          tl::expected<std::string, support::IoError> (*handler)(
                              const std::optional<std::string>&, const std::filesystem::path&),
                          std::FILE* out, std::FILE* err) {
  const auto cwd = runtime::turn_working_dir();
  if (!cwd) {
    fmt::print(err, "[error] {}\n", cwd.error().message());
    return 1;
  }
  auto text = handler(args, *cwd);
  if (!text) {
    fmt::print(err, "[error] {}\n", text.error().message);
    return 1;
  }
  fmt::print(out, "{}\n", *text);
  return 0;
}

// Installed as a callback of the argument parser, so each failure on the way is turned into a
// usage error, even one from the working directory or the configuration. The order is fixed by
// what each step needs: the directory for the configuration, the configuration for the plugins,
// and the plugins for the registry that knows the tool names.
tl::expected<AllowedToolSet, CliError> normalize_allowed_tools(const std::vector<std::string>& raw) {
  const auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(usage_error(cwd.error().message()));
  const auto config_home = runtime::default_config_home();
  // The plugins an untrusted workspace names are not looked at either.
  auto config = runtime::ConfigLoader{*cwd, config_home}.load(runtime::judge_workspace_trust(*cwd));
  if (!config) return tl::make_unexpected(usage_error(config.error().message));
  // Problems are named when the engine is built; the names here only
  // check the flag's values.
  const auto registry = tools::registry_with_enabled_plugins(
      plugins::plugin_manager_config(config->feature_config.plugins, *cwd, config_home), nullptr);
  auto allowed = registry.normalize_allowed_tools(raw);
  if (!allowed) return tl::make_unexpected(usage_error(allowed.error().message));
  return *allowed;
}

// Trust is judged for the directory named in the request, which need not be the one the process
// runs in. The prompt is built whole before anything goes to `out`, so a failure leaves no partial
// prompt there.
RunResult print_system_prompt(const action::PrintSystemPrompt& request, std::FILE* out,
                              std::FILE* err) {
  const auto os = runtime::current_os_name_and_version();
  auto sections = runtime::load_system_prompt(request.cwd, request.date, os.name, os.version,
                                              runtime::PromptWorkspace{runtime::judge_workspace_trust(request.cwd)});
  if (!sections) {
    fmt::print(err, "failed to build system prompt: {}\n", sections.error().message);
    return 1;
  }
  std::string text;
  for (const auto& section : *sections) {
    // The separator goes in front of a section once there is text before it: "A" and "B" give
    // "A\n\nB" with nothing at either end. An empty section at the start adds nothing, but one
    // between two others still gets its separator, which leaves four line breaks in a row.
    if (!text.empty()) text += "\n\n";
    text += section;
  }
  fmt::print(out, "{}\n", text);
  return 0;
}

// The server serves until the process ends: whatever returns is a failure.
// Its start-up failures are reported here, whole, not as a usage error.
RunResult run_api_server(std::uint16_t port, std::FILE* err) {
  const auto failed = server::run(server::serve_options_from_environment(port));
  // A fatal failure's message is printed as it stands; any other gets the "API server error: "
  // prefix. Both end in status 1.
  if (failed.fatal) {
    fmt::print(err, "{}\n", failed.message);
  } else {
    fmt::print(err, "API server error: {}\n", failed.message);
  }
  return 1;
}

// The HTTP API as /localai runs it beside an orchestrator, until the
// orchestrator drops it. The server prints its own banner and diagnostics
// on standard error.
tl::expected<orchestrator::ApiServerHandle, std::string> start_api_server_beside(std::uint16_t port) {
  // Unlike run_api_server this returns once the server has started, so the caller can go on with
  // its own work. ACP and headless mode both receive this function and choose when to call it.
  auto started = server::Server::start(server::serve_options_from_environment(port));
  if (!started) return tl::make_unexpected(std::move(started.error().message));
  // Ownership of the running server moves into the handle.
  return orchestrator::ApiServerHandle(std::move(*started));
}

RunResult run_control_socket() {
  control_socket::ServerOptions options;
  options.home = runtime::control_home();
  options.executable = running_executable;
  // The server has no orderly end: whatever returns is the failure.
  return tl::make_unexpected(failure(fmt::format("control socket error: {}", control_socket::run(std::move(options)))));
}

// Fills the table field by field. Settings such as the release host or the default permission mode
// are read inside the lambdas, so an unused subcommand costs no lookup and can't fail at start-up.
Modes default_modes(std::vector<std::string> process_args) {
  Modes m;
  m.parse.resolve_model_alias = api::resolve_model_alias;
  m.parse.normalize_allowed_tools = normalize_allowed_tools;
  m.parse.parse_slash_command = direct_slash_command;
  m.parse.warn = [](std::string_view line) {
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
  };
  // The field allows for a missing table, hence the optional; here it always holds a value.
  m.slash_help = [] { return std::optional<SlashCommandHelp>{slash_command_help()}; };

  m.serve = [](const action::Serve& request) { return run_api_server(request.port, stderr); };
  m.control_socket = [](const action::ControlSocket&) { return run_control_socket(); };
  m.acp = [](const action::Acp& request) -> RunResult {
    // The options are filled by position, so the values must stay in the order of the struct's
    // fields.
    auto served = run_acp_server(
        AcpModeOptions{request.model, request.session_id, request.conversation_id, request.allowed_tools,
                       request.permission_mode, running_executable, start_api_server_beside});
    if (!served) return tl::make_unexpected(failure(served.error().message));
    return 0;
  };
  // The headless, tui and repl entries take the same Interactive action; which of them runs is
  // decided by the code that calls the table.
  m.headless = [](const action::Interactive& request) -> RunResult {
    auto ran = run_headless(request.model, request.allowed_tools, request.permission_mode, running_executable,
                            start_api_server_beside);
    if (!ran) return tl::make_unexpected(failure(std::move(ran.error().message)));
    return 0;
  };
  // The arguments are moved into this entry, so `process_args` must not be read after this line.
  // The lambda keeps its own copy and can be called more than once.
  m.tui = [args = std::move(process_args)](const action::Interactive&) {
    return run_tui(args, stderr);
  };
  m.repl = run_repl_mode;
  m.prompt = run_prompt_mode;
  m.resume = [](const action::ResumeSession& request) {
    ResumeServices services{render_repl_help, default_permission_mode()};
    return run_resume(request, services, stdout, stderr);
  };
  m.doctor = [](const action::Doctor& request) { return run_doctor(request.json, stdout); };
  m.whoami = [](const action::Whoami&) { return run_whoami({}); };
  m.account = [](const action::Account& request) { return run_account_command(request.words, {}); };
  m.jail = [](const action::Jail& request) { return run_jail_cli(request.words, stdout, stderr); };
  m.extension = [](const action::Extension& request) {
    return run_extension_cli(request.words, {runtime::extension_install::user_extensions_root(), stderr}, stdout);
  };
  m.uninstall = [](const action::Uninstall&) { return run_uninstall(uninstall_facts(), STDIN_FILENO, stdout); };
  // The termination handling is installed here, ahead of the command, as run_repl_mode and
  // run_prompt_mode do for themselves.
  m.agent_run = [](const action::AgentRun& request) {
    stop_programs_on_termination();
    return run_agent_command(request);
  };
  // The same flow as the REPL's login service, but its result is returned untouched, so a nonzero
  // status reaches the caller as a number instead of an error text.
  m.login = [](const action::Login&) { return run_account_login({}, {}); };
  m.logout = [](const action::Logout&) { return run_logout({}); };
  m.init = [](const action::Init&) { return run_init(stdout); };
  // An executable that can't be found is passed on as an empty optional; run_update deals with it
  // after the download.
  m.update = [](const action::Update&) {
    return run_update(configured_release_host(), current_executable(), stdout);
  };
  m.agents = [](const action::Agents& request) {
    return run_definitions(request.args, commands::handle_agents_slash_command, stdout, stderr);
  };
  m.skills = [](const action::Skills& request) {
    return run_definitions(request.args, commands::handle_skills_slash_command, stdout, stderr);
  };
  m.print_system_prompt = [](const action::PrintSystemPrompt& request) {
    return print_system_prompt(request, stdout, stderr);
  };
  m.bootstrap_plan = [](const action::BootstrapPlan&) { return run_bootstrap_plan(stdout); };
  m.dump_manifests = [](const action::DumpManifests&) {
    return run_dump_manifests(build_workspace_dir(), stdout, stderr);
  };
  return m;
}

}  // namespace tarvik
