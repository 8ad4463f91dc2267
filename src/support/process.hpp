#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/fd.hpp"

namespace support {

struct ProcessError {
  std::string message;
  int code = 0;  // errno when the system refused, else 0
};

/// Changes to the environment a child starts with.
struct EnvChanges {
  /// Start from an empty environment instead of the engine's own, so the
  /// child sees only `set`.
  bool replace = false;
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

/// What to run. argv[0] is looked up on the PATH the child will see when it
/// has no slash, through its absolute entries only; the child is given only
/// those (see search_path.hpp).
struct Command {
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  EnvChanges env;
  /// A folder held open for the command (a turn's workspace): the program
  /// starts in it, whatever `cwd` (which then only names it) leads to by
  /// now, and gets it as descriptor `kHeldFolderFd`, so that a sandbox binds
  /// the folder itself (`bwrap --bind-fd`) rather than its name.
  std::shared_ptr<const UniqueFd> folder;
  /// Whether the program keeps `folder` as descriptor `kHeldFolderFd`. Only
  /// a sandbox that binds the folder by it needs it; without, the
  /// descriptor is closed once the program is in the folder, so the program
  /// and all it starts inherit nothing but their standard streams.
  bool pass_folder = true;
};

/// The descriptor a command gets its `Command::folder` as.
inline constexpr int kHeldFolderFd = 6;

/// Makes `command` start in `folder`: by a descriptor when it is the held
/// folder or lies in it (`folder_descriptor`: nothing of its name is
/// followed again, and no link leads out), else by its name alone. `cwd`
/// keeps the name. The process starter refuses a `cwd` inside the held
/// folder without a descriptor, so every program of a turn starts here.
tl::expected<void, ProcessError> start_in(Command& command, const std::filesystem::path& folder);

/// A command that runs `script` as `sh -c <script>`, reading no start file
/// (BASH_ENV and ENV unset).
Command shell_command(std::string_view script);

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  /// For a command under the watcher: the watcher ended without passing on
  /// the command's end (it was killed), so `code` and `signal` are the
  /// watcher's, not the command's, and whatever the command left in its
  /// group was killed.
  bool watcher_lost = false;
};

/// What a command is given between its fork and its exec, for code that
/// must stay within bounds (a sandbox and what runs in it). Any of them
/// starts the command under the watcher (see RunOptions::end_with_engine).
struct CommandLimits {
  /// The `cgroup.procs` files of the cgroups the command enters, one per
  /// hierarchy; when it cannot enter one, it does not run and the start
  /// fails.
  std::vector<std::filesystem::path> cgroup_procs;
  /// Resource limits (soft and hard alike): address space per process,
  /// size of any one file written, size of a core file.
  std::optional<std::uint64_t> address_space;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> core_size;
  /// For a command that is bwrap: how many processes its sandbox may have
  /// at once. Set on the sandbox's first process once the sandbox's user
  /// namespace exists, where the count is the sandbox's own rather than
  /// that of every process its user runs; the sandbox waits for it.
  std::optional<std::uint64_t> sandbox_processes;
  /// The command is bwrap (as it is with `sandbox_processes`): a stop's TERM
  /// goes to the processes in its sandbox, not to bwrap, whose end would
  /// kill them before they could act on it; bwrap ends once they have.
  bool sandbox = false;

  bool any() const {
    return !cgroup_procs.empty() || address_space || file_size || core_size || sandbox_processes || sandbox;
  }
};

struct RunOptions {
  /// Bytes for the child's stdin; without them stdin is /dev/null.
  std::optional<std::string> input;
  /// Keep at most this many bytes of each stream; the rest is read and dropped.
  std::optional<std::size_t> out_limit;
  std::optional<std::size_t> err_limit;
  /// Keep at most this many bytes of each stream, its start and its end
  /// (HeadTailCapture): `out`/`err` hold the start, `out_tail`/`err_tail` the
  /// end, and what lay between is read, counted and dropped. Takes the place
  /// of `out_limit` and `err_limit`.
  std::optional<std::size_t> keep_head_and_tail;
  std::optional<std::chrono::milliseconds> deadline;
  /// Polled about every 20 ms; true stops the child as a time-out does.
  std::function<bool()> cancel;
  /// Called on the calling thread with each piece of standard output as it
  /// arrives (before `out_limit` applies), for callers that show it live.
  std::function<void(std::string_view)> on_output;
  /// Time between TERM and KILL when the child is stopped.
  std::chrono::milliseconds grace{2000};
  /// After the child has exited, keep reading until both outputs reach end
  /// of file, however long a background job of the child holds them open;
  /// only the deadline or a cancel ends the wait, and then the whole group
  /// is stopped. Without it, output still arriving after the exit is taken
  /// for a short while only.
  bool read_until_output_closes = false;
  /// The child's whole group is killed when the engine dies, however it
  /// dies (kill -9 included): a small watcher process (tarvik-watcher,
  /// next to the program) leads a session and its first group, runs the
  /// command as its own child and passes its exit status on; the command
  /// in turn dies with the watcher, and the engine kills the rest of the
  /// group when the watcher ends without passing an end on (see
  /// ExitStatus::watcher_lost). Wherever the group is killed, so are the
  /// session's other groups (a job started with `set -m`); a process that
  /// started a session of its own (`setsid`) is beyond reach, but for a
  /// process namespace or a cgroup of the command's own. The
  /// command starts with every signal at its default, whatever the engine
  /// ignores. For the commands of tools, which must not outlive the engine.
  bool end_with_engine = false;
  /// Set before the command's exec; implies end_with_engine.
  CommandLimits limits;
};

struct ProcessResult {
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool timed_out = false;
  bool cancelled = false;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  /// With `keep_head_and_tail`: the end of each stream after `out`/`err`,
  /// and the bytes dropped between the two.
  std::string out_tail;
  std::string err_tail;
  std::uint64_t out_omitted = 0;
  std::uint64_t err_omitted = 0;
  /// Set when the child stopped taking its input before all of it was
  /// written (it exited or closed stdin): the system's reason.
  std::optional<std::string> input_error;
  std::int64_t duration_ms = 0;
  /// See ExitStatus::watcher_lost: the command did not end on its own
  /// terms, and callers report it as failed.
  bool watcher_lost = false;
};

/// What a tool's command gets between TERM and KILL when it is stopped, by
/// a cancel, its time limit or the front end's end alike: enough for a
/// shell to pass TERM on and git to take its lock away.
inline constexpr std::chrono::milliseconds kCommandStopGrace{500};

/// The grace in force: kCommandStopGrace unless the front end set another
/// (an operator's or a test's choice, see set_command_stop_grace).
/// Async-signal-safe.
std::chrono::milliseconds command_stop_grace() noexcept;

/// Sets the grace command_stop_grace gives, for the whole engine; called
/// once at start, before any command runs. A test of a stop lengthens it
/// to tell a quick stop from one that waits out the grace however slowly a
/// loaded machine runs both.
void set_command_stop_grace(std::chrono::milliseconds grace) noexcept;

/// Ignores SIGPIPE for the whole engine so a write to a closed pipe fails
/// with EPIPE instead of ending the process. Safe to call any number of times.
void ignore_sigpipe();

/// Ends every process group started by `run_process` or `Child` that has
/// not been reaped yet: TERM (to a watched command's processes through its
/// watcher, see Child::kill_group), then KILL to whatever is still there
/// once `grace` has passed by the monotonic clock (a group whose leader
/// ends meanwhile is not let go by its reaper while its members run); it
/// returns as soon as none of them runs (a zombie has
/// ended: the leaders' callers reap them, and may be waiting for the very
/// thread that stops them). Async-signal-safe, for a handler of a signal
/// that ends the engine.
void stop_running_groups(std::chrono::milliseconds grace) noexcept;

/// How long a watcher told to end a stopped command's grace has to end
/// before the engine kills the command itself (500 ms unless set), by a
/// time limit, a cancel and the front end's signal alike. For tests, which
/// lengthen it to tell the watcher's own end from the engine's.
void set_watcher_end_bound(std::chrono::milliseconds bound);

/// Makes SIGTERM, SIGHUP and SIGINT end the running groups (as
/// `stop_running_groups` does) before they end the engine as they would
/// have, so a stopped front end leaves no command of a tool behind.
void stop_groups_on_termination_signals();

/// Runs `command` to the end in its own process group, feeding `input` and
/// collecting both output streams. On the deadline or a cancel the group gets
/// TERM, then KILL after the grace period. Returns an error only when the
/// child could not be started (no such program, bad directory, ...).
tl::expected<ProcessResult, ProcessError> run_process(const Command& command,
                                                      const RunOptions& options = {});

/// Runs `command` on the engine's own terminal (standard input, output and
/// error inherited) and waits for it, for programs the user watches or
/// answers. The child stays in the engine's process group so the terminal's
/// Ctrl-C reaches it; while it runs the engine ignores SIGINT and SIGQUIT,
/// as a shell does for its foreground job. Fails only when it could not be
/// started.
tl::expected<ExitStatus, ProcessError> run_on_terminal(const Command& command);

/// Starts `command` on the engine's terminal and returns without waiting.
/// A short-lived shell, reaped here, starts it in the background, so the
/// program is orphaned at once and reaped by the system instead of staying
/// our zombie. Fails when the program is not found or the start fails.
tl::expected<void, ProcessError> start_on_terminal(const Command& command);

/// Starts `command` on its own, detached from the engine's streams (all
/// three on the null device, so a protocol on standard output stays clean),
/// and returns without waiting: orphaned at once as start_on_terminal does,
/// so the system reaps it and it outlives the engine (a browser stays
/// open). Fails when the program is not found or the start fails.
tl::expected<void, ProcessError> start_unattended(const Command& command);

/// Shell convention for a status: the exit code, or 128 + signal number;
/// -1 when neither is known.
int exit_status_code(const ExitStatus& status);
int exit_status_code(const ProcessResult& result);

/// How the platform words a status: "exit status: 3", "signal: 9 (SIGKILL)",
/// "exit status: unknown" when neither is known.
std::string exit_status_text(const ExitStatus& status);
std::string exit_status_text(const ProcessResult& result);

/// How callers word a lost watcher (ProcessResult::watcher_lost): "The
/// command was stopped with its process group and session: its watcher
/// ended unexpectedly (signal: 9 (SIGKILL))".
std::string watcher_lost_text(const ProcessResult& result);

/// Where a long-lived child's stdin comes from.
enum class ChildInput { pipe, null };

/// Where a long-lived child's stderr goes: a pipe to read, or the null
/// device for a child whose diagnostics nobody reads (a pipe nobody drains
/// would stall it once full).
enum class ChildErrors { pipe, null };

/// Where a long-lived child's stdout goes: a pipe to read, or the null
/// device for a child started to run on its own.
enum class ChildStdout { pipe, null };

/// Bytes read from a child by one `read_some` call.
struct ChildOutput {
  std::string out;
  std::string err;
  bool out_closed = false;  // stdout has reached end of file
  bool err_closed = false;
};

/// A long-lived child in its own process group, with pipes to its stdin,
/// stdout and stderr. `write_all` and `read_some` may run on two threads at
/// once; other calls need the object to themselves. The destructor kills the
/// group and reaps the child if it is still running.
class Child {
 public:
  /// Starts `command`; the error names the program and the system's reason.
  /// With a stdin pipe and `preload`, as much of `*preload` as the pipe
  /// takes is in it before the child starts, and `*preload` is left with
  /// the rest: a child that exits at once without reading still had its
  /// input, however late the caller would have come to write it.
  /// With `end_with_engine`, the group is killed when the engine dies
  /// (see RunOptions::end_with_engine) and `pid` is the watcher's; so it
  /// is with `limits` (see CommandLimits).
  static tl::expected<Child, ProcessError> spawn(const Command& command,
                                                 ChildInput input = ChildInput::pipe,
                                                 ChildErrors errors = ChildErrors::pipe,
                                                 ChildStdout output = ChildStdout::pipe,
                                                 std::string_view* preload = nullptr,
                                                 bool end_with_engine = false,
                                                 const CommandLimits* limits = nullptr);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  /// Descriptors for callers that poll themselves; -1 once closed.
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }

  /// Writes all of `data` to the child's stdin, waiting at most `timeout`
  /// (forever when absent). Fails when stdin is closed, the child stopped
  /// reading (broken pipe) or the time ran out.
  tl::expected<void, ProcessError> write_all(
      std::string_view data, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  /// Closes our end of the child's stdin so it sees end of file.
  void close_stdin();

  /// Waits up to `timeout` for output and returns what one read from each
  /// ready stream gave; empty with no flags set when nothing came in time.
  /// A stream at end of file is closed and reported in the `*_closed` flags.
  tl::expected<ChildOutput, ProcessError> read_some(std::chrono::milliseconds timeout);

  /// Sends `signal` to the child's whole process group; does nothing once
  /// the child has been reaped. After TERM or KILL, whatever is left of the
  /// group is killed when the child itself has ended. Under the watcher,
  /// TERM goes to the watcher, which passes it on to the command's
  /// processes and stays until the last of them has ended (see
  /// CommandLimits::sandbox); at KILL the watcher kills every process of
  /// the command's group, session and descendants, and itself.
  void kill_group(int signal);

  /// After `kill_group(SIGKILL)` of a command under the watcher: once the
  /// watcher has had its bound to end (see set_watcher_end_bound) and has
  /// not (the command stopped it, the machine starves it), the engine
  /// kills the command's group, its session's other groups and its
  /// descendants itself, the watcher with them. Does nothing before the
  /// bound, once the watcher has ended, and for any other child. `wait`
  /// does the same when it comes to it first.
  void kill_if_watcher_late();

  /// True once the child has ended. It is not reaped: until `wait` the
  /// zombie keeps the group id reserved, so `kill_group` still reaches
  /// what the child left running. After `kill_group(SIGKILL)` of a
  /// command whose watcher has not ended by its bound, the look itself
  /// has the engine kill the command (see kill_if_watcher_late), so no
  /// caller that waits for the end has to remember to.
  bool exited();

  /// True once a child started under the watcher has ended without passing
  /// on the command's end (see ExitStatus::watcher_lost); false while it
  /// runs and for a child started without one.
  bool watcher_lost();

  /// Waits for the child to end and reaps it; returns the stored status on
  /// later calls. A group that was stopped, or whose watcher was lost, is
  /// killed first and waited for (a few seconds at most) until none of its
  /// members runs.
  ExitStatus wait();

  /// Like `wait`, but returns nothing when the child is still running after
  /// `timeout`.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

  /// Stops the group: TERM, then KILL when the child has not ended within
  /// `grace`. Returns the child's status (at once when already reaped).
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::milliseconds{2000});

  /// A process beyond a watched command's session (a program that started
  /// a session of its own) that the watcher named when it was told to
  /// stop: its pid and the low 31 bits of its start time, which tell it
  /// from a later process with the same pid.
  struct Stray {
    pid_t pid;
    int start;
  };

 private:
  Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
  ExitStatus reap();
  void release();

  pid_t pid_ = -1;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd report_;  // under the watcher: where it tells of the command's end
  std::optional<ExitStatus> status_;
  std::optional<bool> watcher_lost_;  // known once the watcher has ended
  bool group_signalled_ = false;
  bool watched_ = false;  // `pid_` is the watcher's
  bool alone_ = false;    // the watcher ended with nothing of the command left
  bool swept_ = false;    // the engine killed the command itself (kill_if_watcher_late)
  int unsaid_ = 0;        // start words the watcher had not said when the start returned
  bool report_forged_ = false;  // the command wrote into the report before the watcher's word
  unsigned long long started_ticks_ = 0;  // the clock's ticks from boot before the start
  std::vector<Stray> strays_;  // named by the watcher's stop
  // When the watcher was told to end the grace, while it had not ended.
  std::optional<std::chrono::steady_clock::time_point> end_asked_;
};

}  // namespace support
