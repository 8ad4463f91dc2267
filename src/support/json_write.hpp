#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// JSON output in the one layout the engine writes everywhere: keys in the
// value's own order (sorted for nlohmann::json, insertion order for
// nlohmann::ordered_json), the shortest float digits that read back, strings
// escaped minimally. Writing never fails: text that is not UTF-8 has each
// ill-formed sequence replaced by U+FFFD and non-finite numbers become null.
namespace support {

/// No white space at all: {"a":1,"b":[true,null]}.
std::string to_compact(const nlohmann::json& value);
std::string to_compact(const nlohmann::ordered_json& value);

/// Two-space indent, one member or element per line, "key": value, and empty
/// objects and arrays as {} and []. No final newline.
std::string to_pretty(const nlohmann::json& value);
std::string to_pretty(const nlohmann::ordered_json& value);

// The same layout appended to a buffer, for writers that lay out a record's
// members themselves and reuse one buffer across many messages.

/// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);
/// Appends `text`, which must be UTF-8, escaped as append_json_string
/// escapes it but without the quotes: a long text so written a slice at a
/// time (each slice whole characters) reads as the whole text written at
/// once.
void append_json_string_body(std::string& out, std::string_view text);
/// Appends `head` then `text` as one JSON string.
void append_json_string(std::string& out, char head, std::string_view text);
/// What append_json_string appends for `text`, in bytes: a text's size as
/// it is sent, counted before it is written.
std::size_t json_string_size(std::string_view text);
/// Appends `parts` joined with `separator` as one JSON string, exactly as
/// append_json_string of the joined text would, without joining them first
/// (the parts of a search result may add up to megabytes).
void append_json_string_joined(std::string& out, const std::vector<std::string>& parts,
                               std::string_view separator);
/// Appends `value` as to_compact writes it.
void append_compact(std::string& out, const nlohmann::json& value);

}  // namespace support
