#pragma once

#include <chrono>
#include <string>
#include <system_error>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "engine/tool_outcome.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"

// Small pieces every built-in tool works with: the reading of its input
// record, the pretty JSON layout of tool results, the time stamp of sub-agent jobs and messages, and the text
// an I/O failure shows the model.
namespace tools {

/// `value` as pretty JSON: two-space indent, one member or element per line,
/// "key": value, no final newline. Cannot fail: text that is not UTF-8 is
/// written with U+FFFD in its place.
std::string to_pretty_json(const nlohmann::json& value);
/// The same layout for a record whose members keep their declared order.
std::string to_pretty_json(const nlohmann::ordered_json& value);

/// Whole seconds since the Unix epoch in decimal ("1767225600"), despite the
/// name; "0" when the clock reads a time before 1970.
std::string iso8601_now();
/// `iso8601_now` for a given instant.
std::string epoch_seconds_text(std::chrono::system_clock::time_point when);

/// The display text of an I/O failure: its message as it stands.
std::string io_to_string(const support::IoError& error);
/// The system's description of `error` followed by " (os error N)", e.g.
/// "No such file or directory (os error 2)".
std::string io_to_string(const std::error_code& error);

/// `input` read as a T from a copy; fails with the reader's text alone
/// ("missing field `command`", "invalid type: string \"x\", expected struct
/// BashCommandInput").
template <class T>
tl::expected<T, runtime::ToolError> from_value(const nlohmann::json& input) {
  auto record = support::decode_value<T>(input);
  if (!record) return tl::make_unexpected(runtime::ToolError{std::move(record.error().message)});
  return std::move(*record);
}

}  // namespace tools
