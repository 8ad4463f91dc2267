/*
 * Parses, edits, resolves and encodes URLs, leaving the URL grammar to curl. Whole-URL parsing,
 * for reading, joining or editing, starts in parse_handle, so failures to parse carry the same
 * wording; parts are then read back through get_part, which turns curl's allocated strings into
 * owned ones. The percent and form codecs share one escaping loop and one decoding loop and need
 * no curl handle. The loopback test works on a bare host, as found in Url::host.
 */
#include "support/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/utf8.hpp"

namespace support {

namespace {

using UrlHandle = std::unique_ptr<CURLU, EditableUrl::HandleRelease>;

// Any scheme is accepted: callers decide which ones they serve, and the
// answer "unsupported scheme" is clearer from them than "bad URL" from here.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

UrlError invalid(std::string_view text, CURLUcode rc) {
  return UrlError{fmt::format("invalid URL \"{}\": {}", text, curl_url_strerror(rc))};
}

// One part of a parsed URL; nullopt when the URL does not have it.
std::optional<std::string> get_part(CURLU* h, CURLUPart part) {
  // curl allocates the string it hands back, so it is copied into `value` first and then released
  // with curl_free, the release function that belongs to it.
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

// The returned handle holds an absolute URL with a host, which join_url relies on when it uses it
// as a base.
tl::expected<UrlHandle, UrlError> parse_handle(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return tl::make_unexpected(UrlError{"invalid URL: out of memory"});
  // curl reads up to a terminating NUL, which a string_view does not promise, hence the copy.
  const std::string owned(text);
  const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return tl::make_unexpected(invalid(text, rc));
  // curl can accept a URL that has no host, so this is checked apart from the syntax and reported
  // with curl's own text for a missing host.
  if (!get_part(h.get(), CURLUPART_HOST)) return tl::make_unexpected(invalid(text, CURLUE_NO_HOST));
  return h;
}

// Value 0 to 15 of a hex digit in either case, or -1 for any other character; percent_decode uses
// the sign as its test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

CURLUPart curl_part(EditableUrl::Part part) {
  switch (part) {
    case EditableUrl::Part::Scheme: return CURLUPART_SCHEME;
    case EditableUrl::Part::Host: return CURLUPART_HOST;
    case EditableUrl::Part::Port: return CURLUPART_PORT;
    case EditableUrl::Part::Query: return CURLUPART_QUERY;
    case EditableUrl::Part::Fragment: return CURLUPART_FRAGMENT;
  }
  // Reached only for a value outside the enumeration, as the switch handles each named part.
  return CURLUPART_URL;
}

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// RFC 3986 unreserved.
bool is_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// What a browser leaves as it is in a form field.
bool is_form_safe(unsigned char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

// `text` with every byte that `keep` refuses written as "%XX" in upper-case
// hex, except a space as "+" when `plus_for_space`.
std::string escape(std::string_view text, bool (*keep)(unsigned char), bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15 below. 0xC3 has high half 12
    // and low half 3 and becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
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
  // Query and fragment stay optional, so a caller can tell a missing one from one that is present;
  // scheme, host and path fall back to plain strings.
  url.query = get_part(h->get(), CURLUPART_QUERY);
  url.fragment = get_part(h->get(), CURLUPART_FRAGMENT);
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  // The size test comes first because front() and back() need a non-empty view. Brackets are
  // removed since inet_pton takes a bare address.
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

std::string percent_encode(std::string_view text) { return escape(text, is_unreserved, false); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // `i + 2` must itself be a valid index: in "%41" it is 2 with size 3, so "A" is written, while
    // a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // The loop's own increment passes the third character. Output is not scanned again, so
      // "%2541" gives "%41" and not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view text) { return escape(text, is_form_safe, true); }

std::string form_decode(std::string_view text) {
  // Plus signs are turned into spaces before decoding; the other way round, a literal plus sent as
  // "%2B" would end up as a space.
  std::string plus_as_space(text);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  return percent_decode(plus_as_space);
}

tl::expected<std::string, UrlError> join_url(std::string_view base, std::string_view reference) {
  auto h = parse_handle(base);
  if (!h) return tl::make_unexpected(h.error());
  const std::string owned(reference);
  // Setting a whole URL on a handle that already holds one makes curl resolve it against the old
  // one, so `base` has to be parsed into the handle first.
  const CURLUcode rc = curl_url_set(h->get(), CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    return tl::make_unexpected(UrlError{
        fmt::format("invalid URL \"{}\" relative to \"{}\": {}", reference, base, curl_url_strerror(rc))});
  }
  auto joined = get_part(h->get(), CURLUPART_URL);
  if (!joined) return tl::make_unexpected(UrlError{fmt::format("invalid URL \"{}\"", reference)});
  return *joined;
}

// Defined here, where curl's header is included, so that url.hpp needs only a forward declaration
// of the handle type.
void EditableUrl::HandleRelease::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

tl::expected<EditableUrl, UrlError> EditableUrl::parse(std::string_view text) {
  auto h = parse_handle(text);
  if (!h) return tl::make_unexpected(h.error());
  return EditableUrl(std::move(*h));
}

std::optional<std::string> EditableUrl::get(Part part) const { return get_part(handle_.get(), curl_part(part)); }

bool EditableUrl::set(Part part, std::optional<std::string_view> value) {
  const std::optional<std::string> owned = value ? std::optional<std::string>(*value) : std::nullopt;
  // A null pointer tells curl to remove the part. The flags are 0 here, not kParseFlags, so a new
  // scheme must be one that curl itself supports.
  return curl_url_set(handle_.get(), curl_part(part), owned ? owned->c_str() : nullptr, 0) == CURLUE_OK;
}

std::optional<std::string> EditableUrl::text() const { return get_part(handle_.get(), CURLUPART_URL); }

}  // namespace support
