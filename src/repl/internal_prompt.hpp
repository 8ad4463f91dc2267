#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "repl/heartbeat.hpp"
#include "repl/command_context.hpp"

// Progress lines for a long internal prompt (one the REPL sends on a
// throw-away copy of the conversation): the model client reports each request,
// the first answer text and each tool call, and a heartbeat thread shows the
// run is alive while nothing else happens.
namespace tarvik {

struct InternalPromptProgressState {
  std::string task;
  std::string phase;
  std::optional<std::string> detail;
  std::string label;
  std::uint64_t step = 0;
  bool final_text_seen = false;
};

enum class InternalPromptProgressEvent { Started, Update, Heartbeat, Complete, Failed };

/// One progress line without its line break.
std::string format_internal_prompt_progress_line(InternalPromptProgressEvent event,
                                                 const InternalPromptProgressState& snapshot,
                                                 std::uint64_t elapsed_seconds,
                                                 std::optional<std::string_view> error);

/// The detail a tool call gives the progress line ("command ls -la",
/// "reading src/a.cpp", "Foo: {}").
std::string tool_phase_detail(std::string_view tool_name, std::string_view input);

/// Shared between the thread running the prompt and the heartbeat thread.
/// The state lock and the output lock are never held together.
class InternalPromptProgressReporter {
 public:
  InternalPromptProgressReporter(InternalPromptProgressState initial, std::FILE* out);

  InternalPromptProgressState snapshot() const;
  /// Writes `line` and "\n" as one uninterrupted write; failures ignored.
  void write_line(std::string_view line);
  void emit(InternalPromptProgressEvent event, std::optional<std::string_view> error = std::nullopt);
  void emit_heartbeat() { emit(InternalPromptProgressEvent::Heartbeat); }

  /// At the start of every model request of the run.
  void mark_request_phase();
  /// For every fragment of answer text; only the first non-blank one counts.
  void mark_text_phase(std::string_view fragment);
  /// When a tool call is complete, before its header is printed.
  void mark_tool_phase(std::string_view tool_name, std::string_view input);

 private:
  mutable std::mutex state_lock_;
  InternalPromptProgressState state_;
  std::mutex output_lock_;
  std::FILE* out_;
  std::chrono::steady_clock::time_point started_at_;
};

/// A running progress display: the reporter plus its heartbeat thread.
class InternalPromptProgressRun {
 public:
  /// Writes the "planning started" line for `task` and starts the heartbeat.
  static InternalPromptProgressRun start_ultraplan(std::string task, std::FILE* out = stdout,
                                                   std::chrono::milliseconds heartbeat = kHeartbeatPeriod);

  InternalPromptProgressRun(InternalPromptProgressRun&&) = default;
  InternalPromptProgressRun& operator=(InternalPromptProgressRun&&) = default;
  ~InternalPromptProgressRun() { stop_heartbeat(); }

  const std::shared_ptr<InternalPromptProgressReporter>& reporter() const { return reporter_; }
  /// Stops and joins the heartbeat; harmless more than once.
  void stop_heartbeat();

 private:
  InternalPromptProgressRun(std::shared_ptr<InternalPromptProgressReporter> reporter,
                            std::unique_ptr<HeartbeatThread> heartbeat)
      : reporter_(std::move(reporter)), heartbeat_(std::move(heartbeat)) {}

  std::shared_ptr<InternalPromptProgressReporter> reporter_;
  std::unique_ptr<HeartbeatThread> heartbeat_;
};

/// Runs one internal prompt and returns the final answer text, trimmed.
/// Arguments: the prompt, whether the model may use tools, and the reporter
/// the model client should tell of its progress (may be null).
using ProgressPromptRunner = std::function<tl::expected<std::string, CommandError>(
    const std::string& prompt, bool tools_allowed, std::shared_ptr<InternalPromptProgressReporter> reporter)>;

/// The "/ultraplan" prompt for `task`.
std::string ultraplan_prompt(std::string_view task);

/// `/ultraplan`: the planning prompt with live progress lines; the answer
/// and "\n" follow the closing line. A failed run writes the failure line
/// and returns the error.
tl::expected<void, CommandError> run_ultraplan(const std::optional<std::string>& task, const ProgressPromptRunner& runner,
                                            std::FILE* out = stdout,
                                            std::chrono::milliseconds heartbeat = kHeartbeatPeriod);

}  // namespace tarvik
