#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

// The WebFetch tool: one page, digested by fixed rules (no model involved)
// into a title or the start of its text.
namespace tools {

/// What WebFetch answers; written by `run_web_fetch` with the keys bytes,
/// code, codeText, result, durationMs, url in that order.
struct WebFetchOutput {
  std::uint64_t bytes = 0;     // length of the decoded body text
  std::uint16_t code = 0;      // HTTP status
  std::string code_text;       // reason phrase, "Unknown" when it has none
  std::string result;          // "Fetched {url}\n{digest}"
  std::uint64_t duration_ms = 0;
  std::string url;             // after redirects
};

/// The address WebFetch requests for `url`: parsed as an absolute URL,
/// switched from http to https unless the host is "localhost", "127.0.0.1"
/// or "[::1]". Fails with "unsupported URL scheme `{scheme}`: WebFetch
/// fetches only http and https addresses" for any other scheme, with the
/// parser's message for a malformed or relative address, and with "failed
/// to upgrade URL to https" when the switch is refused.
tl::expected<std::string, std::string> prepare_fetch_url(std::string_view url);

/// The digest of a fetched page for `prompt`: "Title: {title}" when the
/// prompt mentions a title and the page has one, a 900-character preview
/// for summary prompts, else the prompt followed by a preview.
/// `content_type` decides whether `body` is read as HTML.
std::string digest_page(std::string_view prompt, std::string_view content_type, std::string_view body);

/// Fetches `input.url` and returns the WebFetchOutput as two-space indented
/// JSON. HTTP error statuses are digested like any page. Fails with the text
/// of `prepare_fetch_url` or of the HTTP client (transport failure, time
/// limit, too many redirects, a redirect to a scheme other than http or
/// https, a body past `kWebFetchBodyLimit`).
runtime::ToolOutcome run_web_fetch(WebFetchInput input);

}  // namespace tools
