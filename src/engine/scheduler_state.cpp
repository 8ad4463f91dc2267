/*
 * Names a call's status, starts its record and times it for the scheduler's observers.
 */
#include "engine/scheduler_state.hpp"

namespace runtime {

std::string_view tool_call_status_name(const ToolCallStatus& status) {
  // Indexed by the variant's alternative, so the order must match ToolCallStatus: StatusScheduled
  // is alternative 2 and gives "scheduled".
  static constexpr std::string_view kNames[] = {"validating", "awaiting_approval", "scheduled", "executing",
                                                "success",    "error",             "cancelled"};
  return kNames[status.index()];
}

ToolCallState ToolCallState::create(std::string id, std::string tool_name, nlohmann::json input) {
  ToolCallState state;
  state.id = std::move(id);
  state.tool_name = std::move(tool_name);
  state.input = ToolInput(std::move(input));
  // Kept so the input as first given survives a later change to `input`.
  state.initial_input = state.input;
  return state;
}

ToolCallState ToolCallState::create(std::string id, std::string tool_name, support::SharedText input_text) {
  ToolCallState state;
  state.id = std::move(id);
  state.tool_name = std::move(tool_name);
  state.input = ToolInput::from_text(std::move(input_text));
  state.initial_input = state.input;
  return state;
}

std::optional<std::uint64_t> ToolCallState::elapsed_ms() const {
  if (!started_at) return std::nullopt;
  const auto end = finished_at.value_or(Clock::now());
  // A negative span cast to unsigned would wrap to a huge number; 1999 microseconds count as 1 ms.
  if (end <= *started_at) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - *started_at).count());
}

}  // namespace runtime
