// Standard output that is a file or a pipe carries text without the
// terminal's escape sequences, however the writes cut them.
#include "cli/plain_stdout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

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
    {"\x1b(Bcharset\x1b)0", "charset"},
    {"\x1bPq#0;2\x1b\\dcs", "dcs"},
    {"\x1b_apc\x07\x1b^pm\x07\x1bXsos\x1b\\strings", "strings"},
    {"\x1b]0;caf\xc3\xa9 \xe2\x9c\x94\x07title", "title"},
    // Unfinished: a string ends at a control, which passes, or at CAN or
    // SUB, which cancel it and go with it; an ESC starts the next sequence.
    {"before \x1b]0;never closed\nafter", "before \nafter"},
    {"\x1b]8;;http://x\tlink", "\tlink"},
    {"\x1b]2;t\rline", "\rline"},
    {"\x1bPq data\x18" "can", "can"},
    {"\x1b_apc\x1asub", "sub"},
    {"\x1b^pm\x1b[31mred\x1b[0m", "red"},
    {"\x1bXsos\x1b\x1b]0;t\x07next", "next"},
    {"\x1b]0;t\x1bxy", "y"},
    {"\x1b[12;34\nrest", "\nrest"},
    {"\x1b[1\xe2\x9c\x94 mark", "\xe2\x9c\x94 mark"},
    {"\x1b[31\x1b[0mplain", "plain"},
    {"\x1b\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    {"end\x1b\n", "end\n"},
    {"\x1b(\nx", "\nx"},
    {"\x1b[5\x18m", "m"},
    {"trailing \x1b", "trailing "},
    {"trailing \x1b]0;title", "trailing "},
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

// A string or sequence that never ends gives up past its bound: what
// follows is text again.
TEST(EscapeStripper, AnUnendingSequenceHoldsBoundedText) {
  struct Long {
    const char* what;
    std::string opening;
    char filler;
    std::size_t bound;
  };
  const Long cases[] = {
      {"OSC", "\x1b]", 'x', kMaxControlStringBytes},
      {"DCS", "\x1bP", '1', kMaxControlStringBytes},
      {"CSI", "\x1b[", '9', kMaxEscapeSequenceBytes},
      {"escape with intermediates", "\x1b", ' ', kMaxEscapeSequenceBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string filler(3 * kMaxControlStringBytes, c.filler);
    EscapeStripper stripper;
    std::string got = stripper.feed(c.opening);
    for (std::size_t at = 0; at < filler.size(); at += 1000) got += stripper.feed(filler.substr(at, 1000));
    got += stripper.feed("tail");
    ASSERT_GE(got.size(), filler.size() + 4 - c.bound);
    EXPECT_EQ(got.substr(got.size() - 4), "tail");
    EXPECT_EQ(got.find_first_not_of(c.filler), got.size() - 4);
  }
}

// Text fed in random pieces gives what it gives whole.
std::string fed_in_pieces(const std::string& input, std::mt19937& random) {
  EscapeStripper stripper;
  std::string got;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 7)(random);
    got += stripper.feed(std::string_view(input).substr(at, size));
    at += size;
  }
  return got;
}

// An answer of text with sequences between its words, finished or not:
// every character of the text comes out, and only those.
TEST(EscapeStripper, EveryCharacterOfTheTextComesThrough) {
  const std::vector<std::string> finished = {"\x1b[31m", "\x1b[0m", "\x1b[?25l", "\x1b]0;title\x07",
                                             "\x1b]8;;http://x\x1b\\", "\x1bP1$r\x1b\\", "\x1b" "7", "\x1b(B",
                                             "\x1b_x\x07"};
  // Openings of unfinished sequences, each with the bytes it may go on with.
  const std::vector<std::pair<std::string, std::string>> unfinished = {
      {"\x1b]", "0;abc xyz[]\\\xc3\xa9"}, {"\x1bP", "q#12;"}, {"\x1b_", "apc data"}, {"\x1b^", "pm"},
      {"\x1bX", "sos"},                   {"\x1b[", "0123;?> "}, {"\x1b", " !#("},   {"\x1b", ""}};
  const std::vector<std::string> words = {"plain", "text", " ", "\xe2\x9c\x94", "caf\xc3\xa9", "[1m", "]0;", "\\",
                                          "a=b", "\t"};
  // What ends an unfinished sequence, and what of it comes out.
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"\n", "\n"}, {"\r", "\r"}, {"\t", "\t"}, {"\x18", ""}, {"\x1a", ""}};
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    const auto pick = [&](const auto& from) -> const auto& {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::string input;
    std::string text;
    for (int piece = 0; piece < 40; ++piece) {
      switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
          input += pick(finished);
          break;
        case 1: {
          const auto& [opening, body] = pick(unfinished);
          input += opening;
          if (!body.empty()) {
            for (int n = std::uniform_int_distribution<int>(0, 12)(random); n > 0; --n) input += pick(body);
          }
          const auto& [end, shown] = pick(ends);
          input += end;
          text += shown;
          break;
        }
        default: {
          const auto& word = pick(words);
          input += word;
          text += word;
        }
      }
    }
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << testing::PrintToString(input));
    EXPECT_EQ(fed_in_pieces(input, random), text);
  }
}

// Whatever the bytes, nothing is held for ever: text after a line break
// always comes out, every line break does, and what comes out is the input
// less some of its bytes, never an ESC.
TEST(EscapeStripper, AnyInputLosesNoLineAndHoldsNothingBack) {
  const std::string alphabet = "\x1b\x1b\x1b[]P_^X\\\x07\x18\x1a\n\r\t a1;?(m\x7f\xc3\xa9\x80\x9b";
  const std::string tail = "\nthe end \xe2\x9c\x94";
  for (unsigned seed = 1; seed <= 500; ++seed) {
    std::mt19937 random(seed);
    std::string input;
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 200)(random);
    for (std::size_t i = 0; i < size; ++i) {
      input += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << testing::PrintToString(input));
    EscapeStripper whole;
    const std::string got = whole.feed(input);
    EXPECT_EQ(whole.feed(tail), tail);
    EXPECT_EQ(fed_in_pieces(input, random), got);
    EXPECT_EQ(got.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), std::count(input.begin(), input.end(), '\n'));
    std::size_t at = 0;
    for (const char c : got) {
      at = input.find(c, at);
      ASSERT_NE(at, std::string::npos) << "not a part of the input";
      ++at;
    }
  }
}

TEST(EscapeStripper, AStreamWritesTheTextToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* stream = open_escape_free_stream(fds[1]);
  ASSERT_NE(stream, nullptr);
  std::string expected;
  // A line break after each case ends what it left unfinished.
  for (const auto& c : kCases) {
    std::fputs((c.input + "\n").c_str(), stream);
    expected += c.text + "\n";
  }
  ASSERT_EQ(std::fclose(stream), 0);
  ::close(fds[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, expected);
}

// One write of hundreds of kilobytes (a JSON line carrying a tool's
// answer) is stripped in pieces: a sequence cut where one piece ends is
// still dropped whole, and every byte of text comes through in order.
TEST(EscapeStripper, AStreamStripsALongWriteWhereverItsPiecesEnd) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::FILE* stream = open_escape_free_stream(::fileno(file));
  ASSERT_NE(stream, nullptr);
  std::string input, expected;
  for (const std::size_t cut : {1, 2, 4, 7}) {
    // A sequence that starts `cut` bytes before the next 64 KiB mark.
    const std::size_t mark = ((input.size() + 16) / 65536 + 1) * 65536;
    const std::string text(mark - input.size() - cut, 'x');
    input += text + "\x1b[38;5;208m" + "red\x1b]0;title\x07 ";
    expected += text + "red ";
  }
  for (const auto& c : kCases) {
    input += c.input + "\n";
    expected += c.text + "\n";
  }
  ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), stream), input.size());
  ASSERT_EQ(std::fflush(stream), 0);
  std::string got(static_cast<std::size_t>(::lseek(::fileno(file), 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(::fileno(file), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, expected);
  std::fclose(stream);
  std::fclose(file);
}

}  // namespace
}  // namespace tarvik
