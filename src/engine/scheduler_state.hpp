#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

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

/// The observable record of one tool call.
struct ToolCallState {
  using Clock = std::chrono::steady_clock;

  std::string id;
  std::string tool_name;
  std::optional<std::string> output;
  ToolCallStatus status = StatusValidating{};
  std::optional<Clock::time_point> started_at;
  std::optional<Clock::time_point> finished_at;
  nlohmann::json input;
  nlohmann::json initial_input;
  bool args_modified_by_hook = false;
  bool args_modified_by_user = false;
  bool is_error = false;

  static ToolCallState create(std::string id, std::string tool_name, nlohmann::json input);

  /// Milliseconds from start to finish (or to now while running); none
  /// before the call started. Never negative.
  std::optional<std::uint64_t> elapsed_ms() const;
};

}  // namespace runtime
