/*
 * Runs the `/dev` actions by building npm and npx command lines and handing them to the process
 * helpers. `run_dev` picks the action, and the program calls share `dev_command`, which fixes the
 * folder and search path they start with. Text goes to the REPL's stream as the action proceeds,
 * and a returned CommandError is kept for what the action cannot continue past: a program that
 * won't start, or a file that can't be read or written. A wrong or missing argument and a
 * program's own failing exit are only printed, so the REPL goes on. The test action is the one
 * that needs the model: it runs a turn first, then reads the answer that turn left behind.
 */
#include "repl/dev_command.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/mcp_json.hpp"
#include "repl/tool_executor.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/process.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// Returns the bare `unexpected` rather than a CommandResult, so the same call converts to the
// result type of whichever function returns it.
tl::unexpected<CommandError> fail(std::string message) { return tl::make_unexpected(CommandError{std::move(message)}); }

void say(const DevContext& ctx, std::string_view text) { print_text(ctx.prompt.out, text); }

// Common start for the programs run here: they begin in the workspace, so relative file names
// given to them resolve there. PATH is replaced only when the context carries a search path;
// otherwise the environment is left as it is.
support::Command dev_command(const DevContext& ctx, std::vector<std::string> argv) {
  support::Command command;
  command.argv = std::move(argv);
  // A folder that cannot be opened stays named; the process starter then
  // says why nothing starts there.
  if (!support::start_in(command, ctx.prompt.cwd)) command.cwd = ctx.prompt.cwd;
  if (ctx.search_path) command.env.set["PATH"] = *ctx.search_path;
  return command;
}

// Folds two kinds of failure into one answer: the program never ran (no status), or it ran and
// exited with a code other than 0. Callers that must tell them apart look at the status itself.
bool succeeded(const tl::expected<support::ExitStatus, support::ProcessError>& status) {
  return status && status->code == 0;
}

// The trimmed standard output of a program that ran and succeeded. Asked
// outside the workspace: `/dev install` installs globally, and `npx` started
// in a workspace would run a package of its node_modules instead.
std::optional<std::string> captured_version(const DevContext& ctx, std::vector<std::string> argv) {
  // `dev_command` has just pointed the command at the workspace, through either the opened folder
  // or the named directory. Both have to be overridden below; changing only one could leave the
  // program starting in the workspace.
  support::Command command = dev_command(ctx, std::move(argv));
  command.cwd = "/";
  command.folder.reset();
  auto result = support::run_process(command);
  // Failing to start and exiting nonzero both give nullopt, so callers see just "a version" or
  // "none".
  if (!result || result->exit_code != 0) return std::nullopt;
  // The bytes are made valid UTF-8 before trimming, and the string is built in the same
  // expression, while the decoded temporary is still alive.
  return std::string(support::trim_unicode(support::utf8_lossy(result->out)));
}

// The bold escapes take no columns on screen, so the spaces after each reset are what line up the
// descriptions. `join` puts newlines between the lines only; the last one is added at the end.
std::string usage_text() {
  const std::vector<std::string> lines = {
      "Usage: /dev <action> [target]",
      "",
      fmt::format("{}Setup:{}", kBold, kReset),
      fmt::format("{}  install{}              Install latest Playwright + Chromium + MCP server", kBold, kReset),
      fmt::format("{}  status{}               Show Playwright & MCP server status", kBold, kReset),
      "",
      fmt::format("{}Browser (via Playwright CLI):{}", kBold, kReset),
      fmt::format("{}  open <url>{}            Open URL in headed browser with inspector", kBold, kReset),
      fmt::format("{}  screenshot <url> [file]{}  Capture screenshot of URL", kBold, kReset),
      fmt::format("{}  codegen [url]{}         Record actions and generate test code", kBold, kReset),
      "",
      fmt::format("{}AI Testing:{}", kBold, kReset),
      fmt::format("{}  test <description>{}    AI generates & runs a Playwright test", kBold, kReset),
      "",
      fmt::format("{}MCP (accessibility tree automation):{}", kBold, kReset),
      "Once installed, the Playwright MCP server provides 30 browser",
      "tools (browser_navigate, browser_click, browser_snapshot, etc.)",
      "that the AI agent can call directly using the accessibility tree.",
      "Configure via: /mcp create playwright npx @playwright/mcp@latest",
      "",
      "Aliases: /browser, /playwright",
  };
  return support::join(lines, "\n") + "\n";
}

// Only the first line goes through `fmt::format`. The others contain literal braces, such as `{
// test, expect }`, which a format string would read as fields. The last requirement matters to
// `dev_test`, which saves the first fenced block of the answer and nothing around it.
std::string test_prompt(const std::string& description) {
  return support::join(
      {fmt::format("Write a production-quality Playwright test for: {}", description), "", "Requirements:",
       "1. Use `import { test, expect } from '@playwright/test';`",
       "2. Use `test.describe` for grouping related assertions",
       "3. ALWAYS use accessibility locators (never CSS selectors):", "- page.getByRole('button', { name: '...' })",
       "- page.getByText('...')", "- page.getByLabel('...')", "- page.getByPlaceholder('...')",
       "- page.getByTestId('...')", "4. Add meaningful assertions with expect()",
       "5. Handle async properly — await all page interactions", "6. Include setup (page.goto) and cleanup if needed",
       "7. Test both happy path AND at least one error case",
       "8. Return ONLY a ```javascript code block — no explanation"},
      "\n");
}

// Runs the three steps in order whatever the first two give, so the MCP entry is written even when
// the browser is missing. Only a failed save returns an error; a failed browser download is
// reported on screen and the function still returns success.
CommandResult<> dev_install(const DevContext& ctx) {
  say(ctx, fmt::format("  {}Step 1/3:{} Installing Playwright (latest)...\n", kBold, kReset));
  // A failed global install is not fatal, because the later steps and the saved server entry go
  // through npx, which can fetch a package by itself.
  if (!succeeded(support::run_on_terminal(
          dev_command(ctx, {"npm", "install", "-g", "playwright@latest", "@playwright/mcp@latest"})))) {
    say(ctx, "  npm global install failed. Packages will be used via npx.\n");
  }
  say(ctx, fmt::format("  {}Step 2/3:{} Installing Chromium browser...\n", kBold, kReset));
  // Without the browser nothing of Playwright works, whichever way the
  // packages are found: a failure here is the install's failure.
  const auto browser = support::run_on_terminal(dev_command(ctx, {"npx", "playwright", "install", "chromium"}));
  // Kept for the closing message: step 3 runs either way, and this decides whether the user reads
  // "ready" or "not ready".
  const bool browser_ready = succeeded(browser);
  if (!browser_ready) {
    // Two texts for two failures: a program that ran is described by its exit status, one that
    // never started by the process error.
    say(ctx, fmt::format("  Chromium install failed: {}\n",
                         browser ? support::exit_status_text(*browser) : browser.error().message));
  }
  say(ctx, fmt::format("  {}Step 3/3:{} Configuring Playwright MCP server...\n", kBold, kReset));

  // The entry starts the server through npx, so it works whether or not the global install in step
  // 1 succeeded. `stdio` means the client talks to the server over its standard input and output.
  runtime::McpServerEntry entry;
  entry.command = "npx";
  entry.args = {"@playwright/mcp@latest"};
  entry.transport = "stdio";
  if (auto saved = runtime::save_mcp_server(ctx.prompt.cwd, "playwright", entry); !saved) {
    return fail(saved.error().message);
  }
  // Built for the messages only; `save_mcp_server` is given just the workspace. It has to name the
  // same file that `dev_status` reads.
  const std::string mcp_file = (ctx.prompt.cwd / ".tarvik" / ".mcp.json").string();
  if (!browser_ready) {
    say(ctx, fmt::format("  MCP server configured in {}\n"
                         "\n  \x1b[38;5;196mPlaywright is not ready:\x1b[0m the Chromium browser was not installed.\n"
                         "  Check that npx can reach the package registry, then run /dev install again.\n",
                         mcp_file));
    return {};
  }
  say(ctx, fmt::format("  MCP server configured in {}\n"
                       "\n  \x1b[38;5;46mPlaywright ready.\x1b[0m\n"
                       "  The AI agent can now use browser tools via the accessibility tree.\n"
                       "  Quick actions: /dev open <url>, /dev screenshot <url>, /dev codegen\n"
                       "  AI automation: The agent calls browser_navigate, browser_click, etc.\n"
                       "\n  \x1b[2mRestart the CLI to activate the MCP server.\x1b[0m\n",
                       mcp_file));
  return {};
}

// Prints two version probes and then the state of the workspace's MCP entry. The three are
// independent: a missing program doesn't stop the configuration from being read.
CommandResult<> dev_status(const DevContext& ctx) {
  const auto playwright = captured_version(ctx, {"npx", "playwright", "--version"});
  const auto mcp = captured_version(ctx, {"npx", "@playwright/mcp@latest", "--version"});
  // The version texts come from other programs, so they go through `write_model_text` instead of
  // `say`. "not installed" covers a probe that could not start as well as one that exited nonzero.
  support::write_model_text(ctx.prompt.out, fmt::format("  Playwright:  {}\n  MCP server:  {}\n",
                                                        playwright.value_or("not installed"),
                                                        mcp.value_or("not installed")));
  // The workspace's file, read beneath the workspace: a link out of it is
  // skipped with a notice, as every reader of workspace files does.
  const fs::path mcp_json = fs::path(".tarvik") / ".mcp.json";
  // The result has three outcomes: an error, success without a file, and success with the
  // contents. That is why the contents are reached with `**text` further down.
  auto text = support::read_file_beneath(ctx.prompt.cwd, mcp_json);
  // After the notice, a refused link is turned into "no file", so the status goes on and prints
  // "no .mcp.json found" instead of ending with an error.
  if (!text && text.error().code == support::kLeavesFolder) {
    support::report_refused("dev", ctx.prompt.cwd / mcp_json, ctx.prompt.cwd, text.error());
    text = std::optional<std::string>();
  }
  if (!text) return fail(text.error().message);
  if (!*text) {
    say(ctx, "  MCP config:  no .mcp.json found\n");
  } else {
    // Text that doesn't parse, a document that isn't an object and a missing entry all count as
    // not configured. `{"mcpServers":{"playwright":{}}}` is configured, since only the key's
    // presence is tested; `{"mcpServers":{}}` is not.
    const auto doc = support::parse_json_bounded(**text);
    const bool configured = doc && doc->is_object() && doc->contains(nlohmann::json::json_pointer("/mcpServers/playwright"));
    say(ctx, configured ? "  MCP config:  \x1b[38;5;46mconfigured\x1b[0m\n"
                        : "  MCP config:  not configured (run /dev install)\n");
  }
  // The hint depends on the Playwright probe alone; a missing MCP server or entry doesn't trigger
  // it.
  if (!playwright) say(ctx, fmt::format("\n  Run {}/dev install{} to set up Playwright.\n", kBold, kReset));
  return {};
}

CommandResult<> dev_screenshot(const DevContext& ctx, const std::optional<std::string>& target) {
  if (!target) {
    say(ctx, "Usage: /dev screenshot <url> [file]\n  Example: /dev screenshot https://example.com shot.png\n");
    return {};
  }
  const auto space = target->find(' ');
  // Without a space, `space` is npos and `substr` takes the whole target as the address.
  const std::string url = target->substr(0, space);
  std::string file;
  if (space != std::string::npos) file = std::string(support::trim_unicode(std::string_view(*target).substr(space + 1)));
  // Covers both a target without a space and one with only blanks after it.
  if (file.empty()) file = timestamped_name("screenshot", ctx.prompt.now_seconds(), ".png");

  say(ctx, fmt::format("  Capturing screenshot of {}...\n", url));
  // The output is collected rather than shown, so on success the user sees only the saved line and
  // on failure the program's error text. A relative file name lands in the workspace, where the
  // program starts.
  auto result =
      support::run_process(dev_command(ctx, {"npx", "playwright", "screenshot", "--full-page", url, file}));
  if (!result) return fail(result.error().message);
  if (result->exit_code != 0) {
    support::write_model_text(ctx.prompt.out,
                              fmt::format("  Screenshot failed: {}\n", support::utf8_lossy(result->err)));
  } else {
    say(ctx, fmt::format("  Screenshot saved: {}\n", file));
  }
  return {};
}

// Starts the recorder without waiting for it to finish, so only a failure to start can be
// reported. The optional address is passed on as one last argument.
CommandResult<> dev_codegen(const DevContext& ctx, const std::optional<std::string>& target) {
  say(ctx, "  Starting Playwright codegen (record & generate tests)...\n");
  std::vector<std::string> argv = {"npx", "playwright", "codegen"};
  if (target) argv.push_back(*target);
  if (auto started = support::start_on_terminal(dev_command(ctx, std::move(argv))); !started) {
    return fail(started.error().message);
  }
  return {};
}

// Lets the model write a test, saves its code block in the workspace and offers to run it. Each
// stage uses the result of the one before, so a failed turn or write ends the action before the
// question is asked.
CommandResult<> dev_test(const DevContext& ctx, const std::optional<std::string>& description) {
  if (!description) {
    say(ctx, "Usage: /dev test <description>\n  Example: /dev test login form validates email\n");
    return {};
  }
  if (auto done = ctx.prompt.turn(test_prompt(*description)); !done) return done;
  // `last_answer` is read only after the turn succeeded, so it belongs to this request. An answer
  // without a fenced block saves nothing and is not an error.
  const std::string block = first_fenced_block(ctx.prompt.last_answer());
  if (block.empty()) return {};
  // Playwright's default test matching picks up names ending in `.spec.js`, so the extension
  // matters for running the file later.
  const std::string file = timestamped_name("test", ctx.prompt.now_seconds(), ".spec.js");
  // The answer's file goes beneath the workspace: a link planted at its name
  // that leads out of it is refused.
  auto workspace = support::Beneath::open(ctx.prompt.cwd);
  if (!workspace) return fail(workspace.error().message);
  if (auto written = workspace->write_in_place(file, block); !written) {
    return fail(written.error().message);
  }
  say(ctx, fmt::format("\n  Test saved: {}\n", file));
  say(ctx, "  Run now? [y/N]: ");
  // `say` doesn't report write errors, so the stream is checked here; otherwise the REPL would
  // wait for an answer to a question that never appeared.
  if (std::ferror(ctx.prompt.out)) return fail("write standard output: output error");
  auto answer = read_answer_line(ctx.answer_fd);
  if (!answer) return fail(answer.error().message);
  const auto word = support::trim_unicode(*answer);
  // Only a single "y" or "Y" runs the test; "yes" or an empty line leaves the file saved. The bare
  // file name works because the program starts in the workspace. Its exit status is dropped: a
  // failing test is no failure of the command.
  if (word == "y" || word == "Y") {
    (void)support::run_on_terminal(dev_command(ctx, {"npx", "playwright", "test", file, "--reporter=line"}));
  }
  return {};
}

}  // namespace

// Reached both by the `open` action and by a bare address given to `run_dev`. It returns once the
// browser program has started, so a later failure of that program isn't seen here.
CommandResult<> dev_open(const DevContext& ctx, const std::optional<std::string>& url) {
  if (!url) {
    say(ctx, "Usage: /dev open <url>\n  Opens a headed browser with Playwright inspector.\n");
    return {};
  }
  say(ctx, fmt::format("  Opening {} with Playwright inspector...\n", *url));
  if (auto started = support::start_on_terminal(dev_command(ctx, {"npx", "playwright", "open", *url})); !started) {
    return fail(started.error().message);
  }
  return {};
}

// Action names are case-sensitive: "Install" is unknown. An unknown action is printed and counts
// as handled.
CommandResult<> run_dev(const DevContext& ctx, const std::optional<std::string>& action,
                        const std::optional<std::string>& target) {
  if (!action) {
    say(ctx, usage_text());
    return {};
  }
  const std::string& word = *action;
  if (word == "install") return dev_install(ctx);
  if (word == "status") return dev_status(ctx);
  if (word == "open") return dev_open(ctx, target);
  if (word == "screenshot") return dev_screenshot(ctx, target);
  if (word == "codegen") return dev_codegen(ctx, target);
  if (word == "test") return dev_test(ctx, target);
  if (word.starts_with("http://") || word.starts_with("https://")) return dev_open(ctx, word);
  say(ctx, fmt::format("Unknown /dev action: {}\n  Run /dev for usage.\n", word));
  return {};
}

}  // namespace tarvik
