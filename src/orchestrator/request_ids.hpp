#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orchestrator::worker {

/// Ids of the questions a worker puts to the user. Parallel tool calls of
/// one agent may ask within the same clock tick, so each id also carries a
/// process-wide counter; front ends treat ids as opaque.
/// "perm-{agent}-{tool}-{ms since epoch}-{n}".
std::string permission_request_id(std::string_view agent_id, std::string_view tool_name, std::uint64_t epoch_ms);
/// "askuser-{agent}-{ns since the call started}-{n}".
std::string ask_user_request_id(std::string_view agent_id, std::uint64_t call_elapsed_ns);
/// A slash command's question: "slash-ask-{ns since epoch}-{n}".
std::string slash_ask_request_id(std::uint64_t epoch_ns);

}  // namespace orchestrator::worker
