#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// The requests of the REPL's /scrape, /json and /knowledge commands: one
// request each, with a client of its own, no retry and nothing cached.
namespace tarvik {

/// A request that got no usable answer; `message` is the HTTP client's
/// description (set-up, invalid address, connection, time-out, too many
/// redirects, body read, JSON decoding).
struct WebRequestError {
  std::string message;
};

/// Any status is an answer; support::status_line_text shows it ("404 Not
/// Found").
struct WebPage {
  int status = 0;
  std::string body;  // invalid UTF-8 replaced by U+FFFD
};

struct WebJson {
  int status = 0;
  nlohmann::json value;
};

/// The client settings of one request. The defaults are the commands'; tests
/// shorten the time limits.
struct WebRequestSettings {
  std::chrono::milliseconds total_timeout{20'000};
  /// Larger answers are refused rather than held whole in memory.
  std::size_t max_body_bytes = 10u << 20;
};

inline constexpr std::chrono::milliseconds kKnowledgeTimeout{60'000};

/// GET `url` with the user agent "tarvik-cli/1.0", following up to ten
/// redirects; the status and the body as text.
tl::expected<WebPage, WebRequestError> fetch_page(const std::string& url, const WebRequestSettings& settings = {});

/// GET `url` asking for JSON ("Accept: application/json"); a body that is
/// not JSON fails with the parser's text, whatever the status.
tl::expected<WebJson, WebRequestError> fetch_json(const std::string& url, const WebRequestSettings& settings = {});

/// POSTs {"max_results":10,"mode":"progressive","query":query} to `url`
/// with "Authorization: Bearer {key}"; the status and the body as text. The
/// key never travels over plain http to a host other than this machine:
/// such an address is refused before anything is sent.
tl::expected<WebPage, WebRequestError> query_knowledge(const std::string& query, const std::string& url,
                                                      const std::string& key,
                                                      const WebRequestSettings& settings = {kKnowledgeTimeout});

/// `text` without markup: from each "<" nothing is copied up to the next
/// ">", and every ">" becomes one space.
std::string strip_html_tags(std::string_view text);

/// The text of one element whose opening "<" + tag was cut off the front of
/// `fragment`: what follows the first ">" up to the next ">" or "</" + tag,
/// stripped of tags and trimmed; none when that is empty or `fragment` has
/// no ">". Content that begins with a nested element yields none.
std::optional<std::string> extract_selector_match(std::string_view fragment, std::string_view tag);

}  // namespace tarvik
