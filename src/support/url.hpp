#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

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

/// `reference` resolved against the absolute URL `base` as a browser would:
/// a relative path replaces the last segment of the base path (so keep a
/// trailing "/" on a base that is a directory), "/x" replaces the whole path,
/// and an absolute URL replaces everything. Fails with `invalid URL ...` when
/// `base` is not an absolute URL or the result is malformed.
tl::expected<std::string, UrlError> join_url(std::string_view base, std::string_view reference);

}  // namespace support
