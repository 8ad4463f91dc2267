#include "support/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/utf8.hpp"

namespace support {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Any scheme is accepted: callers decide which ones they serve, and the
// answer "unsupported scheme" is clearer from them than "bad URL" from here.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

UrlError invalid(std::string_view text, CURLUcode rc) {
  return UrlError{fmt::format("invalid URL \"{}\": {}", text, curl_url_strerror(rc))};
}

// One part of a parsed URL; nullopt when the URL does not have it.
std::optional<std::string> get_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

tl::expected<UrlHandle, UrlError> parse_handle(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return tl::make_unexpected(UrlError{"invalid URL: out of memory"});
  const std::string owned(text);
  const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return tl::make_unexpected(invalid(text, rc));
  if (!get_part(h.get(), CURLUPART_HOST)) return tl::make_unexpected(invalid(text, CURLUE_NO_HOST));
  return h;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

tl::expected<Url, UrlError> parse_url(std::string_view text) {
  auto h = parse_handle(text);
  if (!h) return tl::make_unexpected(h.error());
  Url url;
  url.scheme = get_part(h->get(), CURLUPART_SCHEME).value_or("");
  url.host = get_part(h->get(), CURLUPART_HOST).value_or("");
  if (auto port = get_part(h->get(), CURLUPART_PORT)) {
    // curl has already rejected ports that are not numbers up to 65535.
    url.port = static_cast<std::uint16_t>(std::stoul(*port));
  }
  url.path = get_part(h->get(), CURLUPART_PATH).value_or("/");
  url.query = get_part(h->get(), CURLUPART_QUERY);
  url.fragment = get_part(h->get(), CURLUPART_FRAGMENT);
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.x.x is delivered to the IPv4 loopback interface.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

tl::expected<std::string, UrlError> join_url(std::string_view base, std::string_view reference) {
  auto h = parse_handle(base);
  if (!h) return tl::make_unexpected(h.error());
  const std::string owned(reference);
  const CURLUcode rc = curl_url_set(h->get(), CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    return tl::make_unexpected(UrlError{
        fmt::format("invalid URL \"{}\" relative to \"{}\": {}", reference, base, curl_url_strerror(rc))});
  }
  auto joined = get_part(h->get(), CURLUPART_URL);
  if (!joined) return tl::make_unexpected(UrlError{fmt::format("invalid URL \"{}\"", reference)});
  return *joined;
}

}  // namespace support
