#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The credential variables whose values are masked (`sensitive_env_vars`).
#include "config/service_settings.hpp"

namespace re2 {
class RE2;
}

// Keeps credentials out of what the user and the model see: tool output and
// assistant text pass through here before they are shown or stored.
namespace runtime {

/// One known secret format.
struct SecretPattern {
  std::string_view label;
  const re2::RE2* regex;
};

struct MaskedOutput {
  /// The input itself when nothing was counted, else the masked text.
  std::string text;
  /// One per pattern applied while the text held a "[REDACTED]" marker, from
  /// the first replacement on; not a count of matches.
  std::uint32_t pattern_hits = 0;
  /// Number of credential variables whose value was replaced.
  std::uint32_t env_hits = 0;
};

/// The 19 secret formats in the order they are applied, compiled on the first
/// call in the process (thread-safe). A pattern that fails to compile is a
/// defect of the table and stops the program.
const std::vector<SecretPattern>& secret_patterns();

/// Replaces every secret-format match by "[REDACTED]", then every occurrence
/// of a credential variable's value (8 bytes or more) by "[REDACTED:NAME]".
/// Takes the text by value so an unchanged text is handed back without a copy.
/// Never fails.
MaskedOutput mask_tool_output(std::string text);

/// A cheap pre-test for hot paths: true when `text`, ignoring ASCII case,
/// holds a secret key word ("token", "bearer", ...) or the prefix of a common
/// key format; false otherwise, including for the empty text. Some formats
/// have no marker, so false does not prove the text clean.
bool likely_contains_secrets(std::string_view text);

/// The pre-test for masking paths: false only when `mask_tool_output` would
/// surely hand `text` back unchanged, because it holds no start of any
/// secret format (key words, key prefixes, database URLs) and no credential
/// variable's value. Cheaper than the patterns for a text of megabytes.
bool may_need_masking(std::string_view text);

}  // namespace runtime
