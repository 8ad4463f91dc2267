// Dispatch of actions to the modes, and the two texts `run` prints itself.
#include "cli/run.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cli/build_info.hpp"
#include "cli/help.hpp"
#include "env_scope.hpp"
#include "support/process.hpp"

namespace tarvik {
namespace {

using testing_support::EnvScope;

// Everything written to a temporary stream.
class Capture {
 public:
  // The stream is an unnamed temporary file that the system deletes on close, so the fclose in the
  // destructor is all the cleanup it needs.
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  // A copy would hold the same FILE pointer, and the two destructors would close it twice.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* get() const { return file_; }
  // Reads from the start each time, so every call returns all that was written so far, not just
  // what came since the last call.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    // The loop ends at the first read that yields nothing. A text of 5000 bytes comes as 4096,
    // then 904, then 0.
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// A table whose every entry records its name and answers with `status`.
struct Recorder {
  // Names in call order, so a test sees which entry ran and also whether a second one ran after
  // it.
  std::vector<std::string> calls;
  Modes modes;

  // The entries made here hold a pointer to this recorder, so the recorder has to stay where it is
  // and outlive each run() that uses its table.
  Recorder() {
    // The parse hooks and slash_help record nothing, which keeps `calls` a list of modes only.
    // This one accepts every tool list and answers with an empty set.
    modes.parse.normalize_allowed_tools = [](const std::vector<std::string>&) {
      return tl::expected<AllowedToolSet, CliError>(AllowedToolSet{});
    };
    // Whatever the slash command, the answer is Doctor. That is why the "/doctor" row below
    // expects the "doctor" entry.
    modes.parse.parse_slash_command = [](std::string_view) {
      return tl::expected<DirectSlashCommand, CliError>(direct_slash::Doctor{});
    };
    // A fixed table without resume-safe commands; the help test builds the same value to work out
    // the text it expects.
    modes.slash_help = [] {
      return std::optional<SlashCommandHelp>(SlashCommandHelp{"SLASH HELP", {}});
    };
    modes.serve = entry<action::Serve>("serve");
    modes.control_socket = entry<action::ControlSocket>("control_socket");
    modes.acp = entry<action::Acp>("acp");
    // These three take the same action type, so the type can't show which one run() picked; only
    // the recorded name does.
    modes.headless = entry<action::Interactive>("headless");
    modes.tui = entry<action::Interactive>("tui");
    modes.repl = entry<action::Interactive>("repl");
    modes.prompt = entry<action::Prompt>("prompt");
    modes.resume = entry<action::ResumeSession>("resume");
    modes.doctor = entry<action::Doctor>("doctor");
    modes.whoami = entry<action::Whoami>("whoami");
    modes.account = entry<action::Account>("account");
    modes.jail = entry<action::Jail>("jail");
    modes.extension = entry<action::Extension>("extension");
    modes.uninstall = entry<action::Uninstall>("uninstall");
    modes.agent_run = entry<action::AgentRun>("agent_run");
    modes.login = entry<action::Login>("login");
    modes.logout = entry<action::Logout>("logout");
    modes.init = entry<action::Init>("init");
    modes.update = entry<action::Update>("update");
    modes.agents = entry<action::Agents>("agents");
    modes.skills = entry<action::Skills>("skills");
    modes.print_system_prompt = entry<action::PrintSystemPrompt>("print_system_prompt");
    modes.bootstrap_plan = entry<action::BootstrapPlan>("bootstrap_plan");
    modes.dump_manifests = entry<action::DumpManifests>("dump_manifests");
  }

  // Builds one recording callback for the action type A. `name` is captured by value because the
  // parameter is gone once this returns, while `status` is reached through `this` and read at call
  // time. Setting recorder.status to 3 after construction therefore makes every entry answer 3.
  template <class A>
  ModeEntry<A> entry(std::string name) {
    return [this, name](const A&) -> RunResult {
      calls.push_back(name);
      return status;
    };
  }

  // Success unless a test changes it.
  RunResult status = 0;
};

// Runs each command line against a fresh table and expects exactly one recorded call, with nothing
// printed by run() itself.
TEST(RunTest, EachActionReachesItsEntry) {
  struct Case {
    std::vector<std::string> args;
    const char* entry;
  };
  // No arguments means the full-screen entry, and --notui turns that into "repl". With --headless
  // and --notui together, headless wins.
  const Case cases[] = {
      {{}, "tui"},
      {{"--notui"}, "repl"},
      {{"--headless", "--notui"}, "headless"},
      {{"--serve", "8080"}, "serve"},
      {{"--control-socket"}, "control_socket"},
      {{"--acp"}, "acp"},
      {{"hello"}, "prompt"},
      {{"--resume", "s.json"}, "resume"},
      {{"doctor"}, "doctor"},
      {{"/doctor"}, "doctor"},
      {{"whoami"}, "whoami"},
      {{"account"}, "account"},
      {{"jail"}, "jail"},
      {{"extension"}, "extension"},
      {{"uninstall"}, "uninstall"},
      {{"agent", "run", "x"}, "agent_run"},
      {{"login"}, "login"},
      {{"logout"}, "logout"},
      {{"init"}, "init"},
      {{"update"}, "update"},
      {{"agents"}, "agents"},
      {{"skills"}, "skills"},
      {{"system-prompt"}, "print_system_prompt"},
      {{"bootstrap-plan"}, "bootstrap_plan"},
      {{"dump-manifests"}, "dump_manifests"},
  };
  EnvScope env;
  // Cleared so that a permission mode set in the shell that starts the tests can't influence how
  // the arguments are handled.
  env.unset("TARVIK_PERMISSION_MODE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // A new recorder for each row; a shared one would still hold the names of earlier rows, and
    // the comparison with a single name would fail.
    Recorder recorder;
    Capture out;
    EXPECT_EQ(run(c.args, recorder.modes, out.get()), RunResult(0));
    // Comparing the whole list, not just its last name, also catches an action that is dispatched
    // twice.
    EXPECT_EQ(recorder.calls, std::vector<std::string>{c.entry});
    EXPECT_EQ(out.text(), "");
  }
}

TEST(RunTest, StatusAndErrorsOfModesPassUnchanged) {
  Recorder recorder;
  Capture out;
  // Changing the status after construction works because the entries read it when called.
  recorder.status = 3;
  EXPECT_EQ(run({}, recorder.modes, out.get()), RunResult(3));
  // The same recorder now answers with an error in place of a number, so the second run takes the
  // failure path of RunResult.
  recorder.status = tl::make_unexpected(failure("boom"));
  // --serve without a port is accepted too, so the error seen here is the mode's and not one from
  // parsing.
  const auto failed = run({"--serve"}, recorder.modes, out.get());
  ASSERT_FALSE(failed);
  // Kind and message are both compared: run() may neither reclassify the error nor add to its
  // text.
  EXPECT_EQ(failed.error().kind, CliErrorKind::Failure);
  EXPECT_EQ(failed.error().message, "boom");
}

TEST(RunTest, ParseErrorReachesNoMode) {
  Recorder recorder;
  Capture out;
  // 70000 is above 65535, the highest TCP port, so the arguments are refused as a usage error
  // before any entry is called.
  const auto got = run({"--serve=70000"}, recorder.modes, out.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CliErrorKind::Usage);
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(RunTest, VersionAndHelpAreWrittenToOut) {
  Recorder recorder;
  {
    Capture out;
    // --version takes over even when a mode flag comes before it; the check at the end of the test
    // confirms that "serve" never ran.
    EXPECT_EQ(run({"--serve", "--version"}, recorder.modes, out.get()), RunResult(0));
    // version_report() ends without a newline, and run() adds it.
    EXPECT_EQ(out.text(), version_report() + "\n");
  }
  {
    // A second stream, so that the version text above doesn't end up in front of the help.
    Capture out;
    EXPECT_EQ(run({"--help"}, recorder.modes, out.get()), RunResult(0));
    // This matches only if run() asked modes.slash_help for the table and passed the result on to
    // help_text.
    EXPECT_EQ(out.text(), help_text(SlashCommandHelp{"SLASH HELP", {}}));
  }
  // One check for both blocks, as they share the recorder.
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(RunTest, HelpWriteFailureIsTheError) {
  Recorder recorder;
  // Opening /dev/full succeeds, but writes to it fail with ENOSPC. Because stdio buffers, such a
  // failure may show only when the stream is flushed, so run() has to notice it before it returns;
  // the fclose below would be too late.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const auto got = run({"--help"}, recorder.modes, full);
  // Closed before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the stream open.
  std::fclose(full);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "No space left on device");
}

TEST(VersionReportTest, FiveLinesWithTheBuildConstants) {
  // Spells out the whole layout, including the padding that lines up the values and the missing
  // newline after the build date.
  EXPECT_EQ(version_report(), std::string("Tarvik CLI\n") +
                                  "  Version          2.0.44\n" +
                                  "  Git SHA          " + cli::build_info::kGitSha + "\n" +
                                  "  Target           " + cli::build_info::kTarget + "\n" +
                                  "  Build date       " + cli::build_info::kBuildDate);
}

// Standard output of `git -C <sources> <args>`, trimmed; none when git fails.
std::optional<std::string> git_in_sources(std::vector<std::string> args) {
  support::Command command;
  command.argv = {"git", "-C", TARVIK_SOURCE_DIR};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto result = support::run_process(command, {.deadline = std::chrono::seconds(60)});
  // A failed git gives nullopt, which stays distinct from a git that succeeds and prints nothing,
  // where the result is an empty string.
  if (!result || result->exit_code != 0) return std::nullopt;
  std::string out = result->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(VersionReportTest, BuildConstantsDescribeThisBuild) {
  const std::string sha = cli::build_info::kGitSha;
  EXPECT_TRUE(RE2::FullMatch(sha, "[0-9a-f]{12}")) << sha;
  EXPECT_TRUE(RE2::FullMatch(cli::build_info::kBuildDate, R"(\d{4}-\d{2}-\d{2})")) << cli::build_info::kBuildDate;
  // The machine name of the running kernel gives the expected target: "x86_64" becomes
  // "x86_64-unknown-linux-gnu". The test thus has to run on the architecture it was built for.
  struct utsname host {};
  ASSERT_EQ(::uname(&host), 0);
  EXPECT_EQ(cli::build_info::kTarget, std::string(host.machine) + "-unknown-linux-gnu");

  // From a git checkout, the SHA names a commit of it (the one the build was
  // configured at, so later commits don't matter) and the date is that
  // commit's; without one, the fixed stand-ins.
  if (!git_in_sources({"rev-parse", "--git-dir"})) {
    EXPECT_EQ(sha, "000000000000");
    EXPECT_EQ(std::string(cli::build_info::kBuildDate), "1970-01-01");
    return;
  }
  // The ^{commit} suffix makes git resolve the SHA to a commit, so the hash of some other object
  // such as a file fails. A git failure gives nullopt, which equals no string, so it fails the
  // comparison too.
  EXPECT_EQ(git_in_sources({"rev-parse", "--short=12", "--verify", "--quiet", sha + "^{commit}"}), sha);
  // %cs is the committer date as YYYY-MM-DD, the same form as the build constant.
  EXPECT_EQ(git_in_sources({"log", "-1", "--format=%cs", sha}), cli::build_info::kBuildDate);
}

// Written out in full so that any change to the help has to be made here too. It stops after the
// last flag without a blank line, because what follows depends on whether there is a slash command
// table.
const char* const kHelpHead =
    "tarvik v2.0.44\n"
    "\n"
    "Usage:\n"
    "  tarvik [--model MODEL] [--allowedTools TOOL[,TOOL...]]\n"
    "      Start the interactive REPL\n"
    "  tarvik [--model MODEL] [--output-format text|json] prompt TEXT\n"
    "      Send one prompt and exit\n"
    "  tarvik [--model MODEL] [--output-format text|json] TEXT\n"
    "      Shorthand non-interactive prompt mode\n"
    "  tarvik --resume SESSION.json [/status] [/compact] [...]\n"
    "      Inspect or maintain a saved session without entering the REPL\n"
    "  tarvik dump-manifests\n"
    "  tarvik bootstrap-plan\n"
    "  tarvik agents\n"
    "  tarvik skills\n"
    "  tarvik system-prompt [--cwd PATH] [--date YYYY-MM-DD]\n"
    "  tarvik agent run [--max-turns N] [--verbose] TASK\n"
    "      Run an autonomous agent that completes the task without interaction\n"
    "  tarvik --serve [PORT]\n"
    "      Start the HTTP API server (default port: 3080)\n"
    "  tarvik --acp [--session-id ID] [--conversation-id ID]\n"
    "      Serve the Agent Client Protocol: JSON-RPC lines on stdin and stdout\n"
    "  tarvik --control-socket\n"
    "      Serve the control socket: JSON-RPC lines on a private Unix socket\n"
    "  tarvik login\n"
    "  tarvik logout\n"
    "  tarvik whoami\n"
    "  tarvik account [status | login [--email ADDR] | logout]\n"
    "  tarvik jail [status | set [PATH] | allow PATH | unallow PATH | enable | disable]\n"
    "  tarvik extension [list | install SOURCE [--force] | uninstall NAME | update NAME | info NAME]\n"
    "  tarvik doctor [--json]\n"
    "  tarvik update\n"
    "  tarvik uninstall\n"
    "  tarvik init\n"
    "\n"
    "Flags:\n"
    "  --model MODEL              Override the active model\n"
    "  --output-format FORMAT     Non-interactive output format: text or json\n"
    "  --permission-mode MODE     Set read-only, workspace-write, or danger-full-access\n"
    "  --dangerously-skip-permissions  Skip all permission checks\n"
    "  --allowedTools TOOLS       Restrict enabled tools (repeatable; comma-separated aliases supported)\n"
    "  --headless                 JSON-RPC mode: emit events as JSON Lines on stdout, read actions from stdin\n"
    "  --no-tui, --notui         Skip the Ink TUI and run the backend CLI directly (preferred flag: --notui)\n"
    "  --serve [PORT]             Start the HTTP API server (default port: 3080)\n"
    "  --version, -V              Print version and build information locally\n";

const char* const kHelpExamples =
    "Examples:\n"
    "  tarvik --model tarvik-beta \"summarize this repo\"\n"
    "  tarvik --output-format json prompt \"explain src/main.rs\"\n"
    "  tarvik --allowedTools read,glob \"summarize Cargo.toml\"\n"
    "  tarvik --resume session.json /status /diff /export notes.txt\n"
    "  tarvik agents\n"
    "  tarvik /skills\n"
    "  tarvik agent run --model tarvik-beta \"fix the failing tests\"\n"
    "  tarvik --serve                          Start API server on port 3080\n"
    "  tarvik --serve 8080                     Start API server on port 8080\n"
    "  tarvik login\n"
    "  tarvik doctor --json\n"
    "  tarvik init\n";

TEST(HelpTextTest, WithTheSlashCommandTable) {
  // Each pair is a command and its argument hint; nullopt stands for a command without arguments.
  const SlashCommandHelp slash{"Slash commands\n  /help  Show help",
                               {{"help", std::nullopt}, {"export", "[file]"}, {"clear", "[--confirm]"}}};
  // The table's text is copied in as it is, and the pairs become one comma-separated line: "help"
  // without a hint gives "/help", and "export" with "[file]" gives "/export [file]".
  EXPECT_EQ(help_text(slash), std::string(kHelpHead) +
                                  "\n"
                                  "Interactive slash commands:\n"
                                  "Slash commands\n  /help  Show help\n"
                                  "\n"
                                  "Resume-safe commands: /help, /export [file], /clear [--confirm]\n" +
                                  kHelpExamples);
}

TEST(HelpTextTest, WithoutTheSlashCommandTable) {
  // Without a table both the slash heading and the resume-safe line disappear, leaving a single
  // blank line before the examples.
  EXPECT_EQ(help_text(std::nullopt), std::string(kHelpHead) + "\n" + kHelpExamples);
}

// Every mode and subcommand the command line takes has a usage line of its
// own, so a newcomer finds each one in `--help`.
TEST(HelpTextTest, ListsEveryModeAndSubcommand) {
  const std::string help = help_text(std::nullopt);
  // Cut off before the flags, so that a flag's description can't pass for a usage line. If the
  // heading were absent, find would give npos and substr would keep the whole text.
  const std::string usage = help.substr(0, help.find("\nFlags:"));
  for (std::string_view line : {"  tarvik --acp", "  tarvik --control-socket", "  tarvik --serve",
                                "  tarvik --resume", "  tarvik account", "  tarvik jail", "  tarvik extension",
                                "  tarvik agent run", "  tarvik doctor", "  tarvik login", "  tarvik logout",
                                "  tarvik whoami", "  tarvik init", "  tarvik update", "  tarvik uninstall",
                                "  tarvik agents", "  tarvik skills", "  tarvik system-prompt",
                                "  tarvik dump-manifests", "  tarvik bootstrap-plan"}) {
    // The character after the name must be a space or a newline, so a longer word that merely
    // begins the same way doesn't count. "  tarvik --serve" is found by the space before "[PORT]",
    // "  tarvik agents" by its line end.
    const bool listed = usage.find(std::string(line) + " ") != std::string::npos ||
                        usage.find(std::string(line) + "\n") != std::string::npos;
    EXPECT_TRUE(listed) << line;
  }
  // Flags are searched for in the whole help, as their descriptions lie after the part cut out
  // above.
  for (std::string_view flag : {"  --headless ", "  --no-tui, --notui ", "  --permission-mode "}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace tarvik
