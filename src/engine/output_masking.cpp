#include "engine/output_masking.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>
#include <re2/set.h>

#include "config/service_settings.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

constexpr std::string_view kMarker = "[REDACTED]";

struct PatternSource {
  std::string_view label;
  const char* regex;
};

// White space is Unicode White_Space ([\t-\r\x{85}\p{Z}]) rather than RE2's
// ASCII-only \s, so a no-break space cannot split "token:" from its value.
constexpr PatternSource kPatternSources[] = {
    {"OpenAI API key", R"(sk-[A-Za-z0-9-]{20,})"},
    {"Ardent Labs API key", R"(sk-ant-[A-Za-z0-9-]{20,})"},
    {"Tarvik API key", R"(qx_[A-Za-z0-9]{16,})"},
    {"GitHub token", R"(gh[ps]_[A-Za-z0-9]{36,})"},
    {"GitHub fine-grained token", R"(github_pat_[A-Za-z0-9_]{40,})"},
    {"AWS access key", R"(AKIA[0-9A-Z]{16})"},
    {"AWS secret key",
     R"((?i)aws_secret_access_key[\t-\r\x{85}\p{Z}]*[=:][\t-\r\x{85}\p{Z}]*[A-Za-z0-9/+=]{40})"},
    {"Google API key", R"(AIza[0-9A-Za-z_-]{35})"},
    {"Slack token", R"(xox[abps]-[0-9A-Za-z-]{10,})"},
    {"Stripe key", R"([rs]k_(?:live|test)_[0-9A-Za-z]{20,})"},
    {"Twilio key", R"(SK[0-9a-f]{32})"},
    {"SendGrid key", R"(SG\.[A-Za-z0-9_-]{22,}\.[A-Za-z0-9_-]{43,})"},
    {"Mailgun key", R"(key-[0-9a-f]{32})"},
    {"JSON Web Token", R"(eyJ[A-Za-z0-9_-]*\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+)"},
    {"Bearer token", R"((?i)bearer[\t-\r\x{85}\p{Z}]+[A-Za-z0-9._~+/-]+=*)"},
    {"Private key block", R"(-----BEGIN (?:RSA |EC |DSA )?PRIVATE KEY-----)"},
    {"Hex secret",
     R"re((?i)(?:secret|token|password|api[_-]?key)[\t-\r\x{85}\p{Z}]*[=:][\t-\r\x{85}\p{Z}]*)re"
     R"re(['"]?[0-9a-f]{32,}['"]?)re"},
    {"Base64 secret",
     R"re((?i)(?:secret|token|password|api[_-]?key)[\t-\r\x{85}\p{Z}]*[=:][\t-\r\x{85}\p{Z}]*)re"
     R"re(['"]?[A-Za-z0-9+/]{40,}={0,2}['"]?)re"},
    {"Database URL with password",
     R"re((?i)(?:postgres|mysql|mongodb|redis)://[^\t-\r\x{85}\p{Z}'"]+:[^\t-\r\x{85}\p{Z}'"]+@)re"},
};

struct PatternTable {
  std::vector<std::unique_ptr<re2::RE2>> owned;
  std::vector<SecretPattern> patterns;
  // Every pattern at once, to learn in one pass over a text whether any
  // matches at all; none when the set cannot be built.
  std::unique_ptr<re2::RE2::Set> any;
};

PatternTable build_table() {
  PatternTable table;
  re2::RE2::Options options;
  options.set_log_errors(false);
  for (const auto& source : kPatternSources) {
    auto regex = std::make_unique<re2::RE2>(source.regex, options);
    if (!regex->ok()) {
      std::fprintf(stderr, "[masking] invalid secret pattern regex: %s: %s\n", std::string(source.label).c_str(),
                   regex->error().c_str());
      std::abort();
    }
    table.patterns.push_back(SecretPattern{source.label, regex.get()});
    table.owned.push_back(std::move(regex));
  }
  auto any = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
  bool added = true;
  for (const auto& source : kPatternSources) added = added && any->Add(source.regex, nullptr) >= 0;
  if (added && any->Compile()) table.any = std::move(any);
  return table;
}

const PatternTable& pattern_table() {
  static const PatternTable table = build_table();
  return table;
}

// Whether no secret pattern matches `text`, learnt in one pass; false when
// that cannot be told (no set, or it ran out of memory).
bool surely_no_pattern_matches(std::string_view text) {
  const auto& any = pattern_table().any;
  if (!any) return false;
  re2::RE2::Set::ErrorInfo error{};
  if (any->Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return false;
  return error.kind == re2::RE2::Set::kNoError;
}

}  // namespace

const std::vector<SecretPattern>& secret_patterns() { return pattern_table().patterns; }

MaskedOutput mask_tool_output(std::string text) {
  MaskedOutput out;
  if (text.empty()) return out;

  const std::string marker(kMarker);
  // A replacement always leaves a marker behind, so once the text holds one it
  // keeps holding one; no need to search the whole text after every pattern.
  bool has_marker = text.find(kMarker) != std::string::npos;
  // Replacing one pattern's matches can only make way for another's where
  // something was replaced, so a text that no pattern matches stays as it
  // is: one pass over it instead of one per pattern (a search result may be
  // megabytes long).
  if (surely_no_pattern_matches(text)) {
    if (has_marker) out.pattern_hits = static_cast<std::uint32_t>(secret_patterns().size());
  } else {
    for (const auto& pattern : secret_patterns()) {
      if (re2::RE2::GlobalReplace(&text, *pattern.regex, marker) > 0) has_marker = true;
      if (has_marker) ++out.pattern_hits;
    }
  }

  for (const auto& [name, value] : sensitive_env_values()) {
    // Short values would mask ordinary words.
    if (value.size() < 8 || text.find(value) == std::string::npos) continue;
    text = support::replace_all(text, value, "[REDACTED:" + std::string(name) + "]");
    ++out.env_hits;
  }

  out.text = std::move(text);
  return out;
}

namespace {

// Whether `text`, ASCII lowered, holds one of `markers` (given lowered).
// Lowered a window at a time: a search result of many megabytes is asked
// here, and a lowered copy of it whole cost more than the look itself.
// Windows overlap by the longest marker less one, so a marker across a
// window's end is found whole in the window it starts in.
template <std::size_t N>
bool holds_marker(std::string_view text, const std::string_view (&markers)[N]) {
  std::size_t longest = 0;
  for (std::string_view marker : markers) longest = std::max(longest, marker.size());
  constexpr std::size_t kWindow = std::size_t{1} << 16;
  for (std::size_t pos = 0; pos < text.size(); pos += kWindow) {
    const std::string lowered = support::ascii_lower(text.substr(pos, kWindow + longest - 1));
    for (std::string_view marker : markers) {
      if (lowered.find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

bool likely_contains_secrets(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {
      "api_key", "api-key", "token", "secret", "password", "bearer", "private key",
      "sk-",     "sk_",     "akia",  "ghp_",   "ghs_",     "eyj",
  };
  return holds_marker(text, kMarkers);
}

bool may_need_masking(std::string_view text) {
  // The key words above, and the start of every format they do not cover,
  // as one expression: a single pass over a text of megabytes, where a look
  // for each marker in turn cost several. Being case-blind it also takes the
  // non-ASCII forms of k and s (KELVIN SIGN, LONG S) that the case-blind
  // patterns accept; those two anywhere answer yes as well. "SK" and a
  // lowercase hex digit is the one start whose case counts.
  static const re2::RE2 starts(
      R"((?i:api[_-]?key|token|secret|password|bearer|private key|[sr]k[-_]|akia|gh[ps]_|github_pat_|eyj|qx_|)"
      R"(aiza|xox|sg\.|key-|postgres://|mysql://|mongodb://|redis://)|\x{212A}|\x{17F}|SK[0-9a-f])");
  if (text.empty()) return false;
  // An expression that cannot be used answers yes: masking then decides.
  if (!starts.ok() || re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), starts)) return true;
  for (const auto& [name, value] : sensitive_env_values()) {
    if (value.size() >= 8 && text.find(value) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace runtime
