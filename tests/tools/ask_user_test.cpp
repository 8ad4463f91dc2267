/*
 * Checks the question tool from the typed line to the JSON answer. A pair of pipes plays the
 * terminal: the input is written in full and closed before the tool runs, and what the tool prints
 * is read back afterwards. The tests cover how a line is matched to an option, how the prompt
 * looks, how control characters in model text are shown, and how much input is consumed.
 */
#include "tools/ask_user.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using tools::AskUserInput;
using Options = std::optional<std::vector<std::string>>;

// Stands in for the terminal: the answer waits in one pipe, the prompt lands
// in another.
class FakeTerminal {
 public:
  // The text is written before anyone reads, so it has to fit into the pipe's buffer, or the
  // constructor would block. Closing the write end lets the tool see end of input after the last
  // byte.
  explicit FakeTerminal(const std::string& typed) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    EXPECT_EQ(::write(in_[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(in_[1]);
    ::fcntl(in_[0], F_SETFL, O_NONBLOCK);  // so leftovers can be read without waiting
    ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
  }
  ~FakeTerminal() {
    ::close(in_[0]);
    ::close(out_[0]);
    if (out_[1] >= 0) ::close(out_[1]);
  }

  // The descriptors are lent, not handed over; they are valid as long as this object lives.
  tools::TerminalStreams streams() const { return {in_[0], out_[1]}; }

  // Reads until nothing is left. The input pipe ends with 0 because its writer is closed. The
  // output pipe still has an open writer, so there the loop ends on the error of a non-blocking
  // read; a blocking one would hang.
  static std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  std::string shown() { return drain(out_[0]); }
  std::string unread() { return drain(in_[0]); }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
};

// A failed call is reported here and then yields JSON null, so the parse itself does not fail.
nlohmann::json ask(const std::string& typed, Options options, std::optional<std::string> fallback = std::nullopt) {
  FakeTerminal terminal(typed);
  auto out = tools::run_ask_user(AskUserInput{"Pick one?", std::move(options), std::move(fallback)}, terminal.streams());
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return nlohmann::json::parse(out.value_or("null"));
}

TEST(AskUser, ChoosesOptionByNumberOrName) {
  const Options abc = std::vector<std::string>{"a", "b", "c"};
  struct Case {
    const char* typed;
    std::optional<std::string> fallback;
    std::string response;
    std::optional<std::string> selected;
  };
  // A number counts from one, so 2 picks b, and a plus sign is allowed. Text that is not a number
  // in range, such as -1 or the value too large for an integer, comes back as typed with no option
  // selected. Names match without regard to case, and surrounding white space is dropped.
  const Case cases[] = {
      {"2\n", std::nullopt, "b", "b"},
      {"+2\n", std::nullopt, "b", "b"},
      {"0\n", std::nullopt, "a", "a"},       // zero also means the first
      {"4\n", std::nullopt, "4", std::nullopt},  // past the end: no name match tried
      {"B\n", std::nullopt, "b", "b"},       // the option's own text is answered
      {"-1\n", std::nullopt, "-1", std::nullopt},
      {"  c \r\n", std::nullopt, "c", "c"},
      {"\n", "c", "c", "c"},
      {"", "c", "c", "c"},                   // end of input reads as an empty line
      {"\n", std::nullopt, "", std::nullopt},
      {"99999999999999999999999\n", std::nullopt, "99999999999999999999999", std::nullopt},
      {"b", std::nullopt, "b", "b"},         // a last line without its newline
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto out = ask(c.typed, abc, c.fallback);
    EXPECT_EQ(out["question"], "Pick one?");
    EXPECT_EQ(out["response"], c.response);
    EXPECT_EQ(out["selected_option"], c.selected ? nlohmann::json(*c.selected) : nlohmann::json(nullptr));
  }
}

TEST(AskUser, PromptLayouts) {
  struct Case {
    const char* name;
    Options options;
    std::optional<std::string> fallback;
    std::string prompt_tail;
  };
  const std::string question = "\n  \x1b[38;5;45m\x1b[1m?\x1b[0m \x1b[1mPick one?\x1b[0m\n";
  // The upper bound in the choice line is the size of the list, so an empty list shows 1-0. With
  // options present the default is left out of the prompt, though a blank answer still uses it.
  const Case cases[] = {
      {"options, default not shown", std::vector<std::string>{"x", "y"}, "y",
       "    \x1b[38;5;45m1\x1b[0m) x\n    \x1b[38;5;45m2\x1b[0m) y\n  \x1b[2mEnter choice (1-2):\x1b[0m "},
      {"empty options", std::vector<std::string>{}, std::nullopt, "  \x1b[2mEnter choice (1-0):\x1b[0m "},
      {"default only", std::nullopt, "fine", "  \x1b[2m[fine]\x1b[0m \x1b[38;5;45m>\x1b[0m "},
      {"neither", std::nullopt, std::nullopt, "  \x1b[38;5;45m>\x1b[0m "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal terminal("1\n");
    auto out = tools::run_ask_user(AskUserInput{"Pick one?", c.options, c.fallback}, terminal.streams());
    ASSERT_TRUE(out);
    EXPECT_EQ(terminal.shown(), question + c.prompt_tail);
  }
  // An empty list offers nothing to choose.
  EXPECT_TRUE(ask("1\n", std::vector<std::string>{})["selected_option"].is_null());
}

TEST(AskUser, ModelTextCannotSteerTheTerminal) {
  FakeTerminal terminal("\n");
  const AskUserInput input{"Sure?\x1b]0;pwned\x07\r\n\tok\x7f", std::vector<std::string>{"\x1b[2Jwipe"}, std::nullopt};
  auto out = tools::run_ask_user(input, terminal.streams());
  ASSERT_TRUE(out);
  const std::string shown = terminal.shown();
  // The bytes EF BF BD are the UTF-8 replacement character. Escape, bell, carriage return and
  // delete each turn into one, while newline and tab pass through, so the text keeps its lines but
  // its sequences lose their start.
  EXPECT_NE(shown.find("\x1b[1mSure?\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD\xEF\xBF\xBD\n\tok\xEF\xBF\xBD\x1b[0m"),
            std::string::npos);
  EXPECT_NE(shown.find(") \xEF\xBF\xBD[2Jwipe\n"), std::string::npos);
  // The answer keeps the question exactly as the model sent it.
  EXPECT_EQ(nlohmann::json::parse(*out)["question"], input.question);
}

TEST(AskUser, ReadsOneLineOnly) {
  FakeTerminal terminal("first\nsecond\n");
  auto out = tools::run_ask_user(AskUserInput{"q", std::nullopt, std::nullopt}, terminal.streams());
  ASSERT_TRUE(out);
  EXPECT_EQ(nlohmann::json::parse(*out)["response"], "first");
  // The tool must stop at the newline. A buffered reader would also take the second line, which
  // would then be lost to whoever reads the terminal next.
  EXPECT_EQ(terminal.unread(), "second\n");
}

TEST(AskUser, ReadFailureIsReported) {
  // The default does not cover a failed read: unlike end of input, which counts as an empty line,
  // a bad descriptor gives an error.
  auto out = tools::run_ask_user(AskUserInput{"q", std::nullopt, "d"}, tools::TerminalStreams{-1, -1});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Failed to read input: Bad file descriptor (os error 9)");
}

}  // namespace
