#include "support/net_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace support {

namespace {

struct V4Range {
  std::uint32_t base;
  int prefix;
};

// In host byte order.
constexpr V4Range kNonPublicV4[] = {
    {0x00000000, 8},   // unspecified, "this network"
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // IETF protocol assignments
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, and the broadcast address
};

bool in_range(std::uint32_t address, const V4Range& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.base & mask);
}

bool is_public_v4(std::uint32_t address) {
  for (const auto& range : kNonPublicV4) {
    if (in_range(address, range)) return false;
  }
  return true;
}

std::uint32_t v4_at(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

bool all_zero(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool is_public_v6(const std::array<std::uint8_t, 16>& a) {
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, ::1 and :: among
  // them): the socket reaches the IPv4 address, so that address decides.
  if (all_zero(a.data(), 10) && a[10] == 0xFF && a[11] == 0xFF) return is_public_v4(v4_at(&a[12]));
  if (all_zero(a.data(), 12)) return all_zero(a.data(), 15) ? false : is_public_v4(v4_at(&a[12]));
  // NAT64 (64:ff9b::/96) and 6to4 (2002::/16) carry an IPv4 address a
  // gateway would forward to.
  constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a.data(), kNat64, sizeof kNat64) == 0) return is_public_v4(v4_at(&a[12]));
  if (a[0] == 0x20 && a[1] == 0x02) return is_public_v4(v4_at(&a[2]));
  if ((a[0] & 0xFE) == 0xFC) return false;                   // unique local, fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;   // link-local, fe80::/10
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return false;   // site-local, fec0::/10
  if (a[0] == 0xFF) return false;                            // multicast
  return true;
}

}  // namespace

bool is_public_address(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return is_public_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return is_public_v6(bytes);
  }
  return false;
}

std::optional<bool> is_public_address_text(std::string_view text) {
  const std::string copy(text);
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_public_address(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return is_public_address(reinterpret_cast<const sockaddr*>(&v6));
  }
  return std::nullopt;
}

}  // namespace support
