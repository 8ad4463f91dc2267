#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/session.hpp"
#include "support/json_decode.hpp"

// The REPL's small record files in its sessions directory as they are read
// back, the tool entries of the one-shot prompt's JSON output, and the rows of
// the permission-mode report.
namespace tarvik {

struct SessionIndexEntry {
  std::uint64_t message_count = 0;
  std::uint64_t modified_epoch_secs = 0;
};

/// `index.json`: one entry per saved session, by identifier.
struct SessionIndex {
  std::map<std::string, SessionIndexEntry> sessions;
};

struct UsageLogEntry {
  std::string date;
  std::string model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint32_t sessions = 0;
};

/// `usage.json`: the entries in file order.
struct UsageLog {
  std::vector<UsageLogEntry> entries;
};

// Each record reads from an object with its members or from an array of the
// member values in declaration order.
support::DecodeStatus decode_json(support::JsonSource& src, SessionIndexEntry& out);
support::DecodeStatus decode_json(support::JsonSource& src, SessionIndex& out);
support::DecodeStatus decode_json(support::JsonSource& src, UsageLogEntry& out);
support::DecodeStatus decode_json(support::JsonSource& src, UsageLog& out);

/// The index from JSON text, or the reader's error ("missing field
/// `sessions` at line 1 column 2").
support::Decoded<SessionIndex> read_session_index(std::string_view text);
/// The usage log from JSON text, or the reader's error.
support::Decoded<UsageLog> read_usage_log(std::string_view text);

/// {"id", "input", "name"} for a tool-use block, with the input kept as the
/// text it was stored as; none for any other block.
std::optional<nlohmann::json> tool_use_entry(const runtime::ContentBlock& block);
/// {"is_error", "output", "tool_name", "tool_use_id"} for a tool-result
/// block; none for any other block.
std::optional<nlohmann::json> tool_result_entry(const runtime::ContentBlock& block);

/// One row of the permission report: the name padded to 18 characters, the
/// "● current" or "○ available" label padded to 11, then the description.
std::string permission_mode_row(std::string_view name, std::string_view description, bool current);

}  // namespace tarvik
