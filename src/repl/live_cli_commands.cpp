#include "repl/live_cli.hpp"

#include "repl/turn_parts.hpp"
#include "support/utf8.hpp"

namespace tarvik {

ReplResult<std::string> LiveCli::run_internal_prompt_text(const std::string& prompt, bool enable_tools) {
  auto spec = runtime_spec(runtime_->session());
  spec.enable_tools = enable_tools;
  spec.emit_output = false;
  auto scratch = build_runtime(options_.cwd, std::move(spec));
  if (!scratch) return tl::make_unexpected(scratch.error());
  // Tool calls that need approval still ask on the terminal.
  auto prompter = make_permission_prompter(options_.permission_mode, options_.out);
  auto summary = (*scratch)->turns().run_turn(prompt, prompter.get());
  if (!summary) return tl::make_unexpected(ReplError{summary.error().message});
  return std::string(support::trim_unicode(final_assistant_text((*scratch)->session().messages)));
}

CommandContext LiveCli::command_context() {
  CommandContext ctx;
  ctx.cwd = options_.cwd;
  ctx.out = options_.out;
  // Read by the commands before any turn of theirs changes the conversation.
  ctx.messages = runtime_->session().messages;
  ctx.internal_prompt = [this](const std::string& prompt, bool tools) -> CommandResult<std::string> {
    auto answer = run_internal_prompt_text(prompt, tools);
    if (!answer) return tl::make_unexpected(CommandError{answer.error().message});
    return std::move(*answer);
  };
  ctx.turn = [this](const std::string& prompt) -> CommandResult<> {
    auto done = run_turn(prompt);
    if (!done) return tl::make_unexpected(CommandError{done.error().message});
    return {};
  };
  return ctx;
}

}  // namespace tarvik
