#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

struct Curl_URL;  // curl's URL handle (CURLU)

namespace support {

struct UrlError {
  std::string message;
};

/// The parts of an absolute URL as written, except that the scheme is
/// lower-cased and "." / ".." path segments are resolved.
struct Url {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets: "[::1]"
  std::optional<std::uint16_t> port;  // only when the URL names one
  std::string path;                   // "/" when the URL has none
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

/// Parses an absolute URL of any scheme. Fails with
/// `invalid URL "<text>": <reason>` when there is no scheme, no host, or a
/// malformed part.
tl::expected<Url, UrlError> parse_url(std::string_view text);

/// An absolute URL held by curl's parser, so that single parts can be read,
/// replaced or removed and the whole written back as curl normalises it.
class EditableUrl {
 public:
  enum class Part { Scheme, Host, Port, Query, Fragment };

  /// Parses as parse_url does, failing with the same texts.
  static tl::expected<EditableUrl, UrlError> parse(std::string_view text);

  /// The part as the URL has it (a query without its "?"); nullopt when
  /// the URL has none.
  std::optional<std::string> get(Part part) const;

  /// Replaces the part, or removes it for nullopt. False when curl refuses
  /// the value.
  bool set(Part part, std::optional<std::string_view> value);

  /// The whole URL; nullopt when curl cannot write it.
  std::optional<std::string> text() const;

  struct HandleRelease {
    void operator()(Curl_URL* handle) const;
  };

 private:
  explicit EditableUrl(std::unique_ptr<Curl_URL, HandleRelease> handle) : handle_(std::move(handle)) {}

  std::unique_ptr<Curl_URL, HandleRelease> handle_;
};

/// True for a host name that means this machine: "localhost" (any case), an
/// IPv4 address in 127.0.0.0/8, and the IPv6 loopback "::1" with or without
/// brackets. Anything else, names that merely resolve to loopback included,
/// is false.
bool is_loopback_host(std::string_view host);

/// `text` with every byte outside the RFC 3986 unreserved set (letters,
/// digits, "-", ".", "_", "~") written as "%XX" in upper-case hex.
std::string percent_encode(std::string_view text);

/// `text` with each "%XX" (hex digits of either case) replaced by its byte. A
/// "%" not followed by two hex digits stays as it is; "+" is not a space.
std::string percent_decode(std::string_view text);

/// `text` as a browser sends a form field (application/x-www-form-urlencoded):
/// letters, digits, "*", "-", ".", "_" as they are, a space as "+", every
/// other byte as "%XX" in upper-case hex.
std::string form_encode(std::string_view text);

/// A form field read back: each "+" a space, then percent_decode. The bytes
/// are not checked for UTF-8.
std::string form_decode(std::string_view text);

/// `reference` resolved against the absolute URL `base` as a browser would:
/// a relative path replaces the last segment of the base path (so keep a
/// trailing "/" on a base that is a directory), "/x" replaces the whole path,
/// and an absolute URL replaces everything. Fails with `invalid URL ...` when
/// `base` is not an absolute URL or the result is malformed.
tl::expected<std::string, UrlError> join_url(std::string_view base, std::string_view reference);

}  // namespace support
