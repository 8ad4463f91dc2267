#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "support/http_client.hpp"

// The blocking HTTP client that WebFetch and WebSearch share, and how their
// responses are read as text.
namespace tools {

/// A fetched page is held whole in memory and then digested; real pages are
/// far below this, so a larger body is a runaway or hostile server.
inline constexpr std::size_t kWebFetchBodyLimit = 10u << 20;

/// A search results page is a list of links; anything this large is not one.
inline constexpr std::size_t kWebSearchBodyLimit = 5u << 20;

/// The settings every request of a web tool is sent with. Only http and
/// https are spoken, on the first request and on every redirect.
struct WebHttpClient {
  std::chrono::milliseconds total_timeout{20'000};
  long max_redirects = 10;
  std::string user_agent = "tarvik-tools/0.1";
  std::size_t max_body_bytes = kWebFetchBodyLimit;
  /// Connect to public addresses only, on every request and redirect (see
  /// support::HttpRequest::public_peers_only).
  bool public_peers_only = false;
  /// True once the call is cancelled: the request then ends at once.
  std::function<bool()> cancelled;
};

/// The cancel of the tool call running on this thread: its scope's check
/// (runtime::CommandCancelScope) or the terminal's interrupt. A tool that
/// waits on the network hands it to its requests.
std::function<bool()> tool_call_cancel();

/// A client with the web tools' settings (20 s per request, at most 10
/// redirects, user agent "tarvik-tools/0.1", the fetch body limit) and the
/// cancel of the call on this thread. It holds no connection, so building
/// one cannot fail.
WebHttpClient build_http_client();

/// GETs `url`, following redirects itself so that every target's scheme is
/// checked; `effective_url` of the answer is the last address requested.
/// Any status is a response. Fails with "unsupported URL scheme `{s}`: only
/// http and https addresses are fetched" (prefixed "redirect to " for a
/// redirect target), "too many redirects (more than {n})", "request timed
/// out after {n} ms", "request cancelled", or the HTTP client's message (transport failure, time
/// limit, a body past `max_body_bytes`).
tl::expected<support::HttpResponse, std::string> http_get(const WebHttpClient& client, const std::string& url);

/// The "content-type" header; empty when missing or when it holds bytes
/// other than visible ASCII, space and tab.
std::string response_content_type(const support::HttpResponse& response);

/// The body decoded by the charset that the content type declares (UTF-8
/// when none is declared or the name is unknown); undecodable sequences
/// become U+FFFD and a UTF-8 byte-order mark is dropped. Never fails.
std::string response_text(const support::HttpResponse& response);

}  // namespace tools
