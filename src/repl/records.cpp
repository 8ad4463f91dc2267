/*
 * Turns the JSON text of the session index and the usage log into structs, and shapes tool blocks
 * and permission rows for output. The read functions pass their text to decode_text, while the
 * decode_json overloads name the members each record takes. Nothing here opens a file or keeps
 * state.
 */
#include "repl/records.hpp"

#include <nlohmann/json.hpp>

#include "support/utf8.hpp"

namespace tarvik {
namespace {

// Pads to a width in characters: the labels hold multi-byte symbols.
std::string pad_chars(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t count = support::utf8_char_count(text);
  // The check must precede the subtraction, which is unsigned and would wrap to a huge count for a
  // longer text. Such a text is kept whole and pushes the later columns right.
  if (count < width) out.append(width - count, ' ');
  return out;
}

}  // namespace

support::DecodeStatus decode_json(support::JsonSource& src, SessionIndexEntry& out) {
  return support::read_record(
      src, out, "SessionIndexEntry",
      support::field("message_count", &SessionIndexEntry::message_count).read_with(support::read_usize),
      support::field("modified_epoch_secs", &SessionIndexEntry::modified_epoch_secs));
}

support::DecodeStatus decode_json(support::JsonSource& src, SessionIndex& out) {
  return support::read_record(src, out, "SessionIndex", support::field("sessions", &SessionIndex::sessions));
}

support::DecodeStatus decode_json(support::JsonSource& src, UsageLogEntry& out) {
  // The fields stand in the order of the struct's members because a record may also come as an
  // array: in ["d","m",5,7,1] the 5 is input_tokens and the 7 output_tokens.
  return support::read_record(src, out, "UsageLogEntry", support::field("date", &UsageLogEntry::date),
                              support::field("model", &UsageLogEntry::model),
                              support::field("input_tokens", &UsageLogEntry::input_tokens),
                              support::field("output_tokens", &UsageLogEntry::output_tokens),
                              support::field("sessions", &UsageLogEntry::sessions));
}

support::DecodeStatus decode_json(support::JsonSource& src, UsageLog& out) {
  return support::read_record(src, out, "UsageLog", support::field("entries", &UsageLog::entries));
}

support::Decoded<SessionIndex> read_session_index(std::string_view text) {
  return support::decode_text<SessionIndex>(text);
}

support::Decoded<UsageLog> read_usage_log(std::string_view text) { return support::decode_text<UsageLog>(text); }

std::optional<nlohmann::json> tool_use_entry(const runtime::ContentBlock& block) {
  const auto* use = std::get_if<runtime::ToolUseBlock>(&block);
  if (!use) return std::nullopt;
  // nlohmann::json sorts object keys, so the order written here does not reach the output.
  return nlohmann::json{{"id", use->id}, {"name", use->name}, {"input", use->input}};
}

std::optional<nlohmann::json> tool_result_entry(const runtime::ContentBlock& block) {
  const auto* result = std::get_if<runtime::ToolResultBlock>(&block);
  if (!result) return std::nullopt;
  return nlohmann::json{{"tool_use_id", result->tool_use_id},
                        {"tool_name", result->tool_name},
                        {"output", result->output},
                        {"is_error", result->is_error}};
}

std::string permission_mode_row(std::string_view name, std::string_view description, bool current) {
  std::string row = "  ";
  row += pad_chars(name, 18);
  row += ' ';
  // "● current" is 9 characters but 11 bytes, so padding by bytes would add nothing and shift the
  // description two columns left of the "○ available" rows.
  row += pad_chars(current ? "● current" : "○ available", 11);
  row += ' ';
  row += description;
  return row;
}

}  // namespace tarvik
