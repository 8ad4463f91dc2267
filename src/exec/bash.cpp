#include "exec/bash.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/config_paths.hpp"
#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
#include "exec/process_limit.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_write.hpp"
#include "support/os_error.hpp"
#include "support/output_capture.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The cancel check of the scope this thread is in, if any.
thread_local std::function<bool()> t_command_cancelled;

// A start through `sh` that prints the new process's id and exits at once,
// so the engine reaps the launcher and the system's reaper adopts the job.
// The existence check turns a missing program into a start failure instead
// of an id of a process that dies at once. Like any `cmd &` in a script, the
// job ignores SIGINT and SIGQUIT.
constexpr std::string_view kDetachScript =
    "command -v \"$1\" >/dev/null 2>&1 || exit 127\n"
    "\"$@\" </dev/null >/dev/null 2>&1 &\n"
    "echo $!";

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

support::IoError io_failure(std::string message) { return support::IoError{std::move(message), 0}; }

tl::expected<BashCommandOutput, support::IoError> run_foreground(const support::Command& command,
                                                                 const BashCommandInput& input,
                                                                 const SandboxStatus& status,
                                                                 const support::CommandLimits& limits = {});
tl::expected<BashCommandOutput, support::IoError> execute_confined_bash(const BashCommandInput& input,
                                                                        const fs::path& workspace,
                                                                        const HostedExecutionContext& context);

BashCommandOutput background_output(const BashCommandInput& input, pid_t pid, const SandboxStatus& status) {
  BashCommandOutput out;
  out.background_task_id = std::to_string(pid);
  out.backgrounded_by_user = false;
  out.assistant_auto_backgrounded = false;
  out.dangerously_disable_sandbox = input.dangerously_disable_sandbox;
  out.no_output_expected = true;
  out.sandbox_status = status;
  return out;
}

}  // namespace

support::DecodeStatus decode_json(support::JsonSource& src, BashCommandInput& out) {
  using support::field;
  return support::read_record(src, out, "BashCommandInput", field("command", &BashCommandInput::command),
                              field("timeout", &BashCommandInput::timeout),
                              field("description", &BashCommandInput::description),
                              field("run_in_background", &BashCommandInput::run_in_background),
                              field("dangerouslyDisableSandbox", &BashCommandInput::dangerously_disable_sandbox),
                              field("namespaceRestrictions", &BashCommandInput::namespace_restrictions),
                              field("isolateNetwork", &BashCommandInput::isolate_network),
                              field("filesystemMode", &BashCommandInput::filesystem_mode),
                              field("allowedMounts", &BashCommandInput::allowed_mounts));
}

void to_json(nlohmann::ordered_json& out, const BashCommandOutput& output) {
  out = nlohmann::ordered_json::object();
  out["stdout"] = output.stdout_text;
  out["stderr"] = output.stderr_text;
  out["rawOutputPath"] = or_null(output.raw_output_path);
  out["interrupted"] = output.interrupted;
  out["isImage"] = or_null(output.is_image);
  out["backgroundTaskId"] = or_null(output.background_task_id);
  out["backgroundedByUser"] = or_null(output.backgrounded_by_user);
  out["assistantAutoBackgrounded"] = or_null(output.assistant_auto_backgrounded);
  out["dangerouslyDisableSandbox"] = or_null(output.dangerously_disable_sandbox);
  out["returnCodeInterpretation"] = or_null(output.return_code_interpretation);
  out["noOutputExpected"] = or_null(output.no_output_expected);
  if (output.structured_content) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : *output.structured_content) items.push_back(nlohmann::ordered_json(item));
    out["structuredContent"] = std::move(items);
  } else {
    out["structuredContent"] = nullptr;
  }
  out["persistedOutputPath"] = or_null(output.persisted_output_path);
  out["persistedOutputSize"] = or_null(output.persisted_output_size);
  out["sandboxStatus"] = or_null(output.sandbox_status);
}

std::string render_bash_output(const BashCommandOutput& output) {
  nlohmann::ordered_json json;
  to_json(json, output);
  return support::to_pretty(json);
}

std::optional<milliseconds> time_limit_from_millis(std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto headroom =
      std::chrono::duration_cast<milliseconds>(Clock::duration::max() - Clock::now().time_since_epoch());
  // The deadline is added to a start taken a little later, so keep a margin.
  constexpr std::int64_t kMargin = 24LL * 3600 * 1000;
  if (headroom.count() <= kMargin || timeout_ms > static_cast<std::uint64_t>(headroom.count() - kMargin)) {
    return std::nullopt;
  }
  return milliseconds(static_cast<std::int64_t>(timeout_ms));
}

std::string timeout_message(std::uint64_t timeout_ms) {
  return fmt::format("Command exceeded timeout of {} ms", timeout_ms);
}

std::string stderr_with_timeout(std::string_view stderr_text, std::uint64_t timeout_ms) {
  const std::string message = timeout_message(timeout_ms);
  if (support::trim_unicode(stderr_text).empty()) return message;
  return fmt::format("{}\n{}", support::trim_end_unicode(stderr_text), message);
}

std::string stderr_with_cancel(std::string_view stderr_text) {
  std::string err(stderr_text);
  if (!err.empty() && err.back() != '\n') err += '\n';
  return err + std::string(kCommandCancelledText);
}

std::string lost_watcher_message(const support::ProcessResult& result, std::string_view out, std::string_view err) {
  std::string text = support::watcher_lost_text(result);
  if (!support::trim_unicode(out).empty()) text += fmt::format("\nPartial output:\n{}", out);
  if (!support::trim_unicode(err).empty()) text += fmt::format("\nPartial error output:\n{}", err);
  return text;
}

SandboxRequest sandbox_request_for(const BashCommandInput& input, const SandboxConfig& config) {
  SandboxRequest request;
  if (input.dangerously_disable_sandbox) {
    request.enabled = !*input.dangerously_disable_sandbox;
  } else {
    request.enabled = config.enabled.value_or(true);
  }
  request.namespace_restrictions = input.namespace_restrictions.value_or(config.namespace_restrictions.value_or(true));
  request.network_isolation = input.isolate_network.value_or(config.network_isolation.value_or(false));
  request.filesystem_mode =
      input.filesystem_mode.value_or(config.filesystem_mode.value_or(FilesystemIsolationMode::WorkspaceOnly));
  request.allowed_mounts = input.allowed_mounts ? *input.allowed_mounts : config.allowed_mounts;
  return request;
}

support::Command prepare_bash_command(std::string_view command_line, const fs::path& cwd,
                                      const SandboxStatus& status, bool create_sandbox_dirs) {
  const fs::path home = cwd / ".sandbox-home";
  const fs::path tmp = cwd / ".sandbox-tmp";
  if (create_sandbox_dirs) {
    // Made beneath the workspace as it was opened (the folder the turn
    // holds, whatever its name leads to by now); one that is a link out of
    // it is not made.
    if (auto door = support::Beneath::open(cwd)) {
      [[maybe_unused]] const auto made_home = door->create_directories(".sandbox-home");
      [[maybe_unused]] const auto made_tmp = door->create_directories(".sandbox-tmp");
    }
  }

  support::Command command;
  // A held workspace is where the shell starts (and what its sandbox
  // binds), whatever its name leads to by now. One that cannot be opened
  // stays named, and the process starter says why nothing starts there.
  if (!support::start_in(command, cwd)) command.cwd = cwd;
  // The shell reads no start file: HOME is a folder of the workspace, and a
  // `.profile` or `.bashrc` a repository ships there (or a BASH_ENV or ENV
  // naming one) would run before the command, with tarvik's environment.
  command.env.unset = {"BASH_ENV", "ENV"};
  if (auto wrapper = build_linux_sandbox_command(command_line, cwd, status)) {
    command.argv.push_back(std::move(wrapper->program));
    for (auto& arg : wrapper->args) command.argv.push_back(std::move(arg));
    for (auto& [name, value] : wrapper->env) command.env.set[name] = std::move(value);
    return command;
  }
  command.argv = {"sh", "-c", std::string(command_line)};
  if (status.filesystem_active) {
    const std::string tmp_text = support::utf8_lossy(tmp.native());
    command.env.set["HOME"] = support::utf8_lossy(home.native());
    command.env.set["TMP"] = tmp_text;
    command.env.set["TEMP"] = tmp_text;
    command.env.set["TMPDIR"] = tmp_text;
  }
  return command;
}

tl::expected<BashCommandOutput, support::IoError> execute_bash(BashCommandInput input) {
  auto cwd = turn_working_dir();
  if (!cwd) {
    return tl::make_unexpected(support::IoError{support::os_error_text(cwd.error()), cwd.error().value()});
  }

  if (auto context = current_hosted_execution_context(); context && (context->hosted || context->confine_commands)) {
    return execute_confined_bash(input, *cwd, *context);
  }

  // A broken configuration must not take the shell away: the sandbox then
  // runs on its defaults. A workspace that is not trusted can't loosen it.
  SandboxConfig config;
  if (auto loaded = ConfigLoader{*cwd, default_config_home()}.load(judge_workspace_trust(*cwd))) {
    config = loaded->feature_config.sandbox;
  }

  const SandboxRequest request = sandbox_request_for(input, config);
  const SandboxStatus status = resolve_sandbox_status_for_request(request, *cwd);

  if (input.run_in_background.value_or(false)) {
    auto pid = start_detached(prepare_bash_command(input.command, *cwd, status, false));
    if (!pid) return tl::make_unexpected(std::move(pid.error()));
    return background_output(input, *pid, status);
  }
  return execute_bash_foreground(input, *cwd, status);
}

CommandCancelScope::CommandCancelScope(std::function<bool()> cancelled)
    : previous_(std::exchange(t_command_cancelled, std::move(cancelled))) {}

CommandCancelScope::~CommandCancelScope() { t_command_cancelled = std::move(previous_); }

bool command_cancel_requested() { return t_command_cancelled && t_command_cancelled(); }

std::function<bool()> current_command_cancel() { return t_command_cancelled; }

tl::expected<BashCommandOutput, support::IoError> execute_bash_foreground(const BashCommandInput& input,
                                                                          const fs::path& cwd,
                                                                          const SandboxStatus& status) {
  const support::Command command = prepare_bash_command(input.command, cwd, status, true);
  support::CommandLimits limits;
  // A stop must reach the shell in the sandbox while bwrap stays: bwrap's
  // end would kill the shell's programs before git, say, took its lock away.
  limits.sandbox = command.argv.front() == "bwrap";
  return run_foreground(command, input, status, limits);
}

namespace {

tl::expected<BashCommandOutput, support::IoError> run_foreground(const support::Command& command,
                                                                 const BashCommandInput& input,
                                                                 const SandboxStatus& status,
                                                                 const support::CommandLimits& limits) {
  support::RunOptions options;
  options.limits = limits;
  options.keep_head_and_tail = support::kMaxToolOutputBytes;
  options.grace = support::command_stop_grace();
  // A job the command left running in the background may still be writing;
  // its output belongs to this call until it closes the output.
  options.read_until_output_closes = true;
  if (input.timeout) options.deadline = time_limit_from_millis(*input.timeout);
  // Copied: the check must stay the same for the whole run.
  if (t_command_cancelled) options.cancel = t_command_cancelled;
  // A command is the call's: it must not run on once the engine is gone.
  options.end_with_engine = true;

  auto result = support::run_process(command, options);
  if (!result) return tl::make_unexpected(io_failure(std::move(result.error().message)));

  BashCommandOutput out;
  out.dangerously_disable_sandbox = input.dangerously_disable_sandbox;
  out.sandbox_status = status;
  const std::string stdout_text = support::head_tail_text(result->out, result->out_omitted, result->out_tail);
  const std::string stderr_text = support::head_tail_text(result->err, result->err_omitted, result->err_tail);
  if (result->timed_out) {
    out.stdout_text = stdout_text;
    out.stderr_text = stderr_with_timeout(stderr_text, input.timeout.value_or(0));
    out.interrupted = true;
    out.return_code_interpretation = "timeout";
    out.no_output_expected = true;
    return out;
  }
  if (result->cancelled) {
    out.stdout_text = stdout_text;
    out.stderr_text = stderr_with_cancel(stderr_text);
    out.interrupted = true;
    return out;
  }
  // Its status is the watcher's, not the command's: whatever the command
  // did, it did not succeed.
  if (result->watcher_lost) return tl::make_unexpected(io_failure(lost_watcher_message(*result, stdout_text, stderr_text)));
  out.stdout_text = stdout_text;
  out.stderr_text = stderr_text;
  if (result->exit_code && *result->exit_code != 0) {
    out.return_code_interpretation = fmt::format("exit_code:{}", *result->exit_code);
  }
  out.no_output_expected =
      support::trim_unicode(out.stdout_text).empty() && support::trim_unicode(out.stderr_text).empty();
  return out;
}

// A server turn's command runs in the sandbox whatever the configuration
// or the call asks, where the server's configuration home (its store, keys
// and every tenant's folders) cannot be seen, with none of the server's
// environment and within the confinement's limits. A hosted tenant is a
// stranger to this machine: a scratch folder of its own is the only place
// it writes, its workspace is there to read, and it has no network. A local
// server's turn writes its workspace and keeps the network. No sandbox, no
// command.
tl::expected<BashCommandOutput, support::IoError> execute_confined_bash(const BashCommandInput& input,
                                                                        const fs::path& workspace,
                                                                        const HostedExecutionContext& context) {
  if (input.run_in_background.value_or(false)) {
    // A detached job would outlive the call's scratch folder, its limits and
    // its cancel.
    return tl::make_unexpected(io_failure(context.hosted ? "background commands are not available in hosted sessions"
                                                         : "background commands are not available in server sessions"));
  }
  auto scratch = ConfinedScratch::create(context.hosted ? "hosted-shell" : "server-shell");
  if (!scratch) return tl::make_unexpected(io_failure(std::move(scratch.error())));
  ConfinedRun run{scratch->path(), {}, workspace};
  // The folder the turn holds, bound by its descriptor: a name swapped for
  // a link since the turn started leads the shell nowhere else.
  auto held = support::folder_descriptor(workspace);
  if (!held) {
    return tl::make_unexpected(
        io_failure(fmt::format("the turn's folder cannot be opened: {}", held.error().message)));
  }
  run.held = std::make_shared<const support::UniqueFd>(std::move(*held));
  run.held_path = workspace;
  if (context.hosted) {
    run.readable = {workspace};
  } else {
    run.also_writable = {workspace};
    run.hidden = {context.config_home};
    if (context.managed_home) run.hidden.push_back(*context.managed_home);
    run.network = true;
  }
  auto confined = build_confined_command({"sh", "-c", input.command}, run);
  if (!confined) {
    return tl::make_unexpected(io_failure(fmt::format(
        "{} commands run only inside a sandbox, and this machine has none (bwrap is not installed)",
        context.hosted ? "hosted" : "server")));
  }
  // A local server's own user runs its own code: its sandbox hides the
  // configuration home, and a missing pids or memory cgroup is no reason to
  // refuse.
  auto group = ConfinedGroup::for_confined_run(kConfinedMaxProcesses, kConfinedMaxMemory, context.hosted);
  if (!group) return tl::make_unexpected(io_failure(std::move(group.error())));

  SandboxRequest request;
  request.network_isolation = !run.network;
  SandboxStatus status = resolve_sandbox_status_for_request(request, workspace);
  status.supported = status.active = status.namespace_active = true;
  status.network_active = !run.network;

  support::Command command;
  command.cwd = workspace;
  command.folder = run.held;
  command.argv.push_back(std::move(confined->program));
  command.argv.insert(command.argv.end(), confined->args.begin(), confined->args.end());
  command.env.replace = true;
  for (auto& [name, value] : inherited_environment()) {
    if (name == "PATH" || name == "LANG" || name == "LC_ALL" || name == "LC_CTYPE") {
      command.env.set.emplace(name, std::move(value));
    }
  }
  const std::string scratch_text = support::utf8_lossy(scratch->path().native());
  for (const char* name : {"HOME", "TMPDIR", "TMP", "TEMP"}) command.env.set[name] = scratch_text;
  for (auto& [name, value] : confined->env) command.env.set[name] = std::move(value);

  // However long the call asked for, a confined command ends at the cap.
  BashCommandInput bounded = input;
  const auto cap = static_cast<std::uint64_t>(kConfinedMaxWallTime.count());
  bounded.timeout = std::min(input.timeout.value_or(cap), cap);
  support::CommandLimits limits = confined_limits();
  if (*group) (*group)->enter(limits);
  return run_foreground(command, bounded, status, limits);
}

}  // namespace

tl::expected<pid_t, support::IoError> start_detached(const support::Command& command) {
  if (command.argv.empty()) return tl::make_unexpected(io_failure("start: empty command"));
  support::Command launcher = command;
  launcher.argv = {"sh", "-c", std::string(kDetachScript), "sh"};
  launcher.argv.insert(launcher.argv.end(), command.argv.begin(), command.argv.end());

  auto result = support::run_process(launcher);
  if (!result) return tl::make_unexpected(io_failure(std::move(result.error().message)));
  const std::string& program = command.argv.front();
  if (result->exit_code == 127) {
    return tl::make_unexpected(
        io_failure(fmt::format("spawn {}: {}", program, std::generic_category().message(ENOENT))));
  }
  const std::string_view text = support::trim_unicode(result->out);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return tl::make_unexpected(io_failure(fmt::format("spawn {}: the launcher reported no process id", program)));
  }
  return pid;
}

}  // namespace runtime
