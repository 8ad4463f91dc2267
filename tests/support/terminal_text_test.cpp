/*
 * Checks that neutralize_controls swaps control characters for U+FFFD and leaves other text alone,
 * and that write_model_text makes no such change when its target is a file.
 */
#include "support/terminal_text.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"

namespace support {
namespace {

TEST(NeutralizeControls, KeepsLineFeedsAndTabsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The C1 control U+009B is two bytes, C2 9B, yet yields a single U+FFFD, so replacement goes by
  // character and not by byte.
  const Case cases[] = {
      {"plain text", "a\tb\nc", "a\tb\nc"},
      {"escape sequence", "\x1b[2Jx", "\xEF\xBF\xBD[2Jx"},
      {"carriage return and bell", "a\rb\a", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"DEL and a C1 control", "\x7f\xC2\x9B", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"other characters kept", "caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(neutralize_controls(c.text), c.expected);
  }
}

TEST(TerminalSafe, AFileGetsTheTextByteForByte) {
  agent_test::CapturedFile file;
  write_model_text(file.file(), "\x1b[31mred\r\n");
  EXPECT_EQ(file.text(), "\x1b[31mred\r\n");
}

}  // namespace
}  // namespace support
