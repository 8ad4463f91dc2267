/*
 * Sends the GET requests of the web tools and turns the response bodies into UTF-8 text. http_get
 * runs the redirect loop itself, one request per hop, so the scheme check, the shared deadline and
 * the cancel check apply at each hop. Its settings come from build_http_client, which captures the
 * cancel check of the calling thread and so has to run on the thread of the tool call.
 * response_text picks the charset from the content type and falls back to UTF-8 when ICU cannot
 * decode with it.
 */
#include "exec/web_client.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "exec/bash.hpp"
#include "support/interrupt.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace tools {

namespace {

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The "charset" parameter of a content type, lower-cased and unquoted.
std::optional<std::string> declared_charset(std::string_view content_type) {
  // The scan starts at the first ";", so the media type is not examined: "text/html;
  // charset=UTF-8" yields "utf-8".
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = content_type.find(';', pos + 1);
    // For the last parameter `next` is npos; the length is then huge and substr clamps it to the
    // end of the text.
    const std::string_view param = trim_blanks(content_type.substr(pos + 1, next - pos - 1));
    pos = next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (support::ascii_lower(trim_blanks(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_blanks(param.substr(eq + 1));
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // An empty value ends the search as if no charset were declared, even when another parameter
    // follows.
    if (value.empty()) return std::nullopt;
    return support::ascii_lower(value);
  }
  return std::nullopt;
}

std::string utf8_text(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  return support::utf8_lossy(body);
}

// Browsers read these labels as windows-1252, and pages labelled so are
// written for browsers; strict Latin-1 would turn its curly quotes into C1
// controls.
std::string_view converter_name(std::string_view charset) {
  for (const std::string_view alias : {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii"}) {
    if (charset == alias) return "windows-1252";
  }
  return charset;
}

std::optional<std::string> decode_with(std::string_view charset, std::string_view body) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string name(converter_name(charset));
  std::unique_ptr<UConverter, ConverterDeleter> converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // Clears any warning that ucnv_open left, so the next check speaks for the conversion alone.
  status = U_ZERO_ERROR;
  // The web tools' body limits, 10 MiB and 5 MiB, keep the size well within int32_t.
  const icu::UnicodeString text(body.data(), static_cast<int32_t>(body.size()), converter.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : support::ascii_lower(url.substr(0, colon));
}

}  // namespace

std::function<bool()> tool_call_cancel() {
  // The scope's check is captured now, while the interrupt is asked at each call. An empty
  // `scoped` means that only the interrupt can cancel.
  return [scoped = runtime::current_command_cancel()] { return support::interrupt_raised() || (scoped && scoped()); };
}

WebHttpClient build_http_client() {
  WebHttpClient client;
  client.cancelled = tool_call_cancel();
  return client;
}

tl::expected<support::HttpResponse, std::string> http_get(const WebHttpClient& client, const std::string& url) {
  // One deadline covers the whole chain: if the first hop takes 15 s of the 20 s, the next gets 5
  // s.
  const auto deadline = std::chrono::steady_clock::now() + client.total_timeout;
  std::string current = url;
  for (long redirects = 0;; ++redirects) {
    if (const std::string scheme = scheme_of(current); scheme != "http" && scheme != "https") {
      return tl::make_unexpected(
          fmt::format("{}unsupported URL scheme `{}`: only http and https addresses are fetched",
                      redirects > 0 ? "redirect to " : "", scheme));
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and counts as timed out, so a request is sent
    // with at least 1 ms.
    if (remaining.count() <= 0) {
      return tl::make_unexpected(fmt::format("request timed out after {} ms", client.total_timeout.count()));
    }
    support::HttpRequest request;
    request.method = "GET";
    request.url = current;
    request.headers.emplace_back("User-Agent", client.user_agent);
    request.total_timeout = remaining;
    request.public_peers_only = client.public_peers_only;
    request.is_cancelled = client.cancelled;
    auto response = support::send(request, client.max_body_bytes);
    if (!response) return tl::make_unexpected(std::move(response.error().message));
    const auto location = response->header("location");
    // A redirect status without a Location header is an ordinary answer, and so is another 3xx
    // such as 304.
    if (!is_followed_redirect(response->status) || !location) {
      response->effective_url = current;
      return std::move(*response);
    }
    // With a limit of 10, up to eleven requests are sent; a redirect in the eleventh answer fails.
    if (redirects == client.max_redirects) {
      return tl::make_unexpected(fmt::format("too many redirects (more than {})", client.max_redirects));
    }
    // Location may be relative, so it is resolved against the address just requested, not the
    // first one.
    auto next = support::join_url(current, *location);
    if (!next) return tl::make_unexpected(std::move(next.error().message));
    current = std::move(*next);
  }
}

std::string response_content_type(const support::HttpResponse& response) {
  const auto value = response.header("content-type");
  if (!value) return {};
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    // One bad byte discards the whole value, so the charset falls back to UTF-8.
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
  }
  return std::string(*value);
}

std::string response_text(const support::HttpResponse& response) {
  const auto charset = declared_charset(response_content_type(response));
  if (!charset || *charset == "utf-8" || *charset == "utf8") return utf8_text(response.body);
  if (auto decoded = decode_with(*charset, response.body)) return std::move(*decoded);
  return utf8_text(response.body);
}

}  // namespace tools
