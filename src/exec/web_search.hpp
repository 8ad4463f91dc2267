#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

// The WebSearch tool: the result links scraped from an HTML search page, the
// same page a browser would get; there is no search API and no key.
namespace tools {

/// Searched when TARVIK_WEB_SEARCH_BASE_URL is not set.
inline constexpr std::string_view kDefaultWebSearchUrl = "https://html.duckduckgo.com/html/";

/// Put in front of result links that the page writes as "/path".
inline constexpr std::string_view kWebSearchOrigin = "https://duckduckgo.com";

/// At most this many hits reach the model.
inline constexpr std::size_t kMaxSearchHits = 8;

/// What WebSearch answers; written with the keys query, results,
/// durationSeconds in that order.
struct WebSearchOutput {
  std::string query;
  std::vector<WebSearchResultItem> results;  // commentary, then the hits
  double duration_seconds = 0.0;
};

struct QuotedValue {
  std::string_view value;  // between the quotes
  std::string_view rest;   // after the closing quote
};

/// When `text` starts with a double quote or an apostrophe that occurs
/// again, the text between the two and the text after the second; else
/// nullopt.
std::optional<QuotedValue> extract_quoted_value(std::string_view text);

/// The address a result link leads to: an absolute http(s) link with its
/// entities decoded; "//host/..." and "/path" made absolute (https, the
/// search service's origin); for the redirect path "/l/" or "/l" the
/// decoded value of its first "uddg" parameter. Nullopt for any other link
/// or one that does not parse.
std::optional<std::string> decode_duckduckgo_redirect(std::string_view link);

/// The hits of the anchors marked "result__a", in page order; anchors whose
/// link does not decode are skipped, malformed anchors stepped over.
std::vector<SearchHit> extract_search_hits(std::string_view page);

/// The fallback for pages without result markers: every anchor with
/// non-blank text whose (decoded) link is an absolute http or https address.
std::vector<SearchHit> extract_search_hits_from_generic_links(std::string_view page);

/// True when the host of `url` equals an entry of `domains` or is a
/// subdomain of one. Entries may be written as addresses (only their host
/// counts), in any letter case, with leading dots or trailing slashes; blank
/// entries are skipped. False when `url` has no host.
bool host_matches_list(std::string_view url, const std::vector<std::string>& domains);

/// Searches for `input.query` and returns the WebSearchOutput as two-space
/// indented JSON: the hits filtered by the domain lists, first of each link
/// kept, at most `kMaxSearchHits`. No hits is not a failure. Fails with the
/// URL parser's message for a bad search address, or the HTTP client's
/// (transport failure, time limit, a body past `kWebSearchBodyLimit`).
runtime::ToolOutcome run_web_search(WebSearchInput input);

}  // namespace tools
