// The built executable end to end: start-up, `run` and the exit statuses,
// in a temporary home and workspace.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/help.hpp"
#include "cli/modes.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tools/catalogue.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Starts the built executable as a child process in a temporary home and workspace and checks its
// exit status, its output and the files it leaves. `SetUp` makes the folders, a test seeds the
// files it needs, and `tarvik()` runs one command line to its end. State passes between two runs
// of a test only through files below `dir_`, which is how the start-up and extension tests see the
// effect of an earlier run.
class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / ".tarvik");
    // The workspace is the child's working directory, so it must exist before the first `tarvik()`
    // call.
    fs::create_directories(workspace());
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path workspace() const { return dir_.path() / "workspace"; }

  support::ProcessResult tarvik(std::vector<std::string> args,
                                std::map<std::string, std::string> extra_env = {}) {
    support::Command command;
    command.argv = {TARVIK_EXE};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace();
    // The child gets only the variables set here and in `extra_env`. A TARVIK_API_KEY in the
    // developer's own shell would otherwise reach it and spoil the case that expects no
    // credentials.
    command.env.replace = true;
    command.env.set = {{"HOME", home().string()},
                       {"TARVIK_CONFIG_HOME", (home() / ".tarvik").string()},
                       {"TARVIK_SECRET_KEY", "executable-test-key"},
                       // No release check leaves the machine.
                       {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    // Applied after the defaults, so a test can override any of them by name.
    for (auto& [name, value] : extra_env) command.env.set[name] = value;
    auto result = support::run_process(command, {.deadline = std::chrono::seconds(60)});
    EXPECT_TRUE(result) << result.error().message;
    // A failed EXPECT does not leave the function, so a run that could not be completed hands back
    // a default result and the caller's own checks still execute.
    return result.value_or(support::ProcessResult{});
  }

  support::TempDir dir_ = support::TempDir::create("cli-exe-test").value();
};

TEST_F(ExecutableTest, VersionAndHelp) {
  auto result = tarvik({"--version"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, version_report() + "\n");
  EXPECT_EQ(result.err, "");

  // `--version` wins over `--serve`: the report is printed and the program ends instead of serving
  // until the 60 second deadline.
  result = tarvik({"--serve", "--version"});
  EXPECT_EQ(result.out, version_report() + "\n");

  result = tarvik({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, help_text(slash_command_help()));
}

// Every built-in tool name in catalogue order, as the allowed-tools error
// lists them.
std::string builtin_tool_names() {
  std::string names;
  for (const auto& spec : tools::mvp_tool_specs()) {
    // The separator goes before each name but the first, so there is no trailing comma: "bash,
    // read_file".
    if (!names.empty()) names += ", ";
    names += spec.name;
  }
  return names;
}

TEST_F(ExecutableTest, ErrorsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each `err` is the whole of standard error, so a changed word or an extra line fails the case.
  // The credentials hint is the one text without the "error: " prefix and the pointer to `--help`.
  // The last case shows that the tool list is checked before `--help` gets its turn.
  const Case cases[] = {
      {{"--serve=70000"},
       "error: invalid port for --serve: 70000 (expected a number 1-65535)\n\nRun `tarvik --help` "
       "for usage.\n"},
      // A usage error that says "missing" is still a usage error.
      {{"--model"}, "error: missing value for --model\n\nRun `tarvik --help` for usage.\n"},
      {{"/status"}, "error: unsupported direct slash command outside the REPL: /status\n\nRun `tarvik --help` for usage.\n"},
      {{"agent", "run"}, "error: usage: tarvik agent run <task>\n\nRun `tarvik --help` for usage.\n"},
      // A failure that says "missing" is no want of credentials.
      {{"jail", "allow"}, "error: missing path argument\n\nRun `tarvik --help` for usage.\n"},
      // The REPL needs credentials before it starts.
      {{"--notui"},
       "\n  \x1b[38;5;208mNo API credentials found.\x1b[0m\n\n  Get started with one of:\n"
       "    \x1b[1mtarvik login\x1b[0m          Tarvik OTP login\n"
       "    \x1b[1medit ~/.tarvik/.env\x1b[0m   Add TARVIK_API_KEY\n\n"
       "  \x1b[2mOnce logged in, just run \x1b[0m\x1b[1mtarvik\x1b[0m\x1b[2m to start a new session.\x1b[0m\n"
       "  \x1b[2mYour credentials are saved and remembered across sessions.\x1b[0m\n\n"},
      {{"--allowedTools", "nosuch", "--help"},
       "error: unsupported tool in --allowedTools: nosuch (expected one of: " + builtin_tool_names() +
           ")\n\nRun `tarvik --help` for usage.\n"},
  };
  for (const auto& c : cases) {
    // `front()` needs at least one argument in each case; a case for the bare program would need
    // another trace label.
    SCOPED_TRACE(c.args.front());
    const auto result = tarvik(c.args);
    // These usage errors end with 1, unlike an unknown `jail` subcommand, which ends with 2.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(ExecutableTest, BrokenWorkspaceConfigurationFailsEvenTheHelp) {
  // "{oops" is not valid JSON. `--help` fails on it, while `--version` succeeds with the same file
  // in place and so stays usable in a broken workspace.
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".tarvik" / "settings.json", "{oops"));
  auto result = tarvik({"--help"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
  EXPECT_EQ(tarvik({"--version"}).exit_code, 0);
}

TEST_F(ExecutableTest, StartupMovesTheKeyAndRegistersOnPath) {
  // The seeded file has CRLF line ends and a quoted value, so the run must cope with both to find
  // the key.
  ASSERT_TRUE(support::write_file_atomic(home() / ".tarvik" / ".env",
                                         "A=1\r\nTARVIK_API_KEY='abc123456789'\r\n"));
  // Starting from an empty file lets the comparison below show exactly what start-up appended.
  ASSERT_TRUE(support::write_file_atomic(home() / ".bashrc", ""));

  // Even a plain `--version` does the start-up work; its messages go to standard error, so
  // standard output remains just the report.
  auto result = tarvik({"--version"});
  EXPECT_EQ(result.exit_code, 0);
  const std::string dir = fs::path(TARVIK_EXE).parent_path().string();
  EXPECT_EQ(result.err, "  \x1b[38;5;45m✓\x1b[0m Added \x1b[1m" + dir +
                            "\x1b[0m to your shell PATH.\n    \x1b[2mRestart your terminal or run: "
                            "source ~/.bashrc\x1b[0m\n");
  // Only the key's line is gone. The other entry is kept, with its CRLF rewritten as a plain
  // newline.
  EXPECT_EQ(support::read_file(home() / ".tarvik" / ".env").value(), "A=1\n");
  EXPECT_EQ(support::read_file(home() / ".bashrc").value(),
            "\n# Tarvik CLI\nexport PATH=\"" + dir + ":$PATH\"\n");
  EXPECT_EQ(support::read_file(home() / ".tarvik" / ".path_registered").value(), "done");
  // A missing credentials file is parsed as `{}`, so the checks below fail on null values instead
  // of the parser throwing.
  const auto root = nlohmann::json::parse(
      support::read_file(home() / ".tarvik" / "credentials.json").value().value_or("{}"));
  EXPECT_EQ(root["active_provider"], "Tarvik");
  EXPECT_EQ(root["providers"]["Tarvik"]["auth_method"], "api_key");
  // The marker makes the second start silent.
  result = tarvik({"--version"});
  EXPECT_EQ(result.err, "");
}

TEST_F(ExecutableTest, ExtensionCommand) {
  const fs::path source = dir_.path() / "pkg";
  ASSERT_TRUE(support::write_file_atomic(source / "tarvik-extension.json",
                                         R"({"name":"pkg","version":"1.0","description":"Package"})"));
  const fs::path installed = home() / ".tarvik" / "extensions" / "pkg";

  auto result = tarvik({"extension", "install", source.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Installed `pkg` 1.0 at " + installed.string() + "\n");
  // The plural spelling reaches the same command. The second install finds the name taken and must
  // refuse, since `--force` was not given.
  result = tarvik({"extensions", "install", source.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: extension `pkg` is already installed at `" + installed.string() +
                            "`. Use `--force` to overwrite.\n\nRun `tarvik --help` for usage.\n");

  // Git never sees a source as one of its options.
  const fs::path marker = dir_.path() / "x";
  // `--upload-pack=` is a git option that names a program to run. Were the text passed to git as
  // an option, `touch` could create `x` or, for the second source, `x.git`; so both paths are
  // checked after each attempt.
  for (const std::string& source_text : {"--upload-pack=touch " + marker.string(),
                                         "--upload-pack=touch " + marker.string() + ".git"}) {
    SCOPED_TRACE(source_text);
    result = tarvik({"extension", "install", source_text});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(marker.string() + ".git"));
  }
  // The count is still 1: neither the refused reinstall nor the two rejected sources left an
  // entry.
  EXPECT_EQ(tarvik({"extension", "list"}).out, "Installed extensions (1):\n  pkg 1.0\n    Package\n");
}

TEST_F(ExecutableTest, TerminalUiStatusBecomesOurs) {
  const fs::path entry = dir_.path() / "ui.js";
  // The script records its arguments, with `slice(2)` dropping the node binary and the script
  // path, and exits with 3, a status that cannot be confused with the 0 and 1 the other tests
  // expect of the program itself.
  ASSERT_TRUE(support::write_file_atomic(
      entry,
      "require('fs').writeFileSync(process.env.UI_OUT, JSON.stringify(process.argv.slice(2)));\n"
      "process.exit(3);\n"));
  const fs::path out = dir_.path() / "ui-out.json";
  // This home holds no credentials either, yet the terminal UI is started; `--notui` is stopped by
  // the credentials hint instead.
  const auto result = tarvik({"--model", "m"}, {{"TARVIK_TUI_ENTRY", entry.string()},
                                                {"UI_OUT", out.string()}});
  EXPECT_EQ(result.exit_code, 3);
  // The arguments must arrive unchanged and in order.
  EXPECT_EQ(support::read_file(out).value(), R"(["--model","m"])");
}

}  // namespace
}  // namespace tarvik
