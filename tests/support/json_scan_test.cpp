#include "support/json_scan.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_decode.hpp"
#include "support/json_write.hpp"

namespace support {
namespace {

// Every byte a JSON string must escape is found at every offset of texts
// long and short, and no other byte is: in particular not one whose low
// seven bits are a quote, a backslash or a control character.
TEST(JsonScan, FindsExactlyTheBytesAStringMustEscape) {
  const unsigned char stops[] = {'"', '\\', 0x00, 0x01, 0x0A, 0x1F};
  const unsigned char passes[] = {' ', '!', '#', '[', ']', 0x7F, 0x80, 0x9F, 0xA0, 0xA2, 0xDC, 0xFF};
  for (std::size_t size : {1u, 7u, 8u, 9u, 16u, 23u, 40u}) {
    for (unsigned char pass : passes) {
      EXPECT_EQ(next_json_special(std::string(size, static_cast<char>(pass)), 0), size) << int(pass);
    }
    for (std::size_t at = 0; at < size; ++at) {
      for (unsigned char stop : stops) {
        std::string text(size, 'a');
        text[at] = static_cast<char>(stop);
        for (std::size_t from = 0; from <= at; from += 3) {
          EXPECT_EQ(next_json_special(text, from), at) << size << " " << at << " " << int(stop);
        }
        EXPECT_EQ(next_json_special(text, at + 1), size);
      }
    }
  }
}

// A long string with escapes scattered through it writes and reads back
// whole.
TEST(JsonScan, LongStringsRoundTrip) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line \"" + std::to_string(i) + "\"\t\\ \x01 \xc3\xa9\n";
  const std::string written = to_compact(nlohmann::json(text));
  auto back = decode_text<std::string>(written);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, text);
  EXPECT_EQ(written, nlohmann::json(text).dump());
}

}  // namespace
}  // namespace support
