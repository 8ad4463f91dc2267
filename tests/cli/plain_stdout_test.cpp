// Standard output that is a file or a pipe carries text without the
// terminal's escape sequences, however the writes cut them.
#include "cli/plain_stdout.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace tarvik {
namespace {

struct Case {
  std::string input;
  std::string text;
};

const Case kCases[] = {
    {"plain text\n", "plain text\n"},
    {"\x1b[38;5;45mn\x1b[0m added.\n", "n added.\n"},
    {"\x1b[?25lbox\x1b[?25h\n", "box\n"},
    {"\x1b" "7\x1b[1G\x1b[2K\x1b[38;5;12m\xe2\xa0\x8b Tarvik is thinking...\x1b[0m\x1b" "8", "\xe2\xa0\x8b Tarvik is thinking..."},
    {"\x1b]0;title\x07" "after", "after"},
    {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
    {"tab\tand \xe2\x9c\x94 unicode", "tab\tand \xe2\x9c\x94 unicode"},
    {"\x1b[m", ""},
};

// Every split of every case into two writes gives the same text.
TEST(EscapeStripper, DropsSequencesCutAnywhere) {
  for (const auto& c : kCases) {
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.text << " cut at " << cut);
      EscapeStripper stripper;
      std::string got = stripper.feed(std::string_view(c.input).substr(0, cut));
      got += stripper.feed(std::string_view(c.input).substr(cut));
      EXPECT_EQ(got, c.text);
    }
  }
}

TEST(EscapeStripper, AStreamWritesTheTextToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* stream = open_escape_free_stream(fds[1]);
  ASSERT_NE(stream, nullptr);
  std::string expected;
  for (const auto& c : kCases) {
    std::fputs(c.input.c_str(), stream);
    expected += c.text;
  }
  ASSERT_EQ(std::fclose(stream), 0);
  ::close(fds[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace tarvik
