#pragma once

#include <sys/socket.h>

#include <optional>
#include <string_view>

// Which network addresses lie on the public internet. A request made for a
// stranger (a hosted tenant's model) may reach those only: loopback, private,
// link-local and the other special ranges lead to the serving host itself or
// to the network it sits in.
namespace support {

/// False for the unspecified and "this network" addresses (0.0.0.0/8, ::),
/// loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16), shared
/// (100.64/10), link-local (169.254/16, fe80::/10), unique- and site-local
/// IPv6 (fc00::/7, fec0::/10), the IETF, benchmarking and reserved ranges
/// (192.0.0/24, 198.18/15, 240/4), multicast and broadcast; an IPv6 address
/// that carries an IPv4 one (mapped, compatible, NAT64, 6to4) is judged by
/// that address. True for every other IPv4 and IPv6 address; false for any
/// other family.
bool is_public_address(const sockaddr* address);

/// The same for an address written as text ("127.0.0.1", "::ffff:10.0.0.1",
/// brackets not allowed); none when the text is no IP address.
std::optional<bool> is_public_address_text(std::string_view text);

}  // namespace support
