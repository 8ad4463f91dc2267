#pragma once

#include <string>
#include <string_view>
#include <vector>

// Joining and replacing within byte strings. Inside a format string,
// fmt::join joins in place without a separate helper.
namespace support {

/// `parts` with `separator` between each two; "" when there are none.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

/// `text` with every occurrence of `from`, non-overlapping and left to right,
/// replaced by `to`; `text` as it is when `from` is empty.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

/// `text` cut at line feeds, a carriage return before each dropped; no empty
/// line after a final line feed. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace support
