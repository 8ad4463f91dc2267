/*
 * Sends the REPL's web requests and cuts readable text out of HTML. Both GETs start from one set
 * of defaults and go through a local sender that reduces a client failure to its message; the
 * knowledge POST fills its own query record with matching limits and goes through the tools layer.
 * The two HTML helpers use no network and work on text the caller already holds.
 */
#include "repl/web_requests.hpp"

#include <utility>

#include <fmt/format.h>

#include "exec/knowledge.hpp"
#include "support/http_client.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

constexpr std::string_view kUserAgent = "tarvik-cli/1.0";

support::HttpRequest base_request(std::string method, const std::string& url, const WebRequestSettings& settings) {
  support::HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.total_timeout = settings.total_timeout;
  request.follow_redirects = true;
  request.max_redirects = 10;
  return request;
}

tl::expected<support::HttpResponse, WebRequestError> send(const support::HttpRequest& request,
                                                          const WebRequestSettings& settings) {
  auto response = support::send(request, settings.max_body_bytes);
  if (!response) return tl::make_unexpected(WebRequestError{response.error().message});
  return std::move(*response);
}

}  // namespace

tl::expected<WebPage, WebRequestError> fetch_page(const std::string& url, const WebRequestSettings& settings) {
  auto response = send(base_request("GET", url, settings), settings);
  if (!response) return tl::make_unexpected(response.error());
  return WebPage{response->status, support::utf8_lossy(response->body)};
}

tl::expected<WebJson, WebRequestError> fetch_json(const std::string& url, const WebRequestSettings& settings) {
  auto request = base_request("GET", url, settings);
  request.headers.emplace_back("Accept", "application/json");
  auto response = send(request, settings);
  if (!response) return tl::make_unexpected(response.error());
  // The raw body is parsed before the status is looked at, so an HTML error page sent with a 500
  // comes back as a decoding error and its status is lost.
  auto value = support::parse_json_bounded(response->body);
  if (!value) {
    return tl::make_unexpected(WebRequestError{fmt::format("error decoding response body: {}", value.error().message)});
  }
  return WebJson{response->status, std::move(*value)};
}

tl::expected<WebPage, WebRequestError> query_knowledge(const std::string& query, const std::string& url,
                                                      const std::string& key, const WebRequestSettings& settings) {
  tools::KnowledgeQuery request;
  request.endpoint = url;
  request.key = key;
  request.query = query;
  request.max_results = 10;
  request.user_agent = std::string(kUserAgent);
  request.timeout = settings.total_timeout;
  request.follow_redirects = true;
  request.max_body_bytes = settings.max_body_bytes;
  auto answer = tools::post_knowledge_query(request);
  if (!answer) {
    // For this kind the error's message is used as the address inside the sentence; for the others
    // it is already the whole text to show.
    if (answer.error().kind == tools::KnowledgeQueryFailure::PlainHttp) {
      return tl::make_unexpected(WebRequestError{fmt::format(
          "refusing to send the API key over plain http to {}; use an https address", answer.error().message)});
    }
    return tl::make_unexpected(WebRequestError{std::move(answer.error().message)});
  }
  return WebPage{answer->status, support::utf8_lossy(answer->body)};
}

// "a<b>c</b>d" gives "a c d"; a "<" that is never closed drops the rest of the text.
std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (const char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      out += ' ';
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

// With tag "p", the fragment " id=1>Hello</p><p>" is cut to "Hello</p" and then to "Hello".
std::optional<std::string> extract_selector_match(std::string_view fragment, std::string_view tag) {
  const std::size_t open_end = fragment.find('>');
  if (open_end == std::string_view::npos) return std::nullopt;
  std::string_view content = fragment.substr(open_end + 1);
  // This cut can end inside a nested tag: "Hi <b>you</b></p>" becomes "Hi <b", and the stripping
  // below drops the open "<b", leaving "Hi".
  content = content.substr(0, content.find('>'));
  // Without a match, find gives npos and substr keeps everything.
  content = content.substr(0, content.find("</" + std::string(tag)));
  std::string text(support::trim_unicode(strip_html_tags(content)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace tarvik
