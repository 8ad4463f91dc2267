#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/utf8.hpp"

// Splitting a command's argument text into its first word and the rest, as
// the sub-commands of /mcp, /localai and /app read it.
namespace orchestrator::slash {

/// `text` split once at its first white-space character: the part before
/// it, and the part after it trimmed (none when there is no white space).
inline std::pair<std::string, std::optional<std::string>> split_first_word(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (support::is_unicode_whitespace(support::decode_utf8_at(text, pos))) {
      return {std::string(text.substr(0, start)), std::string(support::trim_unicode(text.substr(pos)))};
    }
  }
  return {std::string(text), std::nullopt};
}

/// `text` after its first `prefix.size()` bytes, trimmed.
inline std::string trimmed_after(std::string_view text, std::string_view prefix) {
  return std::string(support::trim_unicode(text.substr(prefix.size())));
}

}  // namespace orchestrator::slash
