#include "support/net_address.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(NetAddress, OnlyPublicAddressesArePublic) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"0.0.0.0", false},          // connects to this host on Linux
      {"0.1.2.3", false},          // "this network"
      {"127.0.0.1", false},
      {"127.255.255.254", false},  // all of 127/8 is loopback
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},        // just past the private /12
      {"192.168.1.1", false},
      {"100.64.0.1", false},       // carrier-grade NAT
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"169.254.169.254", false},  // the cloud metadata service
      {"192.0.0.1", false},
      {"198.18.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700:4700::1111", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},  // IPv4-mapped forms are judged as IPv4
      {"::ffff:10.1.2.3", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},       // IPv4-compatible
      {"64:ff9b::7f00:1", false},   // NAT64 of 127.0.0.1
      {"64:ff9b::808:808", true},
      {"2002:7f00:1::", false},     // 6to4 of 127.0.0.1
      {"2002:808:808::", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_public_address_text(c.address), c.is_public);
  }
  EXPECT_EQ(is_public_address_text("localhost"), std::nullopt);
  EXPECT_EQ(is_public_address_text("[::1]"), std::nullopt);
}

}  // namespace
}  // namespace support
