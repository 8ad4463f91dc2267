// The knowledge base's commands: /knowledge asks the cache, the knowledge
// service or the local learnings and hands the expert's prompt to the
// primary agent; /feedback records a rating against the last answer.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "orchestrator/knowledge_command.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "orchestrator/state.hpp"

namespace orchestrator::slash {
namespace {

knowledge::CommandIo command_io(AgentOrchestrator& o) {
  return knowledge::CommandIo{
      [&o](knowledge::Reply reply) {
        o.ui_tx.send(events::SystemMessage{std::move(reply.content), std::move(reply.level)});
      },
      [](std::string line) { fmt::print(stderr, "{}\n", line); },
  };
}

void knowledge_command(AgentOrchestrator& o, const Args& args) {
  auto prompt = knowledge::run_knowledge_command(args, knowledge::user_learning_db(),
                                                 knowledge::knowledge_service_from_env(), command_io(o));
  if (prompt) o.submit_to_primary(std::move(*prompt), std::nullopt, std::nullopt);
}

void feedback_command(AgentOrchestrator& o, const Args& args) {
  const auto last_answer = knowledge::last_assistant_text(o.session->copy().session);
  knowledge::run_feedback_command(args, last_answer, knowledge::user_learning_db(), command_io(o));
}

const CommandRow kRows[] = {
    {{"knowledge", "kb"}, knowledge_command},
    {{"feedback", "fb", "rate"}, feedback_command},
};

}  // namespace

std::span<const CommandRow> knowledge_commands() { return kRows; }

}  // namespace orchestrator::slash
