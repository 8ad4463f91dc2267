#include "repl/live_cli.hpp"

#include <unistd.h>

#include <utility>

#include "repl/internal_prompt.hpp"
#include "repl/model_client.hpp"
#include "repl/prompt_commands.hpp"
#include "repl/raw_mode.hpp"
#include "repl/tool_executor.hpp"
#include "support/interrupt.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

// The model client reports to the progress display through its own small
// interface; the display keeps the state and writes the lines.
class ReporterProgress : public ModelCallProgress {
 public:
  explicit ReporterProgress(std::shared_ptr<InternalPromptProgressReporter> reporter)
      : reporter_(std::move(reporter)) {}

  void begin_model_call() override { reporter_->mark_request_phase(); }
  void mark_text_phase(std::string_view text) override { reporter_->mark_text_phase(text); }
  void mark_tool_phase(std::string_view tool_name, std::string_view input) override {
    reporter_->mark_tool_phase(tool_name, input);
  }

 private:
  std::shared_ptr<InternalPromptProgressReporter> reporter_;
};

}  // namespace

ReplResult<std::string> LiveCli::run_internal_prompt_text_with_progress(
    const std::string& prompt, bool enable_tools, std::shared_ptr<InternalPromptProgressReporter> progress) {
  auto spec = runtime_spec(runtime_->session());
  spec.enable_tools = enable_tools;
  spec.emit_output = false;
  if (progress) spec.progress = std::make_shared<ReporterProgress>(std::move(progress));
  auto scratch = build_runtime(options_.cwd, std::move(spec));
  if (!scratch) return tl::make_unexpected(scratch.error());
  // Tool calls that need approval still ask on the terminal.
  CliPermissionPrompter prompter(options_.permission_mode, STDIN_FILENO, question_stream());
  tl::expected<runtime::TurnSummary, runtime::RuntimeError> summary;
  {
    input::HeldKeys held(STDIN_FILENO);
    summary = (*scratch)->turns().run_turn(prompt, &prompter);
  }
  // Half an answer is no answer: a commit message or a plan cut short by
  // Ctrl-C must not be used.
  if (support::interrupt_raised()) return tl::make_unexpected(ReplError{"the request was cancelled"});
  if (!summary) return tl::make_unexpected(ReplError{summary.error().message});
  return std::string(support::trim_unicode(final_assistant_text((*scratch)->session().messages)));
}

PromptCommandContext LiveCli::prompt_command_context() {
  PromptCommandContext ctx;
  ctx.cwd = options_.cwd;
  ctx.out = options_.out;
  ctx.turn = [this](const std::string& prompt) -> CommandResult<> {
    auto done = run_turn(prompt);
    if (!done) return tl::make_unexpected(CommandError{done.error().message});
    // A command does not go on with an answer Ctrl-C cut short.
    if (support::interrupt_raised()) return tl::make_unexpected(CommandError{"the request was cancelled"});
    return {};
  };
  // Read when asked: a turn of the command's own has changed the
  // conversation by then.
  ctx.last_answer = [this] { return final_assistant_text(runtime_->session().messages); };
  ctx.now_seconds = options_.now_seconds;
  return ctx;
}

}  // namespace tarvik
