#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

// Standard JSON text read into a value with a bound on nesting. Copying,
// comparing and writing a value recurse once per level, so a value nested
// without limit (a model or a file can send 100,000 brackets in 200 KB)
// would overflow the stack long after it was read. Every parse of text from
// outside the process goes through here.
namespace support {

/// The nesting that outside JSON may have; the engine's own JSON reader
/// allows the same.
inline constexpr std::size_t kMaxJsonNesting = 128;

struct JsonParseError {
  std::string message;
};

/// One JSON document (white space around it allowed, nothing else). Fails
/// with "nesting deeper than {max_depth} levels" when arrays and objects
/// nest deeper than `max_depth`, or with the parser's text for anything that
/// is not JSON. Never throws, and never builds a value deeper than the bound.
tl::expected<nlohmann::json, JsonParseError> parse_json_bounded(std::string_view text,
                                                                 std::size_t max_depth = kMaxJsonNesting);

/// Whether `text` is one JSON document that parse_json_bounded would read,
/// with the same errors, without building the value: the cost is one pass
/// over the text whatever its shape, and nothing deeper than `max_depth` is
/// read past.
tl::expected<void, JsonParseError> check_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonNesting);

}  // namespace support
