/*
 * Builds question ids from a prefix for the kind of question, the caller's context and time, and a
 * counter value taken afresh on each call.
 */
#include "orchestrator/request_ids.hpp"

#include <fmt/format.h>

#include "support/sync.hpp"

namespace orchestrator::worker {

std::string permission_request_id(std::string_view agent_id, std::string_view tool_name, std::uint64_t epoch_ms) {
  // Agent ids such as "agent-1" contain hyphens themselves, so the parts cannot be split back
  // reliably.
  return fmt::format("perm-{}-{}-{}-{}", agent_id, tool_name, epoch_ms, support::next_id());
}

std::string ask_user_request_id(std::string_view agent_id, std::uint64_t call_elapsed_ns) {
  return fmt::format("askuser-{}-{}-{}", agent_id, call_elapsed_ns, support::next_id());
}

std::string slash_ask_request_id(std::uint64_t epoch_ns) {
  return fmt::format("slash-ask-{}-{}", epoch_ns, support::next_id());
}

}  // namespace orchestrator::worker
