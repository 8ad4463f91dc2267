#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "commands/handler.hpp"
#include "commands/slash.hpp"
#include "config/permission_mode.hpp"
#include "engine/conversation.hpp"
#include "host/engine.hpp"
#include "repl/command_context.hpp"
#include "repl/plain_output.hpp"
#include "repl/session_files.hpp"
#include "support/json_pieces.hpp"
#include "tools/subagent_supervisor.hpp"

// The plain REPL's state and the one place a conversation runtime is
// assembled for it: the REPL loop, the one-shot prompt and every command
// that rebuilds the runtime (model, permissions, session, extensions) go
// through `build_runtime`, so configuration, plugins, credentials and the
// permission policy are read afresh each time.
namespace tarvik {

/// Anything that ends a REPL operation; shown as its message alone.
struct ReplError {
  std::string message;
};

template <class T>
using ReplResult = tl::expected<T, ReplError>;

/// The internal-prompt progress display some runtimes report to.
class ModelCallProgress;
class InternalPromptProgressReporter;
struct PromptCommandContext;

enum class PromptOutput { Text, Json };

/// The account and workspace flows the command line owns; the REPL's
/// /login, /logout and /init call them. An empty function answers as a
/// command this build lacks.
struct ReplServices {
  std::function<ReplResult<void>()> login;
  std::function<ReplResult<void>()> logout;
  std::function<ReplResult<void>()> init;
};

/// What the command line hands the REPL. The facts of the environment
/// (workspace, date, operating system, clock) come in as values.
struct ReplOptions {
  std::string model;
  /// When present, the only tools offered to the model and run.
  std::optional<std::set<std::string>> allowed_tools;
  runtime::PermissionMode permission_mode = runtime::PermissionMode::DangerFullAccess;
  std::filesystem::path cwd;
  /// Today's date ("YYYY-MM-DD") and the operating system, for the prompt.
  std::string today;
  std::string os_name;
  std::string os_version;
  /// Where the REPL's texts go: the spinner, the streamed reply, tool blocks,
  /// command output (`out`) and diagnostics (`err`). The permission prompter
  /// asks on the process's standard streams.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  /// The user asked for no colours (NO_COLOR).
  bool no_color = false;
  /// `out` is a file or a pipe: a turn writes the answer's text only there
  /// (no spinner, no escape codes); tool headers, tool results and approval
  /// questions go to `err`.
  bool plain_output = false;
  /// Milliseconds and seconds since the epoch: session names and usage days.
  std::function<std::int64_t()> now_millis;
  std::function<std::int64_t()> now_seconds;
  ReplServices services;
  /// The program's version ("2.0.44"), shown in the banner, and the
  /// /version report; both belong to the command line.
  std::string version;
  std::string version_report;
  /// The build facts /about shows (the same the report above carries).
  commands::AboutFacts about;
  /// The search path the programs /dev starts are found on; none: the
  /// engine's own.
  std::optional<std::string> search_path;
  /// The pauses of the start-up banner's animation; none: real sleeps.
  std::function<void(std::chrono::milliseconds)> banner_sleep;
  /// The running executable, which process-isolated sub-agents start.
  tools::ExecutablePath executable;
};

/// One conversation runtime with the engine parts it refers to. Held by
/// pointer: the turn engine keeps references to the client and executor.
struct ReplRuntime {
  host::Engine engine;
  std::unique_ptr<runtime::ApiClient> client;
  std::unique_ptr<runtime::ToolExecutor> executor;
  std::optional<runtime::ConversationRuntime> conversation;

  runtime::ConversationRuntime& turns() { return *conversation; }
  const runtime::Session& session() const { return conversation->session(); }
};

/// What a runtime is built from; every field is consumed.
struct RuntimeSpec {
  runtime::Session session;
  std::string model;
  /// None: built with the engine, for `today`.
  std::optional<std::vector<std::string>> system_prompt;
  std::string today;
  /// Offer the tools to the model (definitions and tool choice auto).
  bool enable_tools = true;
  /// Show streamed text, tool headers and tool results on the terminal.
  bool emit_output = true;
  std::optional<std::set<std::string>> allowed_tools;
  runtime::PermissionMode permission_mode = runtime::PermissionMode::DangerFullAccess;
  std::shared_ptr<ModelCallProgress> progress;
  /// The user's NO_COLOR.
  bool no_color = false;
  /// Where shown output goes (with `emit_output`).
  std::FILE* out = stdout;
  /// Set while a turn's spinner frame waits to be erased by the reply.
  std::shared_ptr<std::atomic<bool>> spinner_line;
  /// `out` is a file or a pipe (see `PlainOutput`); none: a terminal.
  std::optional<PlainOutput> plain;
  /// The operating system and executable the engine's sub-agents are given.
  std::string os_name;
  std::string os_version;
  tools::ExecutablePath executable;
};

/// Builds a runtime in `cwd` over `spec.session`: configuration, plugin
/// tools, registry (no MCP server is started), provider client, permission
/// policy with every registered tool's requirement, and hooks. Fails with
/// the display text of the first part that could not be built.
ReplResult<std::unique_ptr<ReplRuntime>> build_runtime(const std::filesystem::path& cwd, RuntimeSpec spec);

/// The texts of the last message's text blocks, joined with nothing; empty
/// for no messages.
std::string final_assistant_text(const std::vector<runtime::ConversationMessage>& messages);

/// The token usage the turn's own model replies reported.
runtime::TokenUsage turn_usage(const runtime::TurnSummary& summary);

/// The one-shot prompt's JSON summary: one line, keys sorted, no newline.
std::string turn_summary_json(const runtime::TurnSummary& summary, const std::string& model);
/// The same line in pieces that view the tool answers: the summary must
/// outlive them.
support::JsonPieces turn_summary_pieces(const runtime::TurnSummary& summary, const std::string& model);

/// The REPL's help: its own keys, then the command table's help.
std::string render_repl_help();

/// The REPL state: the runtime, the model, the permission mode, the system
/// prompt (read once) and the managed session file.
class LiveCli {
 public:
  /// Reads the system prompt, names a new session file, builds the runtime
  /// over an empty session and saves it, so the file exists from the start.
  static ReplResult<LiveCli> create(ReplOptions options);

  /// One prompt: spinner, the turn (streamed to the terminal), the usage log
  /// and the session file. A failed turn shows "Request failed" and is
  /// returned; nothing is saved then.
  ReplResult<void> run_turn(const std::string& prompt);
  /// Text: `run_turn`. JSON: the turn runs silently on a fresh runtime that
  /// then replaces the current one, and its summary is printed on one line.
  ReplResult<void> run_turn_with_output(const std::string& prompt, PromptOutput format);

  /// Runs `prompt` on a silent throw-away copy of the conversation (tools
  /// offered only when `enable_tools` is set) and returns the answer's text,
  /// trimmed; `progress`, when given, is told of each model call, answer
  /// text and tool call. The conversation itself is left as it was.
  ReplResult<std::string> run_internal_prompt_text_with_progress(
      const std::string& prompt, bool enable_tools, std::shared_ptr<InternalPromptProgressReporter> progress);
  /// What the prompt commands (/translate, /knowledge, /diagram, /add-dir,
  /// /dev) work with: turns of their own, the answer a turn left, the clock.
  PromptCommandContext prompt_command_context();

  /// Runs one parsed slash command; true when the caller must save the
  /// session file afterwards. Errors end the REPL.
  ReplResult<bool> handle_repl_command(commands::SlashCommand command);

  /// Rebuilds the runtime over the current session (configuration, plugins
  /// and policy read again) and saves the session; on a build failure the
  /// runtime is left as it was.
  ReplResult<void> reload_runtime_features();
  /// A runtime spec over `session` with this state's model, prompt, tools and
  /// mode, both flags on.
  RuntimeSpec runtime_spec(runtime::Session session) const;
  /// Replaces the runtime (the old one is dropped at once).
  void replace_runtime(std::unique_ptr<ReplRuntime> runtime) { runtime_ = std::move(runtime); }

  /// Writes the runtime's session to the session file in one rename.
  ReplResult<void> save_session() const;

  /// The status report /status prints.
  ReplResult<void> print_status();

  /// Runs `prompt` on a silent throw-away copy of the conversation (tools
  /// offered only when `enable_tools` is set) and returns the answer's
  /// text; the conversation itself is left as it was.
  ReplResult<std::string> run_internal_prompt_text(const std::string& prompt, bool enable_tools);
  /// What the REPL's own commands (repository, workspace, web) work with:
  /// the workspace, the output, the conversation, internal prompts and turns.
  CommandContext command_context();

  ReplRuntime& runtime() { return *runtime_; }
  const ReplRuntime& runtime() const { return *runtime_; }
  const std::string& model() const { return options_.model; }
  void set_model_name(std::string model) { options_.model = std::move(model); }
  runtime::PermissionMode permission_mode() const { return options_.permission_mode; }
  void set_permission_mode_value(runtime::PermissionMode mode) { options_.permission_mode = mode; }
  const std::optional<std::set<std::string>>& allowed_tools() const { return options_.allowed_tools; }
  const std::vector<std::string>& system_prompt() const { return system_prompt_; }
  const SessionHandle& session_handle() const { return session_; }
  void set_session_handle(SessionHandle handle) { session_ = std::move(handle); }
  const ReplOptions& options() const { return options_; }
  std::FILE* out() const { return options_.out; }
  std::FILE* err() const { return options_.err; }

 private:
  LiveCli(ReplOptions options, std::vector<std::string> system_prompt, SessionHandle session,
          std::unique_ptr<ReplRuntime> runtime);

  ReplResult<void> run_plain_turn(const std::string& prompt);
  /// Saves what a failed turn left in the session and returns its failure.
  ReplResult<void> failed_turn(std::string message) const;
  void log_turn_usage(const runtime::TurnSummary& summary) const;
  /// Where approval questions are asked: beside the answer when standard
  /// output is a file or a pipe.
  std::FILE* question_stream() const { return options_.plain_output ? options_.err : options_.out; }

  ReplOptions options_;
  std::vector<std::string> system_prompt_;
  SessionHandle session_;
  std::unique_ptr<ReplRuntime> runtime_;
  std::shared_ptr<std::atomic<bool>> spinner_line_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<PlainOutput> plain_;
};

/// The plain REPL: reads lines until end of input or "/exit" / "/quit",
/// runs prompts as turns and slash commands through the dispatch, and saves
/// the session on the way out. The first error ends it and is returned.
ReplResult<void> run_repl(ReplOptions options);

}  // namespace tarvik
