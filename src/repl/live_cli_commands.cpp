#include "repl/live_cli.hpp"

#include "support/interrupt.hpp"

#include <utility>

namespace tarvik {

ReplResult<std::string> LiveCli::run_internal_prompt_text(const std::string& prompt, bool enable_tools) {
  return run_internal_prompt_text_with_progress(prompt, enable_tools, nullptr);
}

CommandContext LiveCli::command_context() {
  CommandContext ctx;
  ctx.cwd = options_.cwd;
  ctx.workspace_trusted = runtime_->engine.trust.state == runtime::TrustState::Trusted;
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
    // A command does not go on with an answer Ctrl-C cut short.
    if (support::interrupt_raised()) return tl::make_unexpected(CommandError{"the request was cancelled"});
    return {};
  };
  return ctx;
}

}  // namespace tarvik
