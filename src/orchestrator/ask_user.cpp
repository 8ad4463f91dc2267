/*
 * Puts a question to the user and blocks the calling thread until an answer, the time limit or a
 * stop ends the wait. The request is registered in the shared registry with the sending half of a
 * one-shot channel, then announced to the front end, while the receiving half is polled here. The
 * small builders fill in the prompt for the usual kinds of question.
 */
#include "orchestrator/state.hpp"

#include <chrono>
#include <mutex>
#include <utility>


#include "orchestrator/request_ids.hpp"
#include "support/utf8.hpp"

namespace orchestrator {
namespace {

// How often a wait for the user looks whether the orchestrator is stopping.
constexpr std::chrono::milliseconds kStopPoll{50};

std::uint64_t epoch_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which becomes 0; a plain cast of -1 would give
  // 18446744073709551615.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::string AgentOrchestrator::ask_user(const AskUserPrompt& prompt) {
  const std::string request_id = worker::slash_ask_request_id(epoch_nanos());
  auto [reply, answer] = support::make_oneshot<std::string>();
  std::string agent_id;
  {
    // Registration comes before the event, so an answer finds its request however fast it comes.
    // The lock is dropped before the wait, which can last as long as user_wait.
    std::lock_guard lock(registry->mu);
    agent_id = registry->value.primary_agent_id().value_or("system");
    registry->value.register_ask_user(request_id, std::move(reply));
  }
  ui_tx.send(events::AskUserRequest{request_id, agent_id, prompt.question,
                                    prompt.options.value_or(std::vector<events::AskUserOption>{}),
                                    prompt.default_value, prompt.allow_free_text, prompt.placeholder,
                                    prompt.multi_select});

  const auto deadline = std::chrono::steady_clock::now() + limits.user_wait;
  const auto& stopping = tasks->stopping();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stopping.is_cancelled()) break;
    // Short slices keep the stop check running: with 10 s left this waits 50 ms, with 20 ms left
    // only 20 ms.
    auto got = answer.recv_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kStopPoll));
    if (got.status == support::RecvStatus::Received) return std::string(support::trim_unicode(*got.value));
    if (got.status == support::RecvStatus::Closed) break;
  }
  {
    std::lock_guard lock(registry->mu);
    registry->value.resolve_ask_user(request_id, "");
  }
  // A timeout, a stop, a closed channel and a blank answer all give the empty string, so callers
  // cannot tell them apart.
  return "";
}

AskUserPrompt AskUserPrompt::picker(std::string question, std::vector<events::AskUserOption> options,
                                    std::optional<std::string> default_value) {
  AskUserPrompt prompt;
  prompt.question = std::move(question);
  prompt.options = std::move(options);
  prompt.default_value = std::move(default_value);
  return prompt;
}

AskUserPrompt AskUserPrompt::searchable_picker(std::string question, std::vector<events::AskUserOption> options,
                                               std::optional<std::string> default_value, std::string placeholder) {
  AskUserPrompt prompt = picker(std::move(question), std::move(options), std::move(default_value));
  prompt.placeholder = std::move(placeholder);
  prompt.allow_free_text = true;
  return prompt;
}

AskUserPrompt AskUserPrompt::input(std::string question, std::optional<std::string> default_value,
                                   std::string placeholder) {
  // No options are set here, and ask_user sends that as an empty list.
  AskUserPrompt prompt;
  prompt.question = std::move(question);
  prompt.default_value = std::move(default_value);
  prompt.placeholder = std::move(placeholder);
  prompt.allow_free_text = true;
  return prompt;
}

events::AskUserOption ask_option(std::string value, std::string label) {
  events::AskUserOption option;
  option.value = std::move(value);
  option.label = std::move(label);
  return option;
}

}  // namespace orchestrator
