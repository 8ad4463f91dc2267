/*
 * Exercises the tool registry, which puts built-in, plugin and MCP tools behind one interface for
 * listing, permission lookup and execution. Tests build a registry from plugin tools, add MCP
 * tools or exclusions, then query it; results run built-in, plugin, MCP, and that order is part of
 * what is checked. The allowed set and the exclusions act separately: the first leaves MCP tools
 * alone, the second removes them too. Two tests go through execute, one reaching a loopback HTTP
 * server and one starting a sub-agent on a supervisor shared between registry copies.
 */
#include "tools/registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>

#include "loopback_server.hpp"
#include "mcp/connection.hpp"
#include "config/environment.hpp"
#include "support/files.hpp"
#include "tools/catalogue.hpp"
#include "tools/subagent_supervisor.hpp"

namespace {

using runtime::PermissionMode;
using tools::AllowedTools;
using tools::GlobalToolRegistry;
using tools::McpRegisteredTool;
using Names = std::set<std::string>;

// Written out rather than taken from the catalogue, so a reordered catalogue
// shows up in the --allowedTools error text.
const std::string kBuiltinList =
    "bash, read_file, write_file, edit_file, glob_search, grep_search, WebFetch, WebSearch, TodoWrite, Skill, "
    "Agent, ToolSearch, NotebookEdit, Sleep, SendUserMessage, Config, StructuredOutput, emit_artifact, REPL, "
    "ExecuteCode, PowerShell, Knowledge, AskUser, UserApp";

// By default a described, read-only tool; passing nullopt as the description makes one that has
// none.
plugins::PluginTool plugin(std::string name, std::optional<std::string> description = "A plugin tool.",
                           plugins::PluginToolPermission permission = plugins::PluginToolPermission::ReadOnly) {
  plugins::PluginTool tool;
  tool.plugin_id = "demo@external";
  tool.plugin_name = "demo";
  tool.definition = {std::move(name), std::move(description), nlohmann::json{{"type", "object"}}};
  tool.command = "true";
  tool.required_permission = permission;
  return tool;
}

// Joins server and tool into the qualified name, so "git" and "status" give mcp__git__status. No
// connection is set, which is enough for listing but not for execute.
McpRegisteredTool mcp(std::string server, std::string tool, std::string description = "") {
  return {"mcp__" + server + "__" + tool, std::move(description), server, tool, nlohmann::json{{"type", "object"}}};
}

// ASSERT cannot be used in a function that returns a value, so a failure is only recorded and the
// result is taken regardless. Callers must therefore pass plugin names that do not clash.
GlobalToolRegistry registry(std::vector<plugins::PluginTool> plugins = {}) {
  auto made = GlobalToolRegistry::with_plugin_tools(std::move(plugins));
  EXPECT_TRUE(made) << (made ? "" : made.error().message);
  return std::move(*made);
}

std::vector<std::string> definition_names(const GlobalToolRegistry& reg, const AllowedTools& allowed) {
  std::vector<std::string> names;
  for (const auto& def : reg.definitions(allowed)) names.push_back(def.name);
  return names;
}

std::vector<std::string> builtin_names() {
  std::vector<std::string> names;
  for (const auto& spec : tools::mvp_tool_specs()) names.emplace_back(spec.name);
  return names;
}

TEST(GlobalToolRegistry, PluginNamesMustNotClash) {
  struct Case {
    const char* name;
    std::vector<std::string> plugin_names;
    // nullopt means that the build must succeed and keep each plugin.
    std::optional<std::string> error;
  };
  // The third "lint" case name repeats the first and is refused as a duplicate. Two times "bash"
  // breaks both rules, and the built-in clash is the one reported. Names are compared exactly, so
  // "Bash" is accepted beside "bash", and so is "read", which is only an alias of read_file.
  const Case cases[] = {
      {"shadows a built-in", {"bash"}, "plugin tool `bash` conflicts with a built-in tool name"},
      {"duplicate", {"lint", "fmt", "lint"}, "duplicate plugin tool name `lint`"},
      {"conflict reported before duplicate",
       {"bash", "bash"},
       "plugin tool `bash` conflicts with a built-in tool name"},
      {"case differs from a built-in", {"Bash", "Read_File"}, std::nullopt},
      {"alias is no built-in name", {"read"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<plugins::PluginTool> tools;
    for (const auto& n : c.plugin_names) tools.push_back(plugin(n));
    auto made = GlobalToolRegistry::with_plugin_tools(std::move(tools));
    // ASSERT, so that error() is not read from a success below, nor the registry from a failure.
    ASSERT_EQ(made.has_value(), !c.error.has_value());
    if (c.error)
      EXPECT_EQ(made.error().message, *c.error);
    else
      EXPECT_EQ(made->plugin_tools().size(), c.plugin_names.size());
  }
}

TEST(GlobalToolRegistry, NormalizesAllowedToolValues) {
  // "Read-File" normalizes to read_file, the key of a built-in tool, so the two compete for that
  // key; "lint" competes with nothing.
  const auto reg = registry({plugin("Read-File"), plugin("lint")});
  struct Case {
    const char* name;
    std::vector<std::string> values;
    AllowedTools expected;
  };
  // Traced for "read  GLOB-SEARCH": white space splits it into two pieces, normalizing gives read
  // and glob_search, and the alias read then stands for read_file. The result holds the tools' own
  // names, so LINT yields lint. No values at all gives nullopt, meaning no restriction, while a
  // lone comma gives an empty set, which lets through no built-in or plugin tool.
  const Case cases[] = {
      {"no values: no restriction", {}, std::nullopt},
      {"a lone comma: empty set", {","}, Names{}},
      {"comma and blank", {"Read, glob_search"}, Names{"read_file", "glob_search"}},
      {"blanks, case and dashes", {"read  GLOB-SEARCH"}, Names{"read_file", "glob_search"}},
      {"empty pieces skipped", {"edit_file,,write"}, Names{"edit_file", "write_file"}},
      {"several values", {"bash", " grep\tAgent "}, Names{"bash", "grep_search", "Agent"}},
      {"unicode white space splits", {"bash\u3000Sleep\u00a0REPL"}, Names{"bash", "Sleep", "REPL"}},
      {"later plugin key wins over the built-in", {"read_file"}, Names{"Read-File"}},
      {"alias still names the built-in", {"read"}, Names{"read_file"}},
      {"plugin by its own key", {"LINT"}, Names{"lint"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = reg.normalize_allowed_tools(c.values);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(GlobalToolRegistry, UnknownAllowedToolListsEveryAcceptedName) {
  auto reg = registry({plugin("lint")});
  // Neither this exclusion nor the MCP tool below may change the list in the error text: it still
  // names bash and never mentions mcp__git__status.
  reg.exclude_tools({"bash"});
  reg.register_mcp_tools({mcp("git", "status")});
  struct Case {
    std::vector<std::string> values;
    std::string piece;
  };
  // The bad piece is quoted as typed, Foo-Bar, and not as its normalized form foo_bar. An MCP tool
  // is refused even though it is registered.
  const Case cases[] = {
      {{"foo"}, "foo"},
      {{"bash", "read, Foo-Bar"}, "Foo-Bar"},  // nothing before the bad piece is returned
      {{"mcp__git__status"}, "mcp__git__status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    auto out = reg.normalize_allowed_tools(c.values);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message,
              "unsupported tool in --allowedTools: " + c.piece + " (expected one of: " + kBuiltinList + ", lint)");
  }
  // Excluded names stay accepted.
  auto excluded = reg.normalize_allowed_tools({"BASH"});
  ASSERT_TRUE(excluded);
  EXPECT_EQ(*excluded, AllowedTools(Names{"bash"}));
}

TEST(GlobalToolRegistry, DefinitionsRunBuiltinThenPluginThenMcp) {
  auto reg = registry({plugin("lint", std::nullopt), plugin("fmt")});
  reg.register_mcp_tools({mcp("git", "status"), mcp("git", "log", "Show the log.")});

  // Within their groups plugins keep the order given and MCP tools the order registered: lint
  // stays before fmt and status before log, where sorting would swap both pairs.
  auto expected = builtin_names();
  expected.insert(expected.end(), {"lint", "fmt", "mcp__git__status", "mcp__git__log"});
  EXPECT_EQ(definition_names(reg, std::nullopt), expected);

  const auto defs = reg.definitions(std::nullopt);
  EXPECT_EQ(defs[0].description, std::string(tools::mvp_tool_specs()[0].description));
  EXPECT_EQ(defs[0].input_schema, tools::mvp_tool_specs()[0].input_schema);
  // The 24 built-in tools take indexes 0 to 23, so lint is 24, fmt 25 and the MCP tools 26 and 27.
  // Adding or removing a built-in tool shifts these numbers.
  EXPECT_EQ(defs[24].description, std::nullopt);  // plugin without a description
  EXPECT_EQ(defs[25].description, std::optional<std::string>("A plugin tool."));
  EXPECT_EQ(defs[26].description, std::optional<std::string>(""));  // MCP: always present
  EXPECT_EQ(defs[27].description, std::optional<std::string>("Show the log."));
  EXPECT_EQ(defs[27].input_schema, (nlohmann::json{{"type", "object"}}));
}

TEST(GlobalToolRegistry, AllowedSetSparesMcpToolsButExclusionsDoNot) {
  auto reg = registry({plugin("lint"), plugin("fmt")});
  reg.register_mcp_tools({mcp("git", "status"), mcp("git", "log")});

  // The answer follows registry order, not the sorted order of the set, and both MCP tools appear
  // although the set does not name them.
  EXPECT_EQ(definition_names(reg, Names{"Sleep", "fmt", "bash"}),
            (std::vector<std::string>{"bash", "Sleep", "fmt", "mcp__git__status", "mcp__git__log"}));

  auto none = reg.normalize_allowed_tools({","});
  ASSERT_TRUE(none);
  // An empty set is still a restriction: each built-in and plugin tool drops out and the MCP tools
  // remain.
  EXPECT_EQ(definition_names(reg, *none), (std::vector<std::string>{"mcp__git__status", "mcp__git__log"}));

  // bash is given twice and kept once. Exclusion wins over the allowed set, so bash and fmt
  // disappear although the set below names them, and Sleep and mcp__git__status are what is left.
  reg.exclude_tools({"bash", "fmt", "mcp__git__log", "bash"});
  EXPECT_EQ(reg.excluded_tools(), (Names{"bash", "fmt", "mcp__git__log"}));
  EXPECT_EQ(definition_names(reg, Names{"Sleep", "fmt", "bash"}),
            (std::vector<std::string>{"Sleep", "mcp__git__status"}));
}

TEST(GlobalToolRegistry, PermissionSpecsCoverBuiltinAndPluginToolsOnly) {
  auto reg = registry({plugin("ro", "r", plugins::PluginToolPermission::ReadOnly),
                       plugin("ww", "w", plugins::PluginToolPermission::WorkspaceWrite),
                       plugin("dfa", "d", plugins::PluginToolPermission::DangerFullAccess)});
  reg.register_mcp_tools({mcp("git", "status")});
  reg.exclude_tools({"bash", "ww"});  // exclusions do not apply here

  const auto all = reg.permission_specs(std::nullopt);
  const auto specs = tools::mvp_tool_specs();
  // The 3 are the plugin tools, the excluded ww among them; the MCP tool has no entry.
  ASSERT_EQ(all.size(), specs.size() + 3);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(all[i], (tools::ToolPermissionSpec{std::string(specs[i].name), specs[i].required_permission}));
  }
  // As the plugins start right after the 24 built-in tools, these indexes move with the size of
  // the catalogue.
  EXPECT_EQ(all[24], (tools::ToolPermissionSpec{"ro", PermissionMode::ReadOnly}));
  EXPECT_EQ(all[25], (tools::ToolPermissionSpec{"ww", PermissionMode::WorkspaceWrite}));
  EXPECT_EQ(all[26], (tools::ToolPermissionSpec{"dfa", PermissionMode::DangerFullAccess}));

  // Naming an MCP tool in the set does not give it an entry, and read_file precedes dfa because
  // built-in tools come first.
  EXPECT_EQ(reg.permission_specs(Names{"dfa", "read_file", "mcp__git__status"}),
            (std::vector<tools::ToolPermissionSpec>{{"read_file", PermissionMode::ReadOnly},
                                                    {"dfa", PermissionMode::DangerFullAccess}}));
}

TEST(GlobalToolRegistry, RegisteringMcpToolsReplacesTheList) {
  auto reg = registry();
  reg.register_mcp_tools({mcp("a", "one"), mcp("a", "two")});
  // Drops both tools of server "a" instead of adding a third entry.
  reg.register_mcp_tools({mcp("b", "three")});
  ASSERT_EQ(reg.mcp_tools().size(), 1u);
  EXPECT_EQ(reg.mcp_tools()[0].qualified_name, "mcp__b__three");
}

TEST(GlobalToolRegistry, McpToolsCallTheirServer) {
  // A remote server that answers each call with its arguments, and fails
  // the tool "broken" the way MCP tools report failure.
  testing_support::LoopbackServer server;
  server.server().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    const auto call = nlohmann::json::parse(req.body);
    const auto& params = call["params"];
    const bool broken = params["name"] == "broken";
    // The extra braces round the content make it an array with one object in it; a pair fewer
    // would give a bare object.
    nlohmann::json result{{"content", {{{"type", "text"}, {"text", params["name"].get<std::string>() + " " +
                                                                        params["arguments"].dump()}}}},
                          {"isError", broken}};
    // The request's id is sent back, as JSON-RPC requires for matching an answer to its call.
    res.set_content(nlohmann::json{{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", result}}.dump(),
                    "application/json");
  });
  server.start();

  auto connection = std::make_shared<runtime::mcp_bridge::McpConnection>();
  // The server name has a dot where the qualified names below have an underscore. Both are carried
  // along: the registry is asked by qualified name, while the server receives the bare tool name.
  connection->server_name = "my.srv";
  connection->http_url = server.url("/mcp");
  connection->tools = {{"mcp__my_srv__look", "look", "Looks", nlohmann::json{{"type", "object"}}},
                       {"mcp__my_srv__broken", "broken", "", nlohmann::json::object()}};
  auto reg = registry();
  const auto registered = tools::mcp_registered_tools({connection});
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0].server_name, "my.srv");
  EXPECT_EQ(registered[0].tool_name, "look");
  EXPECT_EQ(registered[0].connection, connection);
  reg.register_mcp_tools(registered);

  // The server built this text from the request it got, so it proves that the bare name "look" and
  // the arguments arrived.
  EXPECT_EQ(reg.execute("mcp__my_srv__look", nlohmann::json{{"a", 1}}), runtime::ToolOutcome(std::string(R"(look {"a":1})")));
  // With isError set, the same kind of content comes back as a ToolError holding the text instead
  // of as a result.
  EXPECT_EQ(reg.execute("mcp__my_srv__broken", nlohmann::json::object()),
            runtime::ToolOutcome(tl::make_unexpected(runtime::ToolError{"broken {}"})));
}

TEST(NormalizeToolName, TrimsDashesAndAsciiCase) {
  EXPECT_EQ(tools::normalize_tool_name(" \u2003Glob-Search\n"), "glob_search");
  EXPECT_EQ(tools::normalize_tool_name("ÄBC-d"), "Äbc_d");  // only ASCII letters are lowered
  EXPECT_EQ(tools::normalize_tool_name(""), "");
}

// Agent calls made through a registry start their sub-agents on the
// registry's supervisor; a copy of the registry shares it.
TEST(GlobalToolRegistry, AgentCallsStartOnTheRegistrysSupervisor) {
  const auto dir = support::TempDir::create("registry-agent").value();
  runtime::EnvOverride env;
  // Directs what the launched agent stores into the temp directory.
  env.set("TARVIK_AGENT_STORE", (dir.path() / "store").string());
  // Atomic because the supervisor may call run on another thread. It is declared before the
  // supervisor, so it outlives the lambda that holds a reference to it.
  std::atomic<int> runs{0};
  tools::SubagentOptions options;
  options.run = [&runs](const tools::AgentJob& job, const tools::StopFlag&) {
    ++runs;
    // Marks the agent completed at once, so that neither a model nor a child process is involved.
    return tools::persist_agent_terminal_state(job.output, "completed", "ok", std::nullopt);
  };
  options.today = [] { return std::string("2031-07-04"); };
  auto supervisor = std::make_shared<tools::SubagentSupervisor>(std::move(options));

  auto registry = GlobalToolRegistry::with_plugin_tools({}).value();
  // Must come before the copy is made: the copy takes over the supervisor pointer that is set at
  // that moment.
  registry.run_subagents_on(supervisor);
  const GlobalToolRegistry copy = registry;
  const auto launched = copy.execute("Agent", {{"description", "d"}, {"prompt", "p"}});
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_EQ(nlohmann::json::parse(*launched)["status"], "running");

  // description is a number, so reading the input fails and no agent starts; the final count of 1
  // confirms it.
  const auto unread = registry.execute("Agent", {{"description", 1}, {"prompt", "p"}});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "invalid type: integer `1`, expected a string");

  // The count is read only after shutdown, so that a run still under way on another thread is not
  // missed.
  supervisor->shutdown();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
