// The command-line grammar: argument lines to actions and usage errors.
#include "cli/args.hpp"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "support/clock.hpp"

namespace tarvik {
namespace {

using Args = std::vector<std::string>;

// A stand-in registry that knows two tools and one alias, and a stand-in
// slash-command table.
ParseServices fake_services() {
  ParseServices services;
  // The prefix makes the resolver's work visible: a model name without "resolved:" in an expected
  // action did not pass through it.
  services.resolve_model_alias = [](std::string_view name) { return "resolved:" + std::string(name); };
  services.normalize_allowed_tools =
      [](const std::vector<std::string>& raw) -> tl::expected<AllowedToolSet, CliError> {
    // No option given yields the empty optional, meaning no restriction, which differs from a set
    // that holds no names.
    if (raw.empty()) return AllowedToolSet{};
    std::set<std::string> names;
    for (const auto& value : raw) {
      std::size_t start = 0;
      // The bound includes value.size() so that a trailing comma ends in one empty piece, which is
      // skipped. For "read,bash" the first piece ends at 4, start moves to 5, no further comma is
      // found and the rest is taken. When end is npos, substr clips the huge length to the end of
      // the string.
      while (start <= value.size()) {
        const auto end = value.find(',', start);
        const std::string piece = value.substr(start, end - start);
        if (piece == "read" || piece == "read_file") names.insert("read_file");
        else if (piece == "bash") names.insert("bash");
        else if (!piece.empty()) {
          return tl::make_unexpected(usage_error("unsupported tool in --allowedTools: " + piece));
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    // Being a set, it drops duplicates: "read" and "read_file" together give one name.
    return AllowedToolSet{std::move(names)};
  };
  services.parse_slash_command =
      [](std::string_view line) -> tl::expected<DirectSlashCommand, CliError> {
    using namespace direct_slash;
    if (line == "/") return NoCommand{};
    if (line == "/help") return direct_slash::Help{};
    if (line == "/doctor") return direct_slash::Doctor{};
    // "/agents " is eight characters, so "/agents list" leaves "list" from offset 8, and the bare
    // command leaves no argument.
    if (line.starts_with("/agents")) {
      return direct_slash::Agents{line.size() > 8 ? std::optional<std::string>(line.substr(8))
                                                  : std::nullopt};
    }
    if (line.starts_with("/skills")) return direct_slash::Skills{};
    // Stands for a command that exists but cannot be used directly from the command line.
    if (line == "/status") return Other{};
    // For "/frob x" the space is at 5, so four characters from offset 1 give "frob". Without a
    // space the length is still larger than the line, and substr takes all that is left.
    return UnknownName{std::string(line.substr(1, line.find(' ') - 1))};
  };
  return services;
}

class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These three variables feed the defaults the expected actions rely on, so a value from the
    // developer's shell would change the results.
    env_.unset("TARVIK_MODEL").unset("TARVIK_DEFAULT_MODEL").unset("TARVIK_PERMISSION_MODE");
  }
  tl::expected<CliAction, CliError> parse(const Args& args) {
    return parse_args(args, fake_services());
  }
  runtime::EnvOverride env_;
};

// The model when neither an option nor the environment names one. It carries no "resolved:" prefix
// because the default is used as it is.
const std::string kModel = "tarvik-beta";
constexpr auto kFull = PermissionMode::DangerFullAccess;

// Defaults match an empty command line, so a row names only what its arguments change.
action::Interactive interactive(bool tui = true, bool headless = false) {
  return {kModel, std::nullopt, kFull, tui, headless};
}
action::Prompt prompt(std::string text, OutputFormat format = OutputFormat::Text) {
  return {std::move(text), kModel, format, std::nullopt, kFull};
}

// The expected actions are compared whole, so a row also proves that the fields it does not
// mention kept their defaults.
TEST_F(ArgsTest, LinesToActions) {
  struct Case {
    const char* name;
    Args args;
    CliAction expected;
  };
  // Several rows pin precedence. Version beats serve in either order, serve and the control socket
  // beat acp, and -p beats an earlier --version and takes the remaining words as text. A word
  // after --serve is taken as the port only if it parses as one, otherwise the port stays 3080.
  // --help counts before the first positional word and as an option of doctor, but after "hello"
  // it is prompt text. Joining uses one space: " hi" and "" become " hi " for -p, which is not
  // trimmed, while " list" and "all " become "list all" for agents.
  const Case cases[] = {
      {"no arguments: the terminal UI", {}, interactive()},
      {"--notui: the REPL", {"--notui"}, interactive(false)},
      {"--no-tui spelling", {"--no-tui"}, interactive(false)},
      {"--headless wins over --notui", {"--headless", "--notui"}, interactive(false, true)},
      {"version before serve", {"--version", "--serve", "8080"}, action::Version{}},
      {"version after serve", {"--serve", "--version"}, action::Version{}},
      {"-V", {"-V"}, action::Version{}},
      {"serve beats acp", {"--serve", "--acp"}, action::Serve{kModel, 3080}},
      {"control socket beats acp", {"--control-socket", "--acp"}, action::ControlSocket{}},
      {"serve leaves a non-port word", {"--serve", "foo"}, action::Serve{kModel, 3080}},
      {"serve port 0", {"--serve", "0"}, action::Serve{kModel, 0}},
      {"serve=0", {"--serve=0"}, action::Serve{kModel, 0}},
      {"serve +80", {"--serve", "+80"}, action::Serve{kModel, 80}},
      {"serve=000080", {"--serve=000080"}, action::Serve{kModel, 80}},
      {"serve 65535", {"--serve", "65535"}, action::Serve{kModel, 65535}},
      {"serve -1 is not a port", {"--serve", "-1"}, action::Serve{kModel, 3080}},
      {"serve drops --headless", {"--headless", "--serve", "9000"}, action::Serve{kModel, 9000}},
      {"version then -p runs the prompt", {"--version", "-p", "hello"}, prompt("hello")},
      {"-p takes everything after it", {"-p", "hello", "--version"}, prompt("hello --version")},
      {"-p keeps the text untrimmed", {"-p", " hi", ""}, prompt(" hi ")},
      {"-p with earlier options", {"--output-format", "json", "-p", "x"},
       prompt("x", OutputFormat::Json)},
      {"unknown option is a prompt", {"--foo"}, prompt("--foo")},
      {"help as a word is a prompt", {"help"}, prompt("help")},
      {"empty word is a prompt", {""}, prompt("")},
      {"--help after a word", {"hello", "--help"}, prompt("hello --help")},
      {"--help first", {"--help"}, action::Help{}},
      {"-h first", {"-h"}, action::Help{}},
      {"--help after options", {"--model", "x", "--help"}, action::Help{}},
      {"prompt subcommand", {"prompt", "hi", "there"}, prompt("hi there")},
      {"--print is text", {"--output-format=json", "--print", "prompt", "x"}, prompt("x")},
      {"json output", {"--output-format", "json", "x"}, prompt("x", OutputFormat::Json)},
      {"option value may start with -", {"--model", "--acp"},
       action::Interactive{"resolved:--acp", std::nullopt, kFull, true, false}},
      {"later --model wins", {"--model", "a", "-m", "b", "--model=c", "--serve"},
       action::Serve{"resolved:c", 3080}},
      {"doctor takes the global --model", {"doctor", "--model", "x"}, action::Doctor{false}},
      {"doctor --json", {"doctor", "--json", "--json"}, action::Doctor{true}},
      {"doctor -h", {"doctor", "--json", "-h"}, action::Help{}},
      {"login ignores the rest", {"login", "extra"}, action::Login{}},
      {"logout", {"logout"}, action::Logout{}},
      {"whoami", {"whoami"}, action::Whoami{}},
      {"init", {"init"}, action::Init{}},
      {"update", {"update"}, action::Update{}},
      {"uninstall", {"uninstall"}, action::Uninstall{}},
      {"dump-manifests", {"dump-manifests"}, action::DumpManifests{}},
      {"bootstrap-plan", {"bootstrap-plan"}, action::BootstrapPlan{}},
      {"agents without words", {"agents"}, action::Agents{}},
      {"agents words joined", {"agents", " list", "all "}, action::Agents{"list all"}},
      {"skills blank words", {"skills", "  "}, action::Skills{}},
      {"account words", {"account", "status", "x"}, action::Account{{"status", "x"}}},
      {"extensions spelling", {"extensions", "list"}, action::Extension{{"list"}}},
      {"jail words", {"jail", "allow", "/x"}, action::Jail{{"allow", "/x"}}},
      {"resume", {"--resume", "s.json", "/status", " /cost"},
       action::ResumeSession{"s.json", {"/status", " /cost"}}},
      {"resume without commands", {"--resume", "s.json"}, action::ResumeSession{"s.json", {}}},
      {"system-prompt options", {"system-prompt", "--cwd", "/x", "--date", "2020-01-01"},
       action::PrintSystemPrompt{"/x", "2020-01-01"}},
      {"slash /doctor", {"/doctor"}, action::Doctor{false}},
      {"slash /help", {"/help"}, action::Help{}},
      {"slash /agents list", {"/agents", "list"}, action::Agents{"list"}},
      {"slash /skills", {"/skills"}, action::Skills{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.args);
    ASSERT_TRUE(got) << got.error().message;
    // The index is checked first because a mismatch prints two readable numbers, while the full
    // comparison below reports just that it was false.
    EXPECT_EQ(got->index(), c.expected.index());
    EXPECT_TRUE(*got == c.expected);
  }
}

TEST_F(ArgsTest, UsageErrors) {
  struct Case {
    Args args;
    std::string message;
  };
  // Aliases are reported under one spelling: -m as --model, --allowed-tools as --allowedTools. A
  // port attached with "=" has to be valid, whereas a separate word that is no port is simply not
  // consumed. Blank text counts as no prompt for both -p and the prompt subcommand. The last
  // number is 2^64, one more than an unsigned 64-bit value can hold, so it must be refused and not
  // wrap to 0.
  const Case cases[] = {
      {{"--model"}, "missing value for --model"},
      {{"--version", "--model"}, "missing value for --model"},
      {{"-m"}, "missing value for --model"},
      {{"--session-id"}, "missing value for --session-id"},
      {{"--conversation-id"}, "missing value for --conversation-id"},
      {{"--output-format"}, "missing value for --output-format"},
      {{"--permission-mode"}, "missing value for --permission-mode"},
      {{"--allowed-tools"}, "missing value for --allowedTools"},
      {{"--serve="}, "invalid port for --serve:  (expected a number 1-65535)"},
      {{"--serve=70000"}, "invalid port for --serve: 70000 (expected a number 1-65535)"},
      {{"--serve=+"}, "invalid port for --serve: + (expected a number 1-65535)"},
      {{"--output-format", "xml"}, "unsupported value for --output-format: xml (expected text or json)"},
      {{"--output-format=JSON"}, "unsupported value for --output-format: JSON (expected text or json)"},
      {{"--permission-mode", " bogus"},
       "unsupported permission mode ' bogus'. Use read-only, workspace-write, or danger-full-access."},
      {{"-p"}, "-p requires a prompt string"},
      {{"-p", " ", ""}, "-p requires a prompt string"},
      {{"prompt", " "}, "prompt subcommand requires a prompt string"},
      {{"/"}, "unknown subcommand: /"},
      {{"/status"}, "unsupported direct slash command outside the REPL: /status"},
      {{"/frob", "x"}, "unsupported direct slash command outside the REPL: /frob"},
      {{"system-prompt", "--date"}, "missing value for --date"},
      {{"system-prompt", "--cwd"}, "missing value for --cwd"},
      {{"system-prompt", "--cwd=/x"}, "unknown system-prompt option: --cwd=/x"},
      {{"doctor", "--verbose"}, "unknown doctor option: --verbose"},
      {{"--resume"}, "missing session path for --resume"},
      {{"--resume", "s.json", "status"}, "--resume trailing arguments must be slash commands"},
      {{"agent"}, "usage: tarvik agent run <task>\n  Subcommands: run"},
      {{"agent", "go"}, "unknown agent subcommand 'go'. Use: tarvik agent run <task>"},
      {{"agent", "run"}, "usage: tarvik agent run <task>"},
      {{"agent", "run", "-v"}, "usage: tarvik agent run <task>"},
      {{"agent", "run", "--max-turns"}, "missing value for --max-turns"},
      {{"agent", "run", "--max-turns", "-1", "t"}, "invalid --max-turns value: -1"},
      {{"agent", "run", "--max-turns=", "t"}, "invalid --max-turns value: "},
      {{"agent", "run", "--max-turns=1x", "t"}, "invalid --max-turns value: 1x"},
      {{"agent", "run", "--max-turns", "18446744073709551616", "t"},
       "invalid --max-turns value: 18446744073709551616"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto got = parse(c.args);
    ASSERT_FALSE(got);
    // The kind is checked as well as the text, since errors of another kind can come out of the
    // same parser.
    EXPECT_EQ(got.error().kind, CliErrorKind::Usage);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(ArgsTest, AllowedToolsAreNormalisedForEveryActionButThree) {
  // An unknown tool fails every positional command, --help included.
  for (const Args& args : {Args{"--allowedTools", "nosuch", "--help"},
                           Args{"--allowedTools", "nosuch"}, Args{"--allowedTools=nosuch", "--acp"},
                           Args{"--allowedTools", "nosuch", "-p", "x"}}) {
    const auto got = parse(args);
    ASSERT_FALSE(got);
    // The same message in these four cases shows that the tool names are checked before help, the
    // default action, acp or -p is returned.
    EXPECT_EQ(got.error().message, "unsupported tool in --allowedTools: nosuch");
  }
  // Version, serve and the control socket succeed with the same bad tool name, so for them the
  // value is never judged.
  EXPECT_TRUE(std::holds_alternative<action::Version>(*parse({"--allowedTools", "nosuch", "--version"})));
  EXPECT_TRUE(std::holds_alternative<action::Serve>(*parse({"--allowedTools", "nosuch", "--serve"})));
  EXPECT_TRUE(std::holds_alternative<action::ControlSocket>(
      *parse({"--allowedTools", "nosuch", "--control-socket"})));

  // Repeated values are collected; the set travels with the action.
  const auto acp = parse({"--acp", "--allowedTools", "read", "--allowed-tools=bash", "--session-id",
                          "s1", "--session-id=s2", "--conversation-id", "c", "--permission-mode",
                          " read-only "});
  ASSERT_TRUE(acp);
  // Shows two ways of treating repeats: "read" and "bash" from two spellings of the option are
  // gathered into one set, while for the session id the last value, s2, wins. The permission mode
  // is accepted with spaces around it.
  EXPECT_EQ(std::get<action::Acp>(*acp),
            (action::Acp{std::set<std::string>{"bash", "read_file"}, kModel, "s2", "c",
                         PermissionMode::ReadOnly}));
  const auto agent = parse({"--allowedTools", "read", "agent", "run", "fix", "--verbose", "the",
                            "tests", "--max-turns=+5"});
  ASSERT_TRUE(agent);
  // Options may stand between the words of the task: --verbose and --max-turns=+5 are taken out,
  // and the words left are joined to "fix the tests". The plus sign is allowed, giving 5.
  EXPECT_EQ(std::get<action::AgentRun>(*agent),
            (action::AgentRun{"fix the tests", kModel, std::set<std::string>{"read_file"}, 5, true,
                              kFull}));
}

TEST_F(ArgsTest, AgentRunDefaultsAndGlobalOptions) {
  // The global scan takes --model before the agent's parser sees the words.
  const auto got = parse({"agent", "run", "--model", "x", "--max-turns", "0", "task"});
  ASSERT_TRUE(got);
  // Zero turns is valid grammar here and is passed on as 0; it is not replaced by the default.
  EXPECT_EQ(std::get<action::AgentRun>(*got),
            (action::AgentRun{"task", "resolved:x", std::nullopt, 0, false, kFull}));
  // The agent's own parser is called directly, because through parse() the global scan would
  // already have taken --model. The global model "g" gives way to the agent's option, which goes
  // through the resolver too.
  const auto own_model = parse_agent_args({"run", "--model=y", "t"}, "g", kFull, std::nullopt,
                                          fake_services().resolve_model_alias);
  ASSERT_TRUE(own_model);
  EXPECT_EQ(own_model->model, "resolved:y");
  // The error of this parser is plain text and not a CliError, so it is compared without a kind.
  EXPECT_EQ(parse_agent_args({"run", "t", "--model"}, "g", kFull, std::nullopt,
                             fake_services().resolve_model_alias)
                .error(),
            "missing value for --model");
  const auto defaults = parse({"--permission-mode", "workspace-write", "agent", "run", "a", "b"});
  ASSERT_TRUE(defaults);
  // Thirty turns and no verbose output are the defaults, and the permission mode comes from the
  // global option.
  EXPECT_EQ(std::get<action::AgentRun>(*defaults),
            (action::AgentRun{"a b", kModel, std::nullopt, 30, false, PermissionMode::WorkspaceWrite}));
}

// Replaces one service with a failing one and keeps the others. The error must keep its
// Unavailable kind; being turned into a usage error would lose the difference between a wrong
// command line and a feature that cannot be used.
TEST_F(ArgsTest, ServicesErrorsPassUnchanged) {
  ParseServices services = fake_services();
  services.parse_slash_command = [](std::string_view) -> tl::expected<DirectSlashCommand, CliError> {
    return tl::make_unexpected(unavailable("direct slash commands"));
  };
  const auto got = parse_args({"/status"}, services);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CliErrorKind::Unavailable);
  EXPECT_EQ(got.error().message, "direct slash commands is not available in this build");
}

TEST_F(ArgsTest, PermissionModeFromEnvironmentAndOptions) {
  struct Case {
    std::optional<std::string> env;
    Args args;
    PermissionMode expected;
  };
  // Three rules meet here. An unset or empty variable gives full access, a recognised mode is
  // taken with its outer white space trimmed, and any other text gives read-only. An option then
  // decides over the variable, so "readonly" with --permission-mode workspace-write gives
  // workspace-write. When the option is repeated, the last value holds.
  const Case cases[] = {
      {std::nullopt, {}, kFull},
      {"", {}, kFull},
      {"  danger-full-access ", {}, kFull},
      {" read-only\t", {}, PermissionMode::ReadOnly},
      {"workspace-write", {}, PermissionMode::WorkspaceWrite},
      // A value that names no mode never grants more than read-only.
      {"Read-Only", {}, PermissionMode::ReadOnly},
      {"prompt", {}, PermissionMode::ReadOnly},
      {"readonly", {"--permission-mode", "workspace-write"}, PermissionMode::WorkspaceWrite},
      {"read-only", {"--permission-mode", "workspace-write"}, PermissionMode::WorkspaceWrite},
      {"read-only", {"--dangerously-skip-permissions"}, kFull},
      {std::nullopt, {"--permission-mode=read-only", "--permission-mode", "danger-full-access"}, kFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    runtime::EnvOverride env;
    // Both branches are needed: the row without a value has to see the variable unset, whatever
    // the surrounding environment holds.
    if (c.env) env.set("TARVIK_PERMISSION_MODE", *c.env);
    else env.unset("TARVIK_PERMISSION_MODE");
    const auto got = parse(c.args);
    ASSERT_TRUE(got);
    // No row has a positional word or another action's option, so each one parses to the
    // interactive action, and std::get would throw on any other.
    EXPECT_EQ(std::get<action::Interactive>(*got).permission_mode, c.expected);
  }
}

// TARVIK_PERMISSION_MODE exists to restrict: a value that names no mode
// runs read-only, and says so once, naming the spellings that work.
TEST(PermissionModeFromEnv, UnknownSpellingsRunReadOnlyWithAWarning) {
  struct Case {
    std::optional<std::string> value;
    PermissionMode expected;
    bool warned;
  };
  // Blank text counts as unset and brings no warning. Matching is exact apart from outer white
  // space: other capitals, an underscore, a shortened name or a list of two valid modes are not
  // recognised. The last row is not valid UTF-8 and is treated like any other unknown value. Note
  // that "danger" and "DangerFullAccess" also end in read-only, so a misspelling cannot widen
  // access.
  const Case cases[] = {
      {std::nullopt, kFull, false},
      {"", kFull, false},
      {" \t", kFull, false},
      {"danger-full-access", kFull, false},
      {" workspace-write\n", PermissionMode::WorkspaceWrite, false},
      {"read-only", PermissionMode::ReadOnly, false},
      {"readonly", PermissionMode::ReadOnly, true},
      {"Read-Only", PermissionMode::ReadOnly, true},
      {"READ-ONLY", PermissionMode::ReadOnly, true},
      {"read_only", PermissionMode::ReadOnly, true},
      {"ro", PermissionMode::ReadOnly, true},
      {"workspace", PermissionMode::ReadOnly, true},
      {"Workspace-Write", PermissionMode::ReadOnly, true},
      {"danger", PermissionMode::ReadOnly, true},
      {"full", PermissionMode::ReadOnly, true},
      {"DangerFullAccess", PermissionMode::ReadOnly, true},
      {"prompt", PermissionMode::ReadOnly, true},
      {"allow", PermissionMode::ReadOnly, true},
      {"read-only,workspace-write", PermissionMode::ReadOnly, true},
      {"\xff\xfe", PermissionMode::ReadOnly, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // The view borrows from the row's own string, which outlives the call and the checks.
    const auto got = permission_mode_from_env(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(got.mode, c.expected);
    // Stops the test on a mismatch, because the checks below dereference the warning.
    ASSERT_EQ(got.warning.has_value(), c.warned);
    if (!c.warned) continue;
    EXPECT_TRUE(got.warning->starts_with("[tarvik] TARVIK_PERMISSION_MODE")) << *got.warning;
    EXPECT_NE(got.warning->find("running read-only"), std::string::npos) << *got.warning;
    EXPECT_NE(got.warning->find("Valid modes: read-only, workspace-write, danger-full-access."), std::string::npos)
        << *got.warning;
    // The warning has to stay on one line.
    EXPECT_EQ(got.warning->find('\n'), std::string::npos) << *got.warning;
  }
}

// The warning goes out once, and only for a command whose tools run in the
// mode the environment gave: an option that sets the mode silences it.
TEST_F(ArgsTest, AnUnknownEnvironmentModeIsToldOnceWhereItDecides) {
  struct Case {
    Args args;
    std::size_t warnings;
  };
  // The rows with one warning cover prompts, the REPL, headless, acp and the agent, which start
  // with the mode from the environment. An option that sets the mode brings the count to 0, as do
  // actions such as version, help and doctor.
  const Case cases[] = {
      {{"prompt", "hi"}, 1},
      {{"hi", "there"}, 1},
      {{"-p", "hi"}, 1},
      {{"--notui"}, 1},
      {{"--headless"}, 1},
      {{"--acp"}, 1},
      {{"agent", "run", "task"}, 1},
      {{"--permission-mode", "workspace-write", "prompt", "hi"}, 0},
      {{"--dangerously-skip-permissions", "--acp"}, 0},
      {{}, 0},  // the terminal UI's engine says it itself
      {{"--version"}, 0},
      {{"--help"}, 0},
      {{"doctor"}, 0},
      {{"--serve"}, 0},
      {{"--permission-mode", "nope", "prompt", "hi"}, 0},  // refused outright
  };
  // Set once for the whole table, after SetUp has unset it; "readonly" is one of the spellings
  // that is not recognised.
  env_.set("TARVIK_PERMISSION_MODE", "readonly");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> told;
    auto services = fake_services();
    // The line arrives as a view, so it is copied into a string before the callback returns. The
    // list is new for each row, so warnings do not add up across rows. The parse result itself is
    // ignored, as the last row is meant to fail.
    services.warn = [&](std::string_view line) { told.emplace_back(line); };
    (void)parse_args(c.args, services);
    EXPECT_EQ(told.size(), c.warnings);
  }
}

TEST_F(ArgsTest, StartingModelFromEnvironment) {
  struct Case {
    std::optional<std::string> model, fallback;
    std::string expected;
  };
  // TARVIK_MODEL is looked at first and TARVIK_DEFAULT_MODEL second, and a name from either goes
  // through the resolver. An empty TARVIK_MODEL does not fall through to the second variable but
  // gives the built-in default, which is why "other" does not show up in that row.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "tarvik-beta"},
      {"m", "other", "resolved:m"},
      {std::nullopt, "custom", "resolved:custom"},
      // A set TARVIK_MODEL decides alone, even when empty.
      {"", "other", "tarvik-beta"},
      {"\xff", "other", "resolved:other"},  // not UTF-8: counts as unset
      {std::nullopt, "", "tarvik-beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    runtime::EnvOverride env;
    // A row without a value sets nothing and relies on SetUp having unset the variable.
    if (c.model) env.set("TARVIK_MODEL", *c.model);
    if (c.fallback) env.set("TARVIK_DEFAULT_MODEL", *c.fallback);
    // The serve action is used because it carries the model and needs no other input.
    const auto got = parse({"--serve"});
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<action::Serve>(*got).model, c.expected);
  }
  runtime::EnvOverride env;
  env.set("TARVIK_MODEL", "env");
  // An option on the command line wins over the environment.
  EXPECT_EQ(std::get<action::Serve>(*parse({"--model=flag", "--serve"})).model, "resolved:flag");
}

TEST(PortTest, Grammar) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // The grammar is an optional single plus sign followed by decimal digits, with leading zeros
  // allowed, and the value must fit 16 bits: 65535 passes and 65536 does not. The twenty nines are
  // larger than even a 64-bit integer holds, so they check that overflow during the conversion is
  // refused and does not wrap to some valid port.
  const Case cases[] = {
      {"0", 0},           {"80", 80},          {"+80", 80},         {"000080", 80},
      {"65535", 65535},   {"65536", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"-1", std::nullopt}, {"++1", std::nullopt}, {"8 0", std::nullopt},
      {"0x50", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port(c.text), c.port);
  }
}

TEST(JoinOptionalArgsTest, TrimsAndDropsBlank) {
  EXPECT_EQ(join_optional_args({}), std::nullopt);
  EXPECT_EQ(join_optional_args({" ", ""}), std::nullopt);
  // Trimming is done on the joined text, not on the words. " a", "b " and "c" join to " a b  c";
  // the outer space goes, and the double space inside stays.
  EXPECT_EQ(join_optional_args({" a", "b ", "c"}), "a b  c");
}

TEST(SystemPromptArgsTest, DefaultsToTodayInTheCurrentDirectory) {
  const auto got = parse_system_prompt_args({});
  ASSERT_TRUE(got);
  // With no options the directory is that of the running process and the date is today in UTC, not
  // in local time.
  EXPECT_EQ(got->cwd, std::filesystem::current_path());
  EXPECT_EQ(got->date, support::today_utc());
}

}  // namespace
}  // namespace tarvik
