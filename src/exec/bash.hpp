#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A result record holds JSON values by value (`structured_content`), so the
// full type is needed wherever the record is copied or destroyed.
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "exec/sandbox.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/process.hpp"

// The `bash` tool: one `sh -c` command line in the workspace, in the
// foreground with an optional time limit or detached in the background,
// inside the sandbox wrapper whenever the sandbox is active.
namespace runtime {

/// The tool input. Optional keys given as null count as absent.
struct BashCommandInput {
  std::string command;
  std::optional<std::uint64_t> timeout;  // milliseconds, foreground only
  std::optional<std::string> description;
  std::optional<bool> run_in_background;
  std::optional<bool> dangerously_disable_sandbox;  // key "dangerouslyDisableSandbox"
  std::optional<bool> namespace_restrictions;       // key "namespaceRestrictions"
  std::optional<bool> isolate_network;              // key "isolateNetwork"
  std::optional<FilesystemIsolationMode> filesystem_mode;    // key "filesystemMode"
  std::optional<std::vector<std::string>> allowed_mounts;    // key "allowedMounts"
};

/// Reads the record from an object (unknown keys skipped) or from an array
/// of its nine values in order; errors use the shared reader texts.
support::DecodeStatus decode_json(support::JsonSource& src, BashCommandInput& out);

/// The result of the shell tool and of the PowerShell tool. Every member is
/// always written; absent values as null.
struct BashCommandOutput {
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  std::optional<std::string> raw_output_path;
  bool interrupted = false;
  std::optional<bool> is_image;
  std::optional<std::string> background_task_id;
  std::optional<bool> backgrounded_by_user;
  std::optional<bool> assistant_auto_backgrounded;
  std::optional<bool> dangerously_disable_sandbox;
  std::optional<std::string> return_code_interpretation;
  std::optional<bool> no_output_expected;
  std::optional<std::vector<nlohmann::json>> structured_content;
  std::optional<std::string> persisted_output_path;
  std::optional<std::uint64_t> persisted_output_size;
  std::optional<SandboxStatus> sandbox_status;
};

/// The fifteen keys in their fixed order ("stdout", "stderr", "rawOutputPath",
/// "interrupted", "isImage", "backgroundTaskId", "backgroundedByUser",
/// "assistantAutoBackgrounded", "dangerouslyDisableSandbox",
/// "returnCodeInterpretation", "noOutputExpected", "structuredContent",
/// "persistedOutputPath", "persistedOutputSize", "sandboxStatus").
void to_json(nlohmann::ordered_json& out, const BashCommandOutput& output);

/// The record as the tool's result text: two-space indented JSON.
std::string render_bash_output(const BashCommandOutput& output);

/// The time limit to give support::run_process for `timeout_ms`; none when
/// the deadline would overflow the clock (so huge limits mean no limit).
std::optional<std::chrono::milliseconds> time_limit_from_millis(std::uint64_t timeout_ms);

/// "Command exceeded timeout of {ms} ms", the text every runner reports when
/// it stopped a command at its limit.
std::string timeout_message(std::uint64_t timeout_ms);

/// The standard error of a run stopped at its limit of `timeout_ms`: the
/// captured text without its trailing white space, a line feed and the
/// time-out message; the message alone when nothing but white space came.
std::string stderr_with_timeout(std::string_view stderr_text, std::uint64_t timeout_ms);

/// The standard error of a run stopped by a cancel: the captured text, a
/// line feed where it has none at its end, and "Command cancelled".
std::string stderr_with_cancel(std::string_view stderr_text);

/// The error a tool gives for a command whose watcher was lost
/// (ProcessResult::watcher_lost), with what the command printed so far.
std::string lost_watcher_message(const support::ProcessResult& result, std::string_view out, std::string_view err);

/// The request for one call: each value from the input when given, else the
/// configuration, else the default (sandbox on, namespaces on, network
/// shared, workspace-only, no mounts). An `allowedMounts` given as an empty
/// array replaces the configured list.
SandboxRequest sandbox_request_for(const BashCommandInput& input, const SandboxConfig& config);

/// The command to start for `command_line`: the sandbox wrapper when `status`
/// calls for one, else `sh -c`, with HOME and the temp variables moved into
/// the workspace when the file-system isolation is active. Either way the
/// shell reads no start file (BASH_ENV and ENV are unset). With
/// `create_sandbox_dirs` the workspace's ".sandbox-home" and ".sandbox-tmp"
/// are made first (a failure is ignored).
support::Command prepare_bash_command(std::string_view command_line, const std::filesystem::path& cwd,
                                      const SandboxStatus& status, bool create_sandbox_dirs);

/// While it lives, a foreground command this thread runs is stopped (its
/// whole process group) as soon as `cancelled` returns true; it is asked
/// while the command runs. For callers that run tools through the generic
/// dispatcher on behalf of a turn or sub-agent that can be cancelled.
/// Threads never inherit it; scopes end in the reverse order of entry.
class [[nodiscard]] CommandCancelScope {
 public:
  explicit CommandCancelScope(std::function<bool()> cancelled);
  ~CommandCancelScope();
  CommandCancelScope(const CommandCancelScope&) = delete;
  CommandCancelScope& operator=(const CommandCancelScope&) = delete;

 private:
  std::function<bool()> previous_;
};

/// Whether the cancel check of the scope this thread is in says stop; false
/// outside any scope. For tools that wait without a child process.
bool command_cancel_requested();

/// A copy of the cancel check of the scope this thread is in (empty outside
/// any), for a wait that polls it from elsewhere.
std::function<bool()> current_command_cancel();

/// The stderr a command stopped by a cancel reports after its own.
inline constexpr std::string_view kCommandCancelledText = "Command cancelled";

/// Runs one call: the working directory of the hosted context (else the
/// process's), the sandbox settings of the merged configuration (defaults
/// when it cannot be loaded), then a foreground or background run. Fails
/// only when the working directory cannot be read or the command cannot be
/// started.
tl::expected<BashCommandOutput, support::IoError> execute_bash(BashCommandInput input);

/// The foreground run in `cwd` under `status`. A passed time limit, a
/// non-zero exit and an end by a signal are results, not failures. On the
/// time limit the command's whole process group is stopped and the call
/// returns what was collected until then. A background job that keeps the
/// output open after the command itself has exited holds the call until it
/// closes the output or the time limit passes, so none of its output is
/// lost.
tl::expected<BashCommandOutput, support::IoError> execute_bash_foreground(const BashCommandInput& input,
                                                                          const std::filesystem::path& cwd,
                                                                          const SandboxStatus& status);

/// Starts `command` detached, with stdin, stdout and stderr on /dev/null, and
/// returns its process id at once. The engine keeps no handle on it: it is
/// re-parented to the system's reaper, so it never lingers as our zombie.
/// Fails when the command cannot be started.
tl::expected<pid_t, support::IoError> start_detached(const support::Command& command);

}  // namespace runtime
