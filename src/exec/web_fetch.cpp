/*
 * Fetches one page and answers with a JSON record that holds a short digest of it. run_web_fetch
 * passes the address through prepare_fetch_url, requests it with http_get and hands the decoded
 * body to digest_page, which chooses between a title and a preview by words found in the prompt. A
 * refused address or a failed request becomes a ToolError, whereas an HTTP error status such as
 * 404 still yields a record.
 */
#include "exec/web_fetch.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/execution_context.hpp"
#include "support/http_status.hpp"
#include "support/json_write.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"
#include "exec/web_client.hpp"
#include "exec/web_text.hpp"

namespace tools {

namespace {

constexpr std::size_t kTitleFallbackChars = 600;
constexpr std::size_t kPreviewChars = 900;

// The scheme written before the first ":", when the text starts with one.
std::optional<std::string> leading_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Text without a scheme goes on to the URL parser. A host written with a port but no scheme
  // reads as one: "host:8080" gives "host", which prepare_fetch_url then refuses.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(text[0])) return std::nullopt;
  for (const char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return support::ascii_lower(text.substr(0, colon));
}

// URL parsers drop leading and trailing spaces and control characters.
std::string_view trim_controls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Only these exact spellings keep plain http; other loopback addresses are
// upgraded like any host.
bool keeps_plain_http(std::string_view host) {
  // The IPv6 form is compared with its brackets, and the port plays no part because only the host
  // is passed in.
  const std::string lower = support::ascii_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Searching the body itself, not a lower-cased copy, keeps the offsets valid
// where Unicode lower-casing would change byte lengths.
std::size_t find_ignoring_ascii_case(std::string_view haystack, std::string_view needle, std::size_t from) {
  // The bound is written as a sum because subtracting the needle's size from a shorter haystack
  // would wrap around.
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower_ascii(haystack[i + j]) == lower_ascii(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::optional<std::string> html_title(std::string_view body) {
  constexpr std::string_view kOpen = "<title>";
  // Only a bare opening tag matches, in any letter case; one with attributes is not found, and
  // digest_page then falls back to the first line of text.
  const std::size_t open = find_ignoring_ascii_case(body, kOpen, 0);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + kOpen.size();
  const std::size_t close = find_ignoring_ascii_case(body, "</title>", start);
  if (close == std::string_view::npos) return std::nullopt;
  // Entities are decoded first, so that whitespace they stand for is collapsed too. A title that
  // ends up empty counts as none.
  std::string title = collapse_whitespace(decode_html_entities(body.substr(start, close - start)));
  if (title.empty()) return std::nullopt;
  return title;
}

std::optional<std::string> first_non_blank_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = support::trim_unicode(line);
    if (!line.empty()) return std::string(line);
    // Steps over the newline. After the last line this is size + 1, which ends the loop even when
    // the text is empty.
    pos = end + 1;
  }
  return std::nullopt;
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  // The steady clock never runs backwards, so the difference cannot be negative and wrap in the
  // unsigned cast.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string write_output(const WebFetchOutput& output) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the answer.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bytes"] = output.bytes;
  out["code"] = output.code;
  out["codeText"] = output.code_text;
  out["result"] = output.result;
  out["durationMs"] = output.duration_ms;
  out["url"] = output.url;
  return support::to_pretty(out);
}

}  // namespace

tl::expected<std::string, std::string> prepare_fetch_url(std::string_view url) {
  const std::string_view text = trim_controls(url);
  // Checked before parsing so that another scheme gets this message and not the parser's. Text
  // with no recognizable scheme passes through to the parser.
  if (const auto scheme = leading_scheme(text); scheme && *scheme != "http" && *scheme != "https") {
    return tl::make_unexpected(
        fmt::format("unsupported URL scheme `{}`: WebFetch fetches only http and https addresses", *scheme));
  }
  auto parsed = support::EditableUrl::parse(text);
  if (!parsed) return tl::make_unexpected(parsed.error().message);
  using Part = support::EditableUrl::Part;
  const std::string scheme = support::ascii_lower(parsed->get(Part::Scheme).value_or(""));
  const std::string host = parsed->get(Part::Host).value_or("");
  // Only the scheme and an explicit port 80 change. Another port such as 8080 is kept and is then
  // spoken to over https.
  if (scheme == "http" && !keeps_plain_http(host)) {
    if (!parsed->set(Part::Scheme, "https")) {
      return tl::make_unexpected(std::string("failed to upgrade URL to https"));
    }
    // An explicit :80 was only the http default; https has its own.
    if (parsed->get(Part::Port) == "80") parsed->set(Part::Port, std::nullopt);
  }
  auto out = parsed->text();
  if (!out) return tl::make_unexpected(fmt::format("invalid URL \"{}\"", text));
  return std::move(*out);
}

std::string digest_page(std::string_view prompt, std::string_view content_type, std::string_view body) {
  // A substring test, so "application/xhtml+xml" counts as HTML as well. An empty content type
  // makes the body plain text.
  const bool is_html = content_type.find("html") != std::string_view::npos;
  const std::string page_text = is_html ? html_to_text(body) : std::string(support::trim_unicode(body));
  const std::string lowered_prompt = support::unicode_lower(prompt);
  // Collapsing joins the lines, which is why the search for a first line below uses `page_text`
  // instead.
  const std::string normalized = collapse_whitespace(page_text);

  // Title is tested before summary, so "Summarize it and give the title" returns only the title
  // line. The words match anywhere, even inside "subtitle".
  if (lowered_prompt.find("title") != std::string::npos) {
    std::optional<std::string> title;
    if (is_html) title = html_title(body);
    // Serves plain text as well as HTML without a usable title; the line found is still labelled
    // "Title:".
    if (!title) title = first_non_blank_line(page_text);
    if (title) return fmt::format("Title: {}", *title);
    return preview_text(normalized, kTitleFallbackChars);
  }
  if (lowered_prompt.find("summary") != std::string::npos || lowered_prompt.find("summarize") != std::string::npos) {
    return preview_text(normalized, kPreviewChars);
  }
  return fmt::format("Prompt: {}\nContent preview:\n{}", prompt, preview_text(normalized, kPreviewChars));
}

runtime::ToolOutcome run_web_fetch(WebFetchInput input) {
  // Taken before the address is prepared, so the duration covers the network wait, the decoding
  // and the digest.
  const auto start = std::chrono::steady_clock::now();
  WebHttpClient client = build_http_client();
  // A hosted tenant's model names the address; the server's host, its
  // loopback services and the network it sits in are not the tenant's.
  client.public_peers_only = runtime::current_context_is_hosted();
  const auto url = prepare_fetch_url(input.url);
  if (!url) return tl::make_unexpected(runtime::ToolError{url.error()});
  const auto response = http_get(client, *url);
  if (!response) return tl::make_unexpected(runtime::ToolError{response.error()});

  const std::string body = response_text(*response);
  WebFetchOutput output;
  // Counts UTF-8 bytes after decoding, not bytes received: an "é" sent as one windows-1252 byte
  // counts as two.
  output.bytes = body.size();
  output.code = static_cast<std::uint16_t>(response->status);
  // The phrase is looked up from the status number, so wording the server sent is not reported.
  const std::string_view phrase = support::reason_phrase(response->status);
  output.code_text = phrase.empty() ? "Unknown" : std::string(phrase);
  // Has to be set before `result`, whose first line quotes it.
  output.url = response->effective_url;
  output.result =
      fmt::format("Fetched {}\n{}", output.url, digest_page(input.prompt, response_content_type(*response), body));
  output.duration_ms = millis_since(start);
  return write_output(output);
}

}  // namespace tools
