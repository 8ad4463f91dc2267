/*
 * Shows the progress of a long internal prompt as single status lines and runs the ultraplan
 * command on top of that. The reporter holds the shared state: its mark methods advance it as the
 * prompt proceeds, while a heartbeat thread reads it through emit. One lock guards the state and
 * another the output stream, and they are taken one after the other, never nested. run_ultraplan
 * ties it together: it starts the reporter and heartbeat, calls the runner, stops the heartbeat
 * and then writes the closing line and the answer.
 */
#include "repl/internal_prompt.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "repl/tool_display.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

// A tool payload as JSON; text that is not JSON stands for itself as a string.
nlohmann::json parse_payload(std::string_view text) {
  auto value = support::parse_json_bounded(text);
  if (!value) return nlohmann::json(std::string(text));
  return std::move(*value);
}

// A payload that is no object, a missing key and a value that is no string all give nullopt, so
// callers choose one fallback for all three.
std::optional<std::string> string_at(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_one_of(std::string_view name, std::string_view a, std::string_view b) { return name == a || name == b; }

}  // namespace

// Which arguments count depends on the event: elapsed_seconds appears in Heartbeat, Complete and
// Failed lines, `error` in Failed lines alone. A Started line at step 0 for task X reads "🧭
// Ultraplan status · planning started · current step pending · phase planning started · task: X".
std::string format_internal_prompt_progress_line(InternalPromptProgressEvent event,
                                                 const InternalPromptProgressState& snapshot,
                                                 std::uint64_t elapsed_seconds,
                                                 std::optional<std::string_view> error) {
  std::vector<std::string> details;
  details.push_back(snapshot.step > 0 ? fmt::format("current step {}", snapshot.step) : "current step pending");
  details.push_back("phase " + snapshot.phase);
  // An empty detail is skipped, as it would leave a separator with nothing after it.
  if (snapshot.detail && !snapshot.detail->empty()) details.push_back(*snapshot.detail);
  const std::string joined = fmt::format("{}", fmt::join(details, " · "));
  switch (event) {
    case InternalPromptProgressEvent::Started:
      return fmt::format("🧭 {} status · planning started · {}", snapshot.label, joined);
    case InternalPromptProgressEvent::Update:
      return fmt::format("… {} status · {}", snapshot.label, joined);
    case InternalPromptProgressEvent::Heartbeat:
      return fmt::format("… {} heartbeat · {}s elapsed · {}", snapshot.label, elapsed_seconds, joined);
    case InternalPromptProgressEvent::Complete:
      return fmt::format("✔ {} status · completed · {}s elapsed · {} steps total", snapshot.label, elapsed_seconds,
                         snapshot.step);
    case InternalPromptProgressEvent::Failed:
      return fmt::format("✘ {} status · failed · {}s elapsed · {}", snapshot.label, elapsed_seconds,
                         error.value_or("unknown error"));
  }
  // Reached only for a value that is none of the cases above.
  return {};
}

// Known tools are matched under two spellings and get a phrase of their own; others fall through
// to a general summary of the raw input. A Grep call with {"pattern":"foo"} gives "grep `foo` in
// .", the missing path being shown as the current directory.
std::string tool_phase_detail(std::string_view tool_name, std::string_view input) {
  const auto payload = parse_payload(input);
  if (is_one_of(tool_name, "bash", "Bash")) {
    const auto command = string_at(payload, "command");
    if (command) {
      // A view into `command`, which outlives it. A command of white space alone is handled like a
      // missing one.
      const auto trimmed = support::trim_unicode(*command);
      if (!trimmed.empty()) return "command " + truncate_for_summary(trimmed, 100);
    }
    return "running shell command";
  }
  if (is_one_of(tool_name, "Read", "read_file")) return "reading " + extract_tool_path(payload);
  if (is_one_of(tool_name, "Write", "write_file")) return "writing " + extract_tool_path(payload);
  if (is_one_of(tool_name, "Edit", "edit_file")) return "editing " + extract_tool_path(payload);
  const bool glob = is_one_of(tool_name, "Glob", "glob_search");
  if (glob || is_one_of(tool_name, "Grep", "grep_search")) {
    return fmt::format("{} `{}` in {}", glob ? "glob" : "grep", string_at(payload, "pattern").value_or("?"),
                       string_at(payload, "path").value_or("."));
  }
  if (is_one_of(tool_name, "WebSearch", "web_search")) {
    const auto query = string_at(payload, "query");
    return query ? "query " + truncate_for_summary(*query, 100) : "running web search";
  }
  const std::string summary = summarize_tool_payload(input);
  if (summary.empty()) return fmt::format("running {}", tool_name);
  return fmt::format("{}: {}", tool_name, summary);
}

// Elapsed times count from this construction. The steady clock keeps them from jumping when the
// system time is changed.
InternalPromptProgressReporter::InternalPromptProgressReporter(InternalPromptProgressState initial, std::FILE* out)
    : state_(std::move(initial)), out_(out), started_at_(std::chrono::steady_clock::now()) {}

// Returns a copy, so the caller can format it without holding the lock.
InternalPromptProgressState InternalPromptProgressReporter::snapshot() const {
  std::lock_guard lock(state_lock_);
  return state_;
}

// The lock covers text, line end and flush together, so a heartbeat cannot land in the middle of
// another line. The flush makes the line visible at once even when the stream is buffered.
void InternalPromptProgressReporter::write_line(std::string_view line) {
  std::lock_guard lock(output_lock_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void InternalPromptProgressReporter::emit(InternalPromptProgressEvent event, std::optional<std::string_view> error) {
  const auto state = snapshot();
  // The cast drops fractions: 3999 ms is shown as 3s.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at_);
  write_line(format_internal_prompt_progress_line(event, state, static_cast<std::uint64_t>(elapsed.count()), error));
}

void InternalPromptProgressReporter::mark_request_phase() {
  InternalPromptProgressState state;
  {
    std::lock_guard lock(state_lock_);
    // The old step decides the phase: 0 means nothing has been marked yet, so the request is being
    // analyzed. Tool and text marks advance the same counter, so a request after any of them is
    // "reviewing findings".
    const auto previous = state_.step++;
    state_.phase = previous == 0 ? "analyzing request" : "reviewing findings";
    state_.detail = "task: " + state_.task;
    // Copied under the lock, so the line shows the step this call made even if another thread
    // changes the state before it is written.
    state = state_;
  }
  write_line(format_internal_prompt_progress_line(InternalPromptProgressEvent::Update, state, 0, std::nullopt));
}

// Reports that the answer has begun, once per reporter. With the fragments "\n", "# Plan" and
// "more", the first is ignored without setting the flag, the second writes the line and the third
// returns early.
void InternalPromptProgressReporter::mark_text_phase(std::string_view fragment) {
  if (support::trim_unicode(fragment).empty()) return;
  const std::string summary = truncate_for_summary(first_visible_line(fragment), 120);
  InternalPromptProgressState state;
  {
    std::lock_guard lock(state_lock_);
    // Only the first answer text of the whole run is news.
    if (state_.final_text_seen) return;
    ++state_.step;
    state_.final_text_seen = true;
    state_.phase = "drafting final plan";
    state_.detail = summary.empty() ? std::nullopt : std::optional<std::string>(summary);
    state = state_;
  }
  write_line(format_internal_prompt_progress_line(InternalPromptProgressEvent::Update, state, 0, std::nullopt));
}

void InternalPromptProgressReporter::mark_tool_phase(std::string_view tool_name, std::string_view input) {
  // Worked out before taking the lock, so parsing a large input does not hold up a heartbeat that
  // wants a snapshot.
  std::string detail = tool_phase_detail(tool_name, input);
  InternalPromptProgressState state;
  {
    std::lock_guard lock(state_lock_);
    ++state_.step;
    state_.phase = fmt::format("running {}", tool_name);
    state_.detail = std::move(detail);
    state = state_;
  }
  write_line(format_internal_prompt_progress_line(InternalPromptProgressEvent::Update, state, 0, std::nullopt));
}

// The Started line is written before the heartbeat thread exists, so it always comes first. The
// thread's callback shares ownership of the reporter, which keeps it alive for as long as the
// callback does.
InternalPromptProgressRun InternalPromptProgressRun::start_ultraplan(std::string task, std::FILE* out,
                                                                     std::chrono::milliseconds heartbeat) {
  InternalPromptProgressState initial;
  // Must come before the next line, which moves `task` away.
  initial.detail = "task: " + task;
  initial.task = std::move(task);
  initial.phase = "planning started";
  initial.label = "Ultraplan";
  auto reporter = std::make_shared<InternalPromptProgressReporter>(std::move(initial), out);
  reporter->emit(InternalPromptProgressEvent::Started);
  auto thread = std::make_unique<HeartbeatThread>([reporter] { reporter->emit_heartbeat(); }, heartbeat);
  return InternalPromptProgressRun(std::move(reporter), std::move(thread));
}

void InternalPromptProgressRun::stop_heartbeat() {
  if (heartbeat_) heartbeat_->stop();
}

std::string ultraplan_prompt(std::string_view task) {
  return fmt::format(
      "You are /ultraplan. Produce a deep multi-step execution plan for {}. Include goals, risks, implementation "
      "sequence, verification steps, and rollback considerations. Use tools if needed.",
      task);
}

// A failure is both shown as a Failed line and returned to the caller. If the runner throws,
// destroying `run` still ends the heartbeat thread, but no closing line is written.
tl::expected<void, CommandError> run_ultraplan(const std::optional<std::string>& task, const ProgressPromptRunner& runner,
                                            std::FILE* out, std::chrono::milliseconds heartbeat) {
  const std::string subject = task.value_or("the current repo work");
  auto run = InternalPromptProgressRun::start_ultraplan(subject, out, heartbeat);
  auto answer = runner(ultraplan_prompt(subject), true, run.reporter());
  // The heartbeat stops before the closing line so none follows it.
  run.stop_heartbeat();
  if (!answer) {
    run.reporter()->emit(InternalPromptProgressEvent::Failed, answer.error().message);
    return tl::make_unexpected(answer.error());
  }
  run.reporter()->emit(InternalPromptProgressEvent::Complete);
  // Written without the reporter's output lock, which works because the heartbeat thread has been
  // joined by now.
  fmt::print(out, "{}\n", *answer);
  std::fflush(out);
  return {};
}

}  // namespace tarvik
