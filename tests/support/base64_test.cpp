#include "support/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Base64, RoundTripsRfcVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},  // both high symbols
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t len = 0; len <= bytes.size(); len += 37) {
    const std::string part = bytes.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
  }
}

TEST(Base64, RejectsNonCanonicalInput) {
  const char* invalid[] = {
      "Zg",        // padding left off
      "Zg=",       // short padding
      "Zh==",      // leftover bits set: "Zg==" is the only spelling of "f"
      "Zm9=",      // leftover bits set in a two-byte group
      "Zm 9v",     // blank inside
      "Zm9v\n",    // trailing newline
      "Z===",      // three padding characters
      "====",      // padding only
      "Zg==Zg==",  // padding before the end
      "Zm-v",      // URL-safe alphabet
      "Zm_v",
      "Zm9v====",  // a whole group of padding
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text));
  }
}

TEST(Base64, ErrorsNameTheProblem) {
  EXPECT_EQ(base64_decode("abc").error().message, "invalid base64 length 3");
  EXPECT_EQ(base64_decode("ab!d").error().message, "invalid base64 symbol 33 at offset 2");
  EXPECT_EQ(base64_decode("Zh==").error().message, "invalid base64 last symbol at offset 1");
}

}  // namespace
}  // namespace support
