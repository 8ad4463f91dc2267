#include "repl/line_editor.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "repl/tool_executor.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tmux_pane.hpp"

namespace tarvik::input {
namespace {

using namespace std::chrono_literals;

// The plain path, over a pipe.
struct PipedRun {
  std::vector<std::string> outcomes;
  std::string written;
};

PipedRun read_piped(const std::string& input, int reads) {
  int in[2];
  int out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  LineEditor editor("> ", {});
  PipedRun run;
  for (int i = 0; i < reads; ++i) {
    auto outcome = editor.read_line(in[0], out[1]);
    if (!outcome) {
      run.outcomes.push_back("error " + outcome.error().message);
    } else if (auto* s = std::get_if<Submit>(&*outcome)) {
      run.outcomes.push_back("submit " + s->text);
    } else {
      run.outcomes.push_back(std::holds_alternative<Exit>(*outcome) ? "exit" : "cancel");
    }
  }
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) run.written.append(buf, static_cast<std::size_t>(n));
  close(in[0]);
  close(out[0]);
  return run;
}

TEST(LineEditorPiped, ReadsPlainLines) {
  struct Case {
    const char* name;
    std::string input;
    int reads;
    std::vector<std::string> outcomes;
    std::string written;
  };
  const Case cases[] = {
      {"carriage return and line feed are removed", "hello\r\n", 1, {"submit hello"}, "> "},
      {"an empty pipe is Exit", "", 1, {"exit"}, "> "},
      {"a last line without newline is submitted", "a\nb", 3, {"submit a", "submit b", "exit"}, "> > > "},
      {"/vim toggles and reads on", " /vim \nx\n", 1, {"submit x"}, "> Vim mode enabled.\n> "},
      {"control characters are text", "a\x03\x1b[A\n", 1, {"submit a\x03\x1b[A"}, "> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipedRun run = read_piped(c.input, c.reads);
    EXPECT_EQ(run.outcomes, c.outcomes);
    EXPECT_EQ(run.written, c.written);
  }
}

// Piped standard input is read in blocks, not a byte per system call; what
// came in past a line waits in the process's buffer for whoever reads next,
// the editor or an approval question.
TEST(LineEditorPiped, ReadsAheadInBlocksAndKeepsTheRestForTheNextReader) {
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const std::string input = "first\ny\nthird\n";
  ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(dup2(in[0], STDIN_FILENO), STDIN_FILENO);

  LineEditor editor("> ", {});
  auto first = editor.read_line(STDIN_FILENO, out[1]);
  int unread = -1;
  ioctl(in[0], FIONREAD, &unread);
  auto answer = read_answer_line(STDIN_FILENO);
  auto third = editor.read_line(STDIN_FILENO, out[1]);

  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);

  ASSERT_TRUE(first && std::holds_alternative<Submit>(*first));
  EXPECT_EQ(std::get<Submit>(*first).text, "first");
  EXPECT_EQ(unread, 0) << "the first line was read a byte at a time";
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "y");
  ASSERT_TRUE(third && std::holds_alternative<Submit>(*third));
  EXPECT_EQ(std::get<Submit>(*third).text, "third");
}

// The line editor probe in a private tmux pane; sh -c leaves the terminal
// as the probe left it, and the sleep keeps the pane open for inspection
// after the probe ends.
class TmuxPane : public testing_support::TmuxPane {
 public:
  explicit TmuxPane(const std::string& probe_args = "")
      : testing_support::TmuxPane([&](const std::string& pid_file) {
          return std::string("'") + REPL_EDITOR_PROBE + "' '" + pid_file + "' " + probe_args + "; sleep 60";
        }) {}
};

bool cooked(const std::string& stty) {
  return stty.find(" icanon") != std::string::npos && stty.find(" echo ") != std::string::npos &&
         stty.find("-icanon") == std::string::npos;
}

TEST(LineEditorTerminal, TypingEditingAndOutcomes) {
  if (!TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxPane pane;
  ASSERT_TRUE(pane.shows(">")) << pane.screen();
  pane.keys({"helo", "Left", "l", "Enter"});
  EXPECT_TRUE(pane.shows("submit \"hello\"")) << pane.screen();
  // History keeps the draft; Control+C on a draft cancels.
  pane.keys({"draft"});
  EXPECT_TRUE(pane.editing("> draft")) << pane.screen();
  pane.keys({"Up"});
  EXPECT_TRUE(pane.editing("> hello")) << pane.screen();
  pane.keys({"Down"});
  EXPECT_TRUE(pane.editing("> draft")) << pane.screen();
  pane.keys({"C-c"});
  EXPECT_TRUE(pane.shows("cancel")) << pane.screen();
  pane.keys({"/he", "Tab", "Enter"});
  EXPECT_TRUE(pane.shows("submit \"/help\"")) << pane.screen();
  // Control+J is a newline, not Enter.
  pane.keys({"a", "C-j", "b", "Enter"});
  EXPECT_TRUE(pane.shows("submit \"a\\nb\"")) << pane.screen();
  pane.keys({"C-c"});
  EXPECT_TRUE(pane.shows("exit")) << pane.screen();
  EXPECT_TRUE(cooked(pane.stty())) << pane.stty();
}

TEST(LineEditorTerminal, LoneEscapeLeavesInsertMode) {
  if (!TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxPane pane;
  ASSERT_TRUE(pane.shows(">")) << pane.screen();
  pane.keys({"/vim", "Enter"});
  ASSERT_TRUE(pane.shows("[INSERT] >")) << pane.screen();
  pane.keys({"ab"});
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.editing("[NORMAL] > ab")) << pane.screen();
  pane.keys({"i", "X", "Enter"});
  EXPECT_TRUE(pane.shows("submit \"aXb\"")) << pane.screen();
}

TEST(LineEditorTerminal, PasteIsTextNotKeys) {
  if (!TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxPane pane;
  ASSERT_TRUE(pane.shows(">")) << pane.screen();
  // A Control+C and a line break inside a paste neither end the input nor
  // submit it; the control character is drawn harmlessly.
  ASSERT_TRUE(pane.tmux({"set-buffer", "-b", "p", "a\x03" "b\nc"}));
  ASSERT_TRUE(pane.tmux({"paste-buffer", "-p", "-b", "p", "-t", "t"}));
  ASSERT_TRUE(pane.editing("> a\xef\xbf\xbd" "b\nc", 2)) << pane.screen();
  pane.keys({"Enter"});
  EXPECT_TRUE(pane.shows("submit \"a\\u0003b\\nc\"")) << pane.screen();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A narrower window wraps the input anew; the next drawing must erase all
// of the old one, not leave its first row above the new copy.
TEST(LineEditorTerminal, ANarrowerWindowLeavesNoStaleCopyOfTheInput) {
  if (!TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxPane pane;
  ASSERT_TRUE(pane.shows(">")) << pane.screen();
  // Lines above the input, so the terminal rewraps it in place instead of
  // pushing its first rows out of sight.
  for (const char* line : {"one", "two", "three"}) pane.keys({line, "Enter"});
  ASSERT_TRUE(pane.shows("submit \"three\"")) << pane.screen();
  const std::string input = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV0123456789abcdefghijklmnopqrstuvwxyz";
  pane.keys({input});
  ASSERT_TRUE(pane.shows("klmnopqrstuvwxyz")) << pane.screen();
  ASSERT_TRUE(pane.tmux({"resize-window", "-t", "t", "-x", "30"}));
  pane.keys({"X"});
  ASSERT_TRUE(pane.shows("uvwxyzX")) << pane.screen();
  // Give a stale row time to show, then look.
  std::this_thread::sleep_for(300ms);
  const std::string screen = pane.screen();
  EXPECT_EQ(occurrences(screen, "> 0123"), 1u) << screen;
  EXPECT_EQ(occurrences(screen, "stuvwxyzABCD"), 1u) << screen;
  pane.keys({"Enter"});
  // The probe's line wraps at the new width too.
  EXPECT_TRUE(pane.shows("xyzX\"")) << pane.screen();
}

TEST(LineEditorTerminal, SignalsThatEndTheProcessRestoreTheTerminal) {
  if (!TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TmuxPane pane;
    ASSERT_TRUE(pane.shows(">")) << pane.screen();
    pid_t pid = pane.probe_pid();
    ASSERT_GT(pid, 0);
    pane.keys({"typed"});
    ASSERT_TRUE(pane.editing("> typed")) << pane.screen();
    std::string raw = pane.stty();
    ASSERT_NE(raw.find("-icanon"), std::string::npos) << "the editor is not in raw mode:\n" << raw;
    ASSERT_NE(raw.find("-echo "), std::string::npos) << raw;

    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_TRUE(TmuxPane::wait_for([&] { return kill(pid, 0) != 0; })) << "the probe did not end";
    std::string after = pane.stty();
    EXPECT_TRUE(cooked(after)) << after;
  }
}

TEST(LineEditorTerminal, ExitFromAnotherThreadRestoresTheTerminal) {
  if (!TmuxPane::available()) GTEST_SKIP() << "tmux is not installed";
  auto dir = support::TempDir::create("editor-exit").value();
  const auto trigger = dir.path() / "exit-now";
  TmuxPane pane("'" + trigger.string() + "'");
  ASSERT_TRUE(pane.shows(">")) << pane.screen();
  pid_t pid = pane.probe_pid();
  ASSERT_GT(pid, 0);
  ASSERT_NE(pane.stty().find("-icanon"), std::string::npos) << "the editor is not in raw mode";
  ASSERT_TRUE(support::write_file_atomic(trigger, ""));
  ASSERT_TRUE(TmuxPane::wait_for([&] { return kill(pid, 0) != 0; })) << "the probe did not end";
  EXPECT_TRUE(cooked(pane.stty())) << pane.stty();
}

}  // namespace
}  // namespace tarvik::input
