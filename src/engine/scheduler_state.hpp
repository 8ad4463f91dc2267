#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "engine/tool_input.hpp"
#include "support/shared_text.hpp"

namespace runtime {

struct StatusValidating {};
struct StatusAwaitingApproval {
  std::string text;
};
struct StatusScheduled {};
struct StatusExecuting {};
struct StatusSuccess {};
struct StatusError {};
struct StatusCancelled {};

using ToolCallStatus = std::variant<StatusValidating, StatusAwaitingApproval, StatusScheduled, StatusExecuting,
                                    StatusSuccess, StatusError, StatusCancelled>;

/// "validating", "awaiting_approval", "scheduled", "executing", "success",
/// "error", "cancelled".
std::string_view tool_call_status_name(const ToolCallStatus& status);

/// The observable record of one tool call. An observer is sent a copy of it
/// at every change; the input and the output are shared by those copies, not
/// copied with them (either may be megabytes).
struct ToolCallState {
  using Clock = std::chrono::steady_clock;

  std::string id;
  std::string tool_name;
  std::optional<support::SharedText> output;
  ToolCallStatus status = StatusValidating{};
  std::optional<Clock::time_point> started_at;
  std::optional<Clock::time_point> finished_at;
  ToolInput input;
  ToolInput initial_input;
  bool args_modified_by_hook = false;
  bool args_modified_by_user = false;
  bool is_error = false;

  static ToolCallState create(std::string id, std::string tool_name, nlohmann::json input);
  /// The same, with the input the model's text (`parse_input` of it, read
  /// when first asked for).
  static ToolCallState create(std::string id, std::string tool_name, support::SharedText input_text);

  /// Milliseconds from start to finish (or to now while running); none
  /// before the call started. Never negative.
  std::optional<std::uint64_t> elapsed_ms() const;
};

}  // namespace runtime
