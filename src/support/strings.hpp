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

}  // namespace support
