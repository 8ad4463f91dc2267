#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "engine/session.hpp"
#include "engine/usage.hpp"
#include "repl/command_context.hpp"

// The texts of the commands that inspect or change the REPL's own state
// (model, permissions, compaction, clearing, usage, the last tool call),
// shared by the REPL and by `--resume`.
namespace tarvik {

/// The one model the program offers.
inline constexpr std::string_view kOnlyModel = "tarvik-beta";

/// Token counts summed in 64 bits, so a long conversation's totals neither
/// wrap nor stop at the 32-bit ceiling of a single reply's counts.
struct UsageTotals {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t total() const { return input + output + cache_creation + cache_read; }
  void add(const runtime::TokenUsage& usage);
  bool operator==(const UsageTotals&) const = default;
};

/// The usage recorded on `messages`, with the number of messages carrying
/// one (the conversation's turns) and the last one recorded.
struct RecordedUsage {
  UsageTotals cumulative;
  runtime::TokenUsage latest;
  std::size_t turns = 0;
};
RecordedUsage recorded_usage(const std::vector<runtime::ConversationMessage>& messages);

std::string format_cost_report(const UsageTotals& usage);
/// The /compact result; `removed` 0 gives the "skipped" form.
std::string format_compact_report(std::size_t removed, std::size_t kept);
std::string format_model_report(std::string_view model, std::size_t message_count, std::size_t turns);
/// The model list shown by /model without a name.
std::string format_available_models(bool has_credentials);
std::string format_model_switch_failed(std::string_view target, std::string_view error, std::string_view current);
std::string format_model_updated(std::string_view previous, std::string_view target, std::size_t message_count);
std::string format_permissions_report(std::string_view active_label);
std::string format_permissions_updated(std::string_view previous_label, std::string_view new_label);
/// True when `text`, trimmed, names one of the modes /permissions can set.
bool is_switchable_permission_label(std::string_view trimmed);
std::string format_session_cleared(std::string_view model, std::string_view mode_label, std::string_view session_id);
std::string format_context_report(std::size_t message_count, std::size_t turns, std::size_t estimated_tokens,
                                  const UsageTotals& cumulative, std::string_view model);
/// The last tool call of `messages` with its result; "no prior tool call
/// found in session" when there is none.
tl::expected<std::string, CommandError> format_debug_tool_call(const std::vector<runtime::ConversationMessage>& messages);

}  // namespace tarvik
