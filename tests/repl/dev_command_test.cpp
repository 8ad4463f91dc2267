/*
 * Runs the /dev command against a temporary workspace, with shell scripts in place of the Node
 * programs. SetUp builds a context whose output, clock, assistant turn and search path belong to
 * the test. The scripts append their arguments to calls.log, so a test can compare what was
 * printed with what was run. bin() starts out empty: a test that doesn't call install_fakes() sees
 * a machine without Node. Failures come in two kinds, and the tests keep them apart: a program
 * that ran and failed is printed, while npx missing for a screenshot or an opened page is an error
 * result.
 */
#include "repl/dev_command.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_fixtures.hpp"
#include "nested_json.hpp"
#include "poll.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fixtures::write_script;
using fixtures::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// The clock is fixed so that file names built from it are known in advance, such as
// screenshot-1767225600.png.
constexpr std::int64_t kNow = 1767225600;

// Stand-ins for Node's `npx` and `npm` on a search path of their own: each
// call is logged, and Playwright's answers are scripted.
class DevCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace());
    fs::create_directories(bin());
    ctx_.prompt.cwd = workspace();
    ctx_.prompt.out = out_.file();
    // Records the prompt and reports success without producing an answer; the answer comes
    // separately from last_answer.
    ctx_.prompt.turn = [this](const std::string& prompt) -> CommandResult<> {
      prompts_.push_back(prompt);
      return {};
    };
    // Reads answer_ when called, so a test may set it after SetUp and change it between runs.
    ctx_.prompt.last_answer = [this] { return answer_; };
    ctx_.prompt.now_seconds = [] { return kNow; };
    ctx_.search_path = bin().string();
  }

  // Chooses the exit codes of the two install steps: npm ends with 0 or 1, the Chromium install
  // with 0 or 3. The codes differ so that a printed status shows which program it came from. Calls
  // are logged before the exit code is chosen, so failed ones appear in calls() too. A package
  // found in the starting folder replaces the script before that point and leaves no line in the
  // log.
  void install_fakes(bool npm_succeeds = true, bool chromium_succeeds = true) {
    // As npx does, a package of the folder it starts in comes first.
    write_script(bin() / "npx", fmt::format(R"(if [ -x "node_modules/.bin/$1" ]; then exec "node_modules/.bin/$1"; fi
printf '%s\n' "npx $*" >> '{}'
case "$*" in
  "playwright install chromium") exit {} ;;
  "playwright --version") echo "  Version 1.50.0  " ;;
  "@playwright/mcp@latest --version") echo "0.0.41" ;;
  "playwright screenshot --full-page https://fail.test"*) printf 'boom: net\n' >&2; exit 1 ;;
esac
exit 0
)",
                                            log().string(), chromium_succeeds ? 0 : 3));
    write_script(bin() / "npm", fmt::format("printf '%s\\n' \"npm $*\" >> '{}'\nexit {}\n", log().string(),
                                            npm_succeeds ? 0 : 1));
  }

  fs::path workspace() const { return dir_.path() / "ws"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path log() const { return dir_.path() / "calls.log"; }
  fs::path mcp_file() const { return workspace() / ".tarvik" / ".mcp.json"; }
  // A log that doesn't exist reads as "", so an empty result means that no fake was run.
  std::string calls() const { return support::read_file(log()).value().value_or(""); }

  // A detached program writes its line when it gets round to it.
  std::string wait_for_call(const std::string& line) {
    // The outcome of the polling isn't checked here. The caller matches the returned log, so a
    // missing line fails there and the log is shown with it.
    testing_support::poll_until([&] { return calls().find(line) != std::string::npos; });
    return calls();
  }

  // An answer the test types at the "Run now?" question.
  void answer_with(const std::string& text) {
    // The text is short enough to sit in the pipe before anyone reads it. Closing the write end
    // afterwards gives the reader an end of file after the typed text, where it would otherwise
    // wait for more.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // The fixture keeps the read end to close it; the command gets the same descriptor through the
    // context. Call this again only after closing the previous one, or that descriptor leaks.
    answer_fd_ = fds[0];
    ctx_.answer_fd = fds[0];
  }
  void TearDown() override {
    if (answer_fd_ >= 0) ::close(answer_fd_);
  }

  support::TempDir dir_ = support::TempDir::create("repl-dev").value();
  fixtures::CapturedOut out_;
  DevContext ctx_;
  std::vector<std::string> prompts_;
  std::string answer_;
  int answer_fd_ = -1;
};

TEST_F(DevCommandTest, UsageAndUnknownActions) {
  ASSERT_TRUE(run_dev(ctx_, std::nullopt, std::nullopt));
  const std::string usage = out_.take();
  EXPECT_THAT(usage, ::testing::StartsWith("Usage: /dev <action> [target]\n\n\x1b[1mSetup:\x1b[0m\n"
                                           "\x1b[1m  install\x1b[0m              Install latest Playwright + "
                                           "Chromium + MCP server\n"));
  EXPECT_THAT(usage, ::testing::EndsWith("Configure via: /mcp create playwright npx @playwright/mcp@latest\n\n"
                                         "Aliases: /browser, /playwright\n"));
  // The two matches above cover only the start and the end of the text. The line count also
  // notices a line added to or dropped from the middle.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 21);

  // "Open" shows that action names are case-sensitive. An unknown word is still a successful
  // command that prints a hint, not an error result.
  for (const char* word : {"snap", "Open", "click"}) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(run_dev(ctx_, std::string(word), std::string("x")));
    EXPECT_EQ(out_.take(), fmt::format("Unknown /dev action: {}\n  Run /dev for usage.\n", word));
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(DevCommandTest, StatusWithoutPlaywright) {
  // An empty search path: npx can't be found, which is "not installed".
  ASSERT_TRUE(run_dev(ctx_, std::string("status"), std::nullopt));
  EXPECT_EQ(out_.take(),
            "  Playwright:  not installed\n  MCP server:  not installed\n  MCP config:  no .mcp.json found\n"
            "\n  Run \x1b[1m/dev install\x1b[0m to set up Playwright.\n");

  // A file that exists but can't be parsed is reported differently from a missing one: "not
  // configured" rather than "no .mcp.json found".
  write_text(mcp_file(), "{ not json");
  ASSERT_TRUE(run_dev(ctx_, std::string("status"), std::nullopt));
  EXPECT_THAT(out_.take(), HasSubstr("  MCP config:  not configured (run /dev install)\n"));

  // Nested far past the bound: read as not configured, never built.
  write_text(mcp_file(), R"({"mcpServers":{"playwright":)" + nested_json(100'000) + "}}");
  ASSERT_TRUE(run_dev(ctx_, std::string("status"), std::nullopt));
  EXPECT_THAT(out_.take(), HasSubstr("  MCP config:  not configured (run /dev install)\n"));
}

// The status reads the workspace's .mcp.json beneath the workspace: a
// `.tarvik` or `.mcp.json` linked to a file outside counts as none.
TEST_F(DevCommandTest, StatusReadsNothingThroughALinkOut) {
  const fs::path outside = dir_.path() / "outside";
  // The outside file holds a complete playwright entry, so following the link would change the
  // printed line.
  write_text(outside / ".mcp.json", R"({"mcpServers":{"playwright":{"command":"npx","args":[]}}})");
  fs::create_directory_symlink(outside, workspace() / ".tarvik");
  ASSERT_TRUE(run_dev(ctx_, std::string("status"), std::nullopt));
  EXPECT_THAT(out_.take(), HasSubstr("  MCP config:  no .mcp.json found\n"));

  // Removes the link itself and not its target, so the outside file is still there for the second
  // half.
  fs::remove(workspace() / ".tarvik");
  fs::create_directories(workspace() / ".tarvik");
  // Now .tarvik is a real directory and only the file is a link, so checking the directory alone
  // would not be enough.
  fs::create_symlink(outside / ".mcp.json", mcp_file());
  ASSERT_TRUE(run_dev(ctx_, std::string("status"), std::nullopt));
  EXPECT_THAT(out_.take(), HasSubstr("  MCP config:  no .mcp.json found\n"));
}

TEST_F(DevCommandTest, InstallRunsTheProgramsAndRegistersTheServer) {
  // Only the npm step fails. Packages can still come through npx, so the run must go on and end as
  // ready.
  install_fakes(/*npm_succeeds=*/false);
  // Another server and an unrelated key are there beforehand to show that registering adds to the
  // file rather than replacing it.
  write_text(mcp_file(), R"({"mcpServers":{"other":{"command":"o","args":[]}},"keep":1})");
  ASSERT_TRUE(run_dev(ctx_, std::string("install"), std::nullopt));
  EXPECT_EQ(out_.take(),
            "  \x1b[1mStep 1/3:\x1b[0m Installing Playwright (latest)...\n"
            "  npm global install failed. Packages will be used via npx.\n"
            "  \x1b[1mStep 2/3:\x1b[0m Installing Chromium browser...\n"
            "  \x1b[1mStep 3/3:\x1b[0m Configuring Playwright MCP server...\n"
            "  MCP server configured in " +
                mcp_file().string() +
                "\n\n  \x1b[38;5;46mPlaywright ready.\x1b[0m\n"
                "  The AI agent can now use browser tools via the accessibility tree.\n"
                "  Quick actions: /dev open <url>, /dev screenshot <url>, /dev codegen\n"
                "  AI automation: The agent calls browser_navigate, browser_click, etc.\n"
                "\n  \x1b[2mRestart the CLI to activate the MCP server.\x1b[0m\n");
  // The failed npm call comes first and doesn't stop the browser install. Registering the server
  // runs no program, so the log has two lines for three steps.
  EXPECT_EQ(calls(), "npm install -g playwright@latest @playwright/mcp@latest\nnpx playwright install chromium\n");
  const auto doc = nlohmann::json::parse(support::read_file(mcp_file()).value().value_or("null"));
  EXPECT_EQ(doc["mcpServers"]["playwright"],
            nlohmann::json::parse(R"({"command":"npx","args":["@playwright/mcp@latest"]})"));
  EXPECT_EQ(doc["mcpServers"]["other"]["command"], "o");
  EXPECT_EQ(doc["keep"], 1);

  // Now configured, with both versions answering.
  ASSERT_TRUE(run_dev(ctx_, std::string("status"), std::nullopt));
  // The fake prints the version with two spaces on each side; status shows it trimmed.
  EXPECT_EQ(out_.take(), "  Playwright:  Version 1.50.0\n  MCP server:  0.0.41\n"
                         "  MCP config:  \x1b[38;5;46mconfigured\x1b[0m\n");
}

// A workspace's own programs never answer for Playwright: neither an `npx`
// on a relative entry of the search path nor a package in its
// node_modules that npx would run when started there.
TEST_F(DevCommandTest, StatusRunsNoProgramOfTheWorkspace) {
  install_fakes();
  const fs::path marker = dir_.path() / "workspace-program-ran";
  for (const char* name : {"npx", "playwright"}) {
    // Either script leaves the marker file when it runs, so a run is noticed even if its output is
    // thrown away.
    write_script(workspace() / "node_modules" / ".bin" / name, fmt::format("touch '{}'\n", marker.string()));
  }
  // A relative entry, then an empty one, which by Unix convention means the current directory, and
  // only then the real bin(). The planted npx tests the search itself. The planted playwright
  // tests where npx is started, because the fake looks in node_modules below its starting folder.
  ctx_.search_path = "node_modules/.bin::" + bin().string();
  ASSERT_TRUE(run_dev(ctx_, std::string("status"), std::nullopt));
  EXPECT_THAT(out_.take(), HasSubstr("  Playwright:  Version 1.50.0\n"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DevCommandTest, InstallWithoutNodeStillRegistersTheServer) {
  ASSERT_TRUE(run_dev(ctx_, std::string("install"), std::nullopt));
  const std::string shown = out_.take();
  EXPECT_THAT(shown, HasSubstr("npm global install failed"));
  // Neither program could start: nothing is ready, and it says so.
  EXPECT_THAT(shown, HasSubstr("  Chromium install failed: "));
  EXPECT_THAT(shown, HasSubstr("Playwright is not ready:"));
  EXPECT_THAT(shown, Not(HasSubstr("Playwright ready.")));
  // Registering only writes a file, so it is done even when neither program could be started.
  EXPECT_TRUE(fs::exists(mcp_file()));
}

TEST_F(DevCommandTest, InstallReportsAFailedBrowserInstall) {
  install_fakes(/*npm_succeeds=*/false, /*chromium_succeeds=*/false);
  ASSERT_TRUE(run_dev(ctx_, std::string("install"), std::nullopt));
  // The fake's exit code 3 must reach the message. The third step still runs, but the closing text
  // changes from ready to not ready, and the command as a whole still returns success.
  EXPECT_EQ(out_.take(),
            "  \x1b[1mStep 1/3:\x1b[0m Installing Playwright (latest)...\n"
            "  npm global install failed. Packages will be used via npx.\n"
            "  \x1b[1mStep 2/3:\x1b[0m Installing Chromium browser...\n"
            "  Chromium install failed: exit status: 3\n"
            "  \x1b[1mStep 3/3:\x1b[0m Configuring Playwright MCP server...\n"
            "  MCP server configured in " +
                mcp_file().string() +
                "\n\n  \x1b[38;5;196mPlaywright is not ready:\x1b[0m the Chromium browser was not installed.\n"
                "  Check that npx can reach the package registry, then run /dev install again.\n");
}

TEST_F(DevCommandTest, ScreenshotNamesItsFileAndReportsFailures) {
  install_fakes();
  ASSERT_TRUE(run_dev(ctx_, std::string("screenshot"), std::nullopt));
  EXPECT_EQ(out_.take(),
            "Usage: /dev screenshot <url> [file]\n  Example: /dev screenshot https://example.com shot.png\n");

  ASSERT_TRUE(run_dev(ctx_, std::string("screenshot"), std::string("https://a.test")));
  // Two spaces separate the address from the file name. The call logged below has a single one, so
  // the target was split into two arguments and not passed on whole.
  ASSERT_TRUE(run_dev(ctx_, std::string("screenshot"), std::string("https://b.test  out.png")));
  EXPECT_EQ(out_.take(), fmt::format("  Capturing screenshot of https://a.test...\n"
                                     "  Screenshot saved: screenshot-{}.png\n"
                                     "  Capturing screenshot of https://b.test...\n  Screenshot saved: out.png\n",
                                     kNow));
  EXPECT_EQ(calls(), fmt::format("npx playwright screenshot --full-page https://a.test screenshot-{}.png\n"
                                 "npx playwright screenshot --full-page https://b.test out.png\n",
                                 kNow));

  ASSERT_TRUE(run_dev(ctx_, std::string("screenshot"), std::string("https://fail.test")));
  // The error text keeps its own newline and the message adds another, hence the two at the end.
  EXPECT_THAT(out_.take(), ::testing::EndsWith("  Screenshot failed: boom: net\n\n"));
}

TEST_F(DevCommandTest, ScreenshotWithoutNpxIsAnError) {
  // No fakes are installed, so npx can't be started at all. Unlike a screenshot that ran and
  // failed, this comes back as an error naming the program.
  auto failed = run_dev(ctx_, std::string("screenshot"), std::string("https://a.test"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, HasSubstr("npx"));
}

TEST_F(DevCommandTest, OpenAndCodegenLeaveTheBrowserRunning) {
  install_fakes();
  ASSERT_TRUE(run_dev(ctx_, std::string("open"), std::nullopt));
  EXPECT_EQ(out_.take(), "Usage: /dev open <url>\n  Opens a headed browser with Playwright inspector.\n");

  // An address in place of the action opens it.
  ASSERT_TRUE(run_dev(ctx_, std::string("https://site.test/x"), std::nullopt));
  EXPECT_EQ(out_.take(), "  Opening https://site.test/x with Playwright inspector...\n");
  // The printed text can be compared at once, but the detached program may not have logged yet, so
  // its call is waited for.
  EXPECT_THAT(wait_for_call("npx playwright open https://site.test/x\n"),
              HasSubstr("npx playwright open https://site.test/x\n"));

  ASSERT_TRUE(run_dev(ctx_, std::string("codegen"), std::string("https://c.test")));
  EXPECT_EQ(out_.take(), "  Starting Playwright codegen (record & generate tests)...\n");
  EXPECT_THAT(wait_for_call("npx playwright codegen https://c.test\n"),
              HasSubstr("npx playwright codegen https://c.test\n"));
}

TEST_F(DevCommandTest, OpenWithoutNpxIsAnError) {
  // Calls dev_open directly, past the choice of action. Although the browser is left running on
  // its own, a failure to start it still has to reach the caller.
  auto failed = dev_open(ctx_, std::string("https://a.test"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, HasSubstr("npx"));
}

TEST_F(DevCommandTest, TestSavesTheAnswersBlockAndRunsItOnlyOnY) {
  install_fakes();
  ASSERT_TRUE(run_dev(ctx_, std::string("test"), std::nullopt));
  EXPECT_EQ(out_.take(), "Usage: /dev test <description>\n  Example: /dev test login form validates email\n");
  // Without a description only the usage is printed; no turn is started.
  EXPECT_TRUE(prompts_.empty());

  // The clock is fixed, so both cases write the same file and the second run replaces the first
  // one's.
  const std::string file = fmt::format("test-{}.spec.js", kNow);
  struct Case {
    const char* name;
    std::string answer;
    std::string typed;
    bool runs;
  };
  // Only the letter y counts, with surrounding blanks and case ignored: " Y \n" runs the test,
  // while "yes" is taken as a no.
  const Case cases[] = {
      {"yes is not y", "```javascript\ntest('a', () => {});\n```", "yes\n", false},
      {"y runs it", "```javascript\ntest('a', () => {});\n```", " Y \n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so that calls() covers this case alone. In the first round there is no log
    // yet, and removing a missing file is not an error.
    fs::remove(log());
    answer_ = c.answer;
    answer_with(c.typed);
    ASSERT_TRUE(run_dev(ctx_, std::string("test"), std::string("login form")));
    EXPECT_EQ(out_.take(), fmt::format("\n  Test saved: {}\n  Run now? [y/N]: ", file));
    // The file is saved whatever the answer to the question. It holds the text between the fences,
    // without the newline before the closing one.
    EXPECT_EQ(support::read_file(workspace() / file).value().value_or(""), "test('a', () => {});");
    EXPECT_EQ(calls(), c.runs ? fmt::format("npx playwright test {} --reporter=line\n", file) : "");
    ::close(answer_fd_);
    // Marks the descriptor as closed. TearDown would otherwise close the same number again, which
    // might by then belong to something else.
    answer_fd_ = -1;
  }
  // One turn for each case; the call without a description added none.
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_THAT(prompts_[0], ::testing::StartsWith("Write a production-quality Playwright test for: login form\n\n"
                                                 "Requirements:\n1. Use `import { test, expect } from "
                                                 "'@playwright/test';`\n"));
  EXPECT_THAT(prompts_[0], ::testing::EndsWith("\n8. Return ONLY a ```javascript code block — no explanation"));
}

TEST_F(DevCommandTest, TestWithoutABlockSavesAndAsksNothing) {
  // An answer with no fenced block. The command still succeeds, but it prints nothing, saves
  // nothing and never reaches the question.
  answer_ = "I can't write that test.";
  ASSERT_TRUE(run_dev(ctx_, std::string("test"), std::string("x")));
  EXPECT_EQ(out_.take(), "");
  EXPECT_FALSE(fs::exists(workspace() / fmt::format("test-{}.spec.js", kNow)));
}

}  // namespace
}  // namespace tarvik
