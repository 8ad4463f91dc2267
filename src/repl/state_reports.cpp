/*
 * Turns session data into the text the REPL commands print, writing nothing itself.
 * `recorded_usage` first reduces a message list to totals, which the cost and context reports then
 * show. The formatters differ in how they end: the cost, compaction, model and permission reports
 * leave off the final line break and their callers add it, while the others include it. Changing
 * either side alone would run lines together or leave blank ones.
 */
#include "repl/state_reports.hpp"

#include <fmt/format.h>

#include "repl/records.hpp"
#include "repl/tool_display.hpp"

namespace tarvik {
// Cache tokens are kept in their own two sums and not merged into the input, so the reports can
// show them separately.
void UsageTotals::add(const runtime::TokenUsage& usage) {
  input += usage.input_tokens;
  output += usage.output_tokens;
  cache_creation += usage.cache_creation_input_tokens;
  cache_read += usage.cache_read_input_tokens;
}

RecordedUsage recorded_usage(const std::vector<runtime::ConversationMessage>& messages) {
  RecordedUsage recorded;
  for (const auto& message : messages) {
    // Messages without recorded usage count neither as tokens nor as turns. If two of four
    // messages carry usage, with 100 and then 50 input tokens, the result is 150 cumulative, 50
    // latest and 2 turns.
    if (!message.usage) continue;
    recorded.cumulative.add(*message.usage);
    // Overwritten on each pass, so the last message with usage in list order wins.
    recorded.latest = *message.usage;
    ++recorded.turns;
  }
  return recorded;
}

std::string format_cost_report(const UsageTotals& usage) {
  // Labels are padded to 17 characters after the two-space indent, which lines up the values. The
  // last label's padding is split over two string literals that the compiler joins, so both parts
  // count.
  return fmt::format(
      "Cost\n  Input tokens     {}\n  Output tokens    {}\n  Cache create     {}\n  Cache read       {}\n  Total tokens  "
      "   {}",
      usage.input, usage.output, usage.cache_creation, usage.cache_read, usage.total());
}

std::string format_compact_report(std::size_t removed, std::size_t kept) {
  // The removed count alone decides between the two reports: 0 means the session was left as it
  // was.
  if (removed > 0)
    return fmt::format("Compact\n  Result           compacted\n  Messages removed {}\n  Messages kept    {}", removed,
                       kept);
  return fmt::format(
      "Compact\n  Result           skipped\n  Reason           session below compaction threshold\n  Messages kept    {}",
      kept);
}

std::string format_model_report(std::string_view model, std::size_t message_count, std::size_t turns) {
  return fmt::format(
      "Model\n  Current model    {}\n  Session messages {}\n  Session turns    {}\n\nUsage\n  Inspect current model "
      "with /model\n  Switch models with /model <name>",
      model, message_count, turns);
}

std::string format_available_models(bool has_credentials) {
  // In the escape sequences 1 is bold, 2 is dim, 38;5;n picks colour n of the 256-colour palette
  // and 0 resets. Each styled run ends with the reset, or the style would spill into what is
  // printed next.
  std::string out = "\n  \x1b[1mAvailable models\x1b[0m \x1b[2m(Tarvik only)\x1b[0m\n\n";
  // The flag changes only what is shown: with credentials a filled dot and the model name, without
  // them a hollow dot and the login hint. Nothing is looked up here.
  if (has_credentials) {
    out += "  \x1b[38;5;46m●\x1b[0m \x1b[1mTarvik\x1b[0m\n";
    out += fmt::format("    \x1b[38;5;45m{}\x1b[0m\n", kOnlyModel);
  } else {
    out += "  \x1b[38;5;240m○\x1b[0m \x1b[2mTarvik\x1b[0m \x1b[2m(run: tarvik login)\x1b[0m\n";
  }
  out += "\n  \x1b[2mSwitch: /model <name>\x1b[0m\n";
  return out;
}

std::string format_model_switch_failed(std::string_view target, std::string_view error, std::string_view current) {
  // The error text is passed as an argument and not built into the format string, so braces in it
  // are printed as they are.
  return fmt::format(
      "  \x1b[38;5;196mCannot switch to {}\x1b[0m — {}\n  \x1b[2mProvider Tarvik Inc requires credentials.\x1b[0m\n"
      "  Run \x1b[1mtarvik login\x1b[0m and add Tarvik Inc credentials.\n  \x1b[2mCurrent model unchanged:\x1b[0m {}\n",
      target, error, current);
}

std::string format_model_updated(std::string_view previous, std::string_view target, std::size_t message_count) {
  // The message count is passed twice because it fills two placeholders, the preserved count and
  // the note on the last line.
  return fmt::format(
      "Model updated\n  Previous         {}\n  Current          {}\n  Preserved msgs   {}\n"
      "  \x1b[2mProvider\x1b[0m         Tarvik Inc\n"
      "  \x1b[2mSession\x1b[0m          \x1b[38;5;45mpersisted\x1b[0m ({} messages carried over)\n",
      previous, target, message_count, message_count);
}

std::string format_permissions_report(std::string_view active_label) {
  struct Mode {
    std::string_view label;
    std::string_view description;
  };
  // Rows appear in this order. The labels are repeated in `is_switchable_permission_label`, so a
  // new mode has to be added in both places to be both shown and accepted.
  constexpr Mode kModes[] = {{"read-only", "Read/search tools only"},
                             {"workspace-write", "Edit files inside the workspace"},
                             {"danger-full-access", "Unrestricted tool access"}};
  // Each row is marked by comparing its label with the active one; a label outside the table marks
  // no row but still appears under "Active mode".
  std::vector<std::string> rows;
  for (const auto& mode : kModes)
    rows.push_back(permission_mode_row(mode.label, mode.description, mode.label == active_label));
  return fmt::format(
      "Permissions\n  Active mode      {}\n  Mode status      live session default\n\nModes\n{}\n\nUsage\n  Inspect "
      "current mode with /permissions\n  Switch modes with /permissions <mode>",
      active_label, fmt::join(rows, "\n"));
}

std::string format_permissions_updated(std::string_view previous_label, std::string_view new_label) {
  return fmt::format(
      "Permissions updated\n  Result           mode switched\n  Previous mode    {}\n  Active mode      {}\n  Applies to "
      "      subsequent tool calls\n  Usage            /permissions to inspect current mode",
      previous_label, new_label);
}

bool is_switchable_permission_label(std::string_view trimmed) {
  // The match is exact and case-sensitive, and trimming is left to the caller: "Read-Only" is
  // refused, as is "read-only" with a space after it.
  return trimmed == "read-only" || trimmed == "workspace-write" || trimmed == "danger-full-access";
}

std::string format_session_cleared(std::string_view model, std::string_view mode_label, std::string_view session_id) {
  return fmt::format(
      "Session cleared\n  Mode             fresh session\n  Preserved model  {}\n  Permission mode  {}\n  Session       "
      "   {}\n",
      model, mode_label, session_id);
}

std::string format_context_report(std::size_t message_count, std::size_t turns, std::size_t estimated_tokens,
                                  const UsageTotals& cumulative, std::string_view model) {
  // The padding stands after each reset sequence, as escape codes take up bytes but no columns;
  // the values line up 16 columns after the indent. Of the totals only input and output are shown,
  // the cache counts being left out.
  return fmt::format(
      "Context\n\x1b[2m  Messages\x1b[0m        {}\n\x1b[2m  Turns\x1b[0m           {}\n\x1b[2m  Est. "
      "tokens\x1b[0m     ~{}\n\x1b[2m  Input tokens\x1b[0m    {}\n\x1b[2m  Output tokens\x1b[0m   {}\n\x1b[2m  "
      "Model\x1b[0m           {}\n",
      message_count, turns, estimated_tokens, cumulative.input, cumulative.output, model);
}

tl::expected<std::string, CommandError> format_debug_tool_call(const std::vector<runtime::ConversationMessage>& messages) {
  // Walks messages and blocks from the end, so the latest call wins, also among several calls in
  // one message. `get_if` gives null for a block of another kind, and the `!call` conditions stop
  // both loops at the first hit. The pointer refers into `messages` and needs no copy, as it is
  // used only during this call.
  const runtime::ToolUseBlock* call = nullptr;
  for (auto m = messages.rbegin(); m != messages.rend() && !call; ++m)
    for (auto b = m->blocks.rbegin(); b != m->blocks.rend() && !call; ++b)
      call = std::get_if<runtime::ToolUseBlock>(&*b);
  if (!call) return tl::make_unexpected(CommandError{"no prior tool call found in session"});

  const runtime::ToolResultBlock* result = nullptr;
  for (auto m = messages.rbegin(); m != messages.rend() && !result; ++m)
    for (const auto& block : m->blocks) {
      const auto* candidate = std::get_if<runtime::ToolResultBlock>(&block);
      // Results are paired by id and not by position. If call A was answered and a later call B
      // wasn't, B is reported with a missing result and A's output isn't shown in its place.
      if (candidate && candidate->tool_use_id == call->id) {
        result = candidate;
        // Leaves the inner loop only; the outer one then ends because `result` is set.
        break;
      }
    }

  std::vector<std::string> lines = {"Debug tool call", "  Tool id          " + call->id,
                                    "  Tool name        " + call->name, "  Input", indent_block(call->input)};
  // A call without a result is still worth showing, for example when a turn stopped before the
  // tool answered, so this is a line in the report and not an error.
  if (!result) {
    lines.push_back("  Result           missing tool result");
  } else {
    lines.push_back("  Result");
    lines.push_back("    name           " + result->tool_name);
    lines.push_back(fmt::format("    status         {}", result->is_error ? "error" : "ok"));
    lines.push_back(indent_block(result->output));
  }
  // The lines are joined without a trailing break, so the format adds the final one.
  return fmt::format("{}\n", fmt::join(lines, "\n"));
}

}  // namespace tarvik
