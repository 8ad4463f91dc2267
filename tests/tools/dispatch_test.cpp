/*
 * Calls tools by name through the registry and through the direct dispatch function, and checks
 * which runner answers, how bad input is refused, and how plugin and MCP tools are placed. The
 * fixture points the environment and the thread's hosted context at one temp directory, so what
 * tools write stays there. A test builds its own registry with the helper, executes a name with
 * JSON input, and reads success or error alike through text_of. Tools that would go out to the
 * network are sent to a loopback server, whose address is put in the environment once it has
 * started.
 */
#include "tools/dispatch.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "env_scope.hpp"
#include "loopback_server.hpp"
#include "config/execution_context.hpp"
#include "support/files.hpp"
#include "tools/ask_user.hpp"
#include "tools/catalogue.hpp"
#include "tools/dispatch_util.hpp"
#include "tools/emit_artifact.hpp"
#include "tools/registry.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kAskUserProtocolText =
    "AskUser cannot ask on the terminal here: standard input and output carry the front end's protocol. Ask the "
    "user in your reply instead.";

// Folds both outcomes into one string, so a table can hold answers and error messages in the same
// column.
std::string text_of(const runtime::ToolOutcome& out) { return out ? *out : out.error().message; }

// The registry is moved out to the caller, so each test may set flags, exclude tools or register
// more without touching another's. With no argument it starts without plugin tools.
tools::GlobalToolRegistry registry(std::vector<plugins::PluginTool> plugins = {}) {
  auto made = tools::GlobalToolRegistry::with_plugin_tools(std::move(plugins));
  EXPECT_TRUE(made) << (made ? "" : made.error().message);
  return std::move(*made);
}

// A workspace and configuration home under one temp dir, entered as the
// thread's hosted context so that tools which write files write there.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("dispatch-test");
    ASSERT_TRUE(dir);
    temp_.emplace(std::move(*dir));
    // Tests compare this path with what pwd prints. If the temp directory is reached through a
    // symbolic link, the two could differ unless the links are resolved first.
    base_ = fs::canonical(temp_->path());
    ws_ = base_ / "ws";
    fs::create_directories(ws_);
    fs::create_directories(base_ / "home");
    // Names the same configuration home as the context below, so a tool ends up in the temp
    // directory whichever of the two it consults.
    env_.set("HOME", (base_ / "home").string())
        .set("TARVIK_CONFIG_HOME", (base_ / "home" / ".tarvik").string())
        .set("TARVIK_TODO_STORE", (base_ / "todos.json").string());
    runtime::HostedExecutionContext ctx;
    ctx.working_dir = ws_;
    ctx.config_home = base_ / "home" / ".tarvik";
    guard_.reset(new runtime::HostedExecutionContextGuard(runtime::enter_hosted_execution_context(ctx)));
  }
  // The context is left before the members are destroyed, while the directory and the changed
  // environment are still in place.
  void TearDown() override { guard_.reset(); }

  std::optional<support::TempDir> temp_;
  fs::path base_;
  fs::path ws_;
  testing_support::EnvScope env_;
  std::unique_ptr<runtime::HostedExecutionContextGuard> guard_;
};

TEST_F(DispatchTest, NamesAreMatchedExactly) {
  const auto reg = registry();
  // Covers wrong case, padding, an empty name, a missing underscore, and a name shaped like an MCP
  // tool that nobody registered. The input would be valid for bash, so the name alone is the
  // reason for refusal.
  for (const std::string name : {"Bash", "BASH", " bash", "bash ", "", "executecode", "Execute_Code", "mcp__x__y"}) {
    SCOPED_TRACE("[" + name + "]");
    // The name is echoed untouched: for " bash" the message has two spaces after the colon.
    const std::string expected = "unsupported tool: " + name;
    auto direct = tools::execute_tool_with_execute_code_overrides(name, json{{"command", "true"}}, nullptr);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, expected);
    auto through = reg.execute(name, json{{"command", "true"}});
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message, expected);
  }
}

// An input no tool accepts still reaches each catalogue tool: only a name
// outside the catalogue answers "unsupported tool".
TEST_F(DispatchTest, EveryCatalogueNameIsDispatched) {
  // emit_artifact posts whatever it is given; keep that on loopback.
  testing_support::LoopbackServer server;
  server.start();
  env_.set("TARVIK_RENDER_URL", server.url("/render"));
  const auto reg = registry();
  for (const auto& spec : tools::mvp_tool_specs()) {
    const std::string name(spec.name);
    SCOPED_TRACE(name);
    // Whether the call succeeds is left open, since a tool may answer null input in its own way.
    // All that counts is that the answer is not the one for an unknown name.
    EXPECT_NE(text_of(tools::execute_tool_with_execute_code_overrides(name, json(nullptr), nullptr)),
              "unsupported tool: " + name);
    EXPECT_NE(text_of(reg.execute(name, json(nullptr))), "unsupported tool: " + name);
  }
}

TEST_F(DispatchTest, BadInputAnswersTheReaderTextAndRunsNothing) {
  const auto reg = registry();
  const fs::path marker = ws_ / "marker";
  // Used as the command wherever the bad input has room for one, so a call that ran in spite of
  // its input would leave the marker behind.
  const std::string touch = "touch " + marker.string();
  struct Case {
    const char* name;
    json input;
    std::string error;
  };
  // Nothing is guessed or converted: a misspelt key counts as a missing field, a bare string is
  // not taken as the command, and the text "5" is not accepted as a number for timeout.
  const Case cases[] = {
      {"empty object", json::object(), "missing field `command`"},
      {"misspelt key", json{{"commnd", touch}}, "missing field `command`"},
      {"string input", json(touch), "invalid type: string \"" + touch + "\", expected struct BashCommandInput"},
      {"wrong kind", json{{"command", touch}, {"timeout", "5"}}, "invalid type: string \"5\", expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call, so that the comparison at the end of the loop can tell whether the
    // registry altered its caller's input.
    const json before = c.input;
    auto out = reg.execute("bash", c.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(c.input, before);
  }
  // The same call with a well-formed input does leave the marker.
  ASSERT_TRUE(reg.execute("bash", json{{"command", touch}, {"dangerouslyDisableSandbox", true}}));
  EXPECT_TRUE(fs::exists(marker));
}

// The file tools (the five, and NotebookEdit) are dispatched in
// file_tools_test.cpp, each in a fresh process: their first call fixes the
// process-wide jail.
TEST_F(DispatchTest, EveryBuiltinToolReachesItsRunner) {
  testing_support::LoopbackServer server;
  // These three routes stand in for the page, the search results and the renderer. The page has
  // wording that can be recognised in the answer, and the search result carries a link that
  // WebSearch must extract.
  server.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>hello from the page</p>", "text/html");
  });
  server.server().Get("/html/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<a class=\"result__a\" href=\"https://hit.example/page\">Hit</a>", "text/html");
  });
  server.server().Post("/render", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"mime_type":"text/plain","data":"x"})", "application/json");
  });
  server.start();
  // The keys are unset so that the Knowledge and UserApp cases get their missing key answers on
  // any machine, whatever its environment holds.
  env_.set("TARVIK_WEB_SEARCH_BASE_URL", server.url("/html/"))
      .set("TARVIK_RENDER_URL", server.url("/render"))
      .unset("TARVIK_KB_KEY")
      .unset("QX_API_KEY")
      .unset("TARVIK_API_KEY")
      .unset("TARVIK_AUTH_TOKEN")
      .unset("COMPOSIO_API_KEY")
      .unset("TARVIK_COMPOSIO_KEY");
  // The Skill case looks for this description in its answer, which shows that the file in the
  // workspace was found and its front matter read.
  ASSERT_TRUE(support::write_file_atomic(ws_ / ".tarvik" / "skills" / "deploy" / "SKILL.md",
                                         "---\ndescription: Ships the build\n---\nDeploy."));

  struct Case {
    const char* name;
    json input;
    bool ok;
    std::string needle;               // a piece of the answer only that tool's runner gives
    std::optional<std::string> path;  // PATH for this call
  };
  // A case with ok set to false still proves dispatch, because the expected error comes from the
  // tool's own runner. Config goes the other way: an unknown setting is a successful call whose
  // answer reports the problem. The total in the ToolSearch case is a fixed 18, so a change in the
  // number of deferred tools has to be matched here.
  const Case cases[] = {
      {"bash",
       {{"command", "echo dispatched"}, {"dangerouslyDisableSandbox", true}},
       true,
       R"("stdout": "dispatched\n")"},
      {"WebFetch", {{"url", server.url("/page")}, {"prompt", "p"}}, true, "hello from the page"},
      {"WebSearch", {{"query", "q"}}, true, "https://hit.example/page"},
      {"TodoWrite",
       {{"todos", {{{"content", "c"}, {"activeForm", "doing c"}, {"status", "pending"}}}}},
       true,
       R"("newTodos")"},
      {"Skill", {{"skill", "deploy"}}, true, R"("description": "Ships the build")"},
      {"Agent",
       {{"description", "d"}, {"prompt", "p"}},
       false,
       "failed to spawn sub-agent: this engine does not run sub-agents"},
      {"ToolSearch", {{"query", "select:Sleep"}}, true, R"("total_deferred_tools": 18)"},
      {"Sleep", {{"duration_ms", 0}}, true, "Slept for 0ms"},
      {"SendUserMessage", {{"message", "hi there"}, {"status", "normal"}}, true, R"("message": "hi there")"},
      {"Config", {{"setting", "Verbose"}}, true, R"(Unknown setting: \"Verbose\")"},
      {"StructuredOutput", {{"answer", 42}}, true, R"("structured_output")"},
      {"emit_artifact", {{"id", "r1"}, {"target_format", "txt"}, {"content", "x"}}, true, R"("status": "emitted")"},
      {"REPL", {{"code", " "}, {"language", "python"}}, false, "code must not be empty"},
      {"ExecuteCode", {{"code", "echo ran"}, {"language", "shell"}}, true, R"("stdout": "ran\n")"},
      {"execute_code", {{"code", "echo ran"}, {"language", "shell"}}, true, R"("stdout": "ran\n")"},
      {"PowerShell",
       {{"command", "Get-Date"}},
       false,
       "PowerShell executable not found (expected `pwsh` or `powershell` in PATH)",
       "/nonexistent"},
      {"Knowledge", {{"query", "q"}}, false, "TARVIK_API_KEY not set."},
      {"AskUser", {{"question", "Which?"}}, false, kAskUserProtocolText},
      {"UserApp", {{"app", "gmail"}, {"action", "send"}}, true, R"("no_api_key")"},
  };
  auto reg = registry();
  // AskUser must not wait on the test's own standard input.
  reg.set_protocol_stdio(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so that the PATH the PowerShell case sets, which hides any installed
    // shell, ends with that case.
    testing_support::EnvScope path_scope;
    if (c.path) path_scope.set("PATH", *c.path);
    auto out = reg.execute(c.name, c.input);
    EXPECT_EQ(out.has_value(), c.ok) << text_of(out);
    EXPECT_NE(text_of(out).find(c.needle), std::string::npos) << text_of(out);
  }
  // The cache lives outside the registry and would outlast this test, so the entry made for r1 is
  // dropped here before another test can meet it.
  tools::clear_emit_artifact_cache();
}

TEST_F(DispatchTest, ExecuteCodeTakesOverridesUnderBothNames) {
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  tools::ExecuteCodeSandboxOverrides overrides;
  // Differs from the workspace of the hosted context, so the output of pwd tells which of the two
  // directories was used.
  overrides.cwd = elsewhere;
  const json input{{"code", "pwd"}, {"language", "shell"}};
  const auto reg = registry();
  for (const char* name : {"ExecuteCode", "execute_code"}) {
    SCOPED_TRACE(name);
    auto out = reg.execute_with_execute_code_overrides(name, input, &overrides);
    ASSERT_TRUE(out) << out.error().message;
    const auto answer = json::parse(*out);
    EXPECT_EQ(answer["stdout"], elsewhere.string() + "\n");
    std::vector<std::string> keys;
    // Parsed a second time because plain json sorts its keys, which would put durationMs first and
    // hide the order in which the answer was written.
    const auto ordered = nlohmann::ordered_json::parse(*out);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"language", "stdout", "stderr", "exitCode", "durationMs", "timedOut",
                                              "stdoutRedactions", "stderrRedactions"}));
  }
  // Other tools never read them.
  auto bash = reg.execute_with_execute_code_overrides(
      "bash", json{{"command", "pwd"}, {"dangerouslyDisableSandbox", true}}, &overrides);
  ASSERT_TRUE(bash) << bash.error().message;
  // The same overrides were passed along, yet bash ran in the workspace.
  EXPECT_EQ(json::parse(*bash)["stdout"], ws_.string() + "\n");
}

TEST_F(DispatchTest, ExecuteCodeFailureIsTheRunnersTextNotJson) {
  // The input is well formed, with both fields of the right kind, so it passes the reader and the
  // failure comes from the runner, which does not take this language.
  const json input{{"code", "print(1)"}, {"language", "cobol"}};
  // Calls the runner without the registry to get its own error text, which the registry must pass
  // on unchanged as the message.
  auto direct = tools::execute_code_with_overrides(*tools::from_value<tools::ExecuteCodeInput>(input), nullptr);
  ASSERT_FALSE(direct);
  auto out = registry().execute("ExecuteCode", input);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, direct.error());
}

TEST_F(DispatchTest, AskUserInAProtocolModeNeverTouchesTheTerminal) {
  // The setting belongs to one registry (and its copies), not the process:
  // one process may serve a terminal and a protocol caller at once.
  auto protocol = registry();
  const auto terminal = registry();
  protocol.set_protocol_stdio(true);
  // Copied after the flag was set, so the copy has to carry it. The name below is a reference,
  // which puts the changed registry itself in the loop as well.
  const tools::GlobalToolRegistry copy = protocol;
  const tools::GlobalToolRegistry& original = protocol;
  // Checked after the other registry was changed, which would show a flag shared across the
  // process. The flag is read instead of running AskUser, which might wait for an answer.
  EXPECT_FALSE(terminal.protocol_stdio());
  for (const tools::GlobalToolRegistry* reg : {&original, &copy}) {
    auto out = reg->execute("AskUser", json{{"question", "Continue?"}, {"options", {"yes", "no"}}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, kAskUserProtocolText);
  }
}

TEST_F(DispatchTest, RegistryEntryPrefersBuiltinThenPluginThenMcp) {
  plugins::PluginTool echo;
  echo.plugin_id = "demo@external";
  echo.plugin_name = "demo";
  // Bears the name of an MCP tool registered further down, so that the two compete. Its command
  // prints a prefix and the input it was given, which shows in the answer who ran.
  echo.definition = {"mcp__git__status", std::nullopt, json::object()};
  echo.command = "printf 'plugin:%s' \"$TARVIK_TOOL_INPUT\"";
  // Copied from the first plugin, so it keeps the same plugin id, and that id appears in the
  // expected failure text. What it writes to standard error is quoted there too.
  plugins::PluginTool failing = echo;
  failing.definition.name = "broken";
  failing.command = "echo nope >&2; exit 3";

  auto reg = registry({echo, failing});
  reg.register_mcp_tools(
      {{"mcp__git__status", "", "git", "status", json::object()}, {"mcp__git__log", "", "git", "log", json::object()}});
  // Both excluded names are still called below, one through the table and Sleep after it.
  reg.exclude_tools({"Sleep", "mcp__git__status"});

  struct Case {
    const char* name;
    bool ok;
    std::string text;
  };
  // No MCP server is connected, so for log the message about a missing connection is the sign that
  // the call got as far as the MCP tools. "Log" differs in one letter's case and matches nothing.
  const Case cases[] = {
      {"mcp__git__status", true, R"(plugin:{"b":1})"},  // a plugin of the same name wins over MCP
      {"broken", false, "plugin tool `broken` from `demo@external` failed for `echo nope >&2; exit 3`: nope"},
      {"mcp__git__log", false,
       "MCP tool 'log' (server: git) is registered but no active connection is available. Check that the MCP "
       "server 'git' is running."},
      {"mcp__git__Log", false, "unsupported tool: mcp__git__Log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = reg.execute(c.name, json{{"b", 1}});
    EXPECT_EQ(out.has_value(), c.ok);
    EXPECT_EQ(text_of(out), c.text);
  }
  // Exclusion only hides a tool from the model; called by name it runs.
  auto slept = reg.execute("Sleep", json{{"duration_ms", 0}});
  ASSERT_TRUE(slept) << slept.error().message;
  EXPECT_NE(slept->find("Slept for 0ms"), std::string::npos);
}

}  // namespace
