/*
 * Pins the table of built-in tools as the model sees it: names, order, permission levels, input
 * schemas and descriptions, plus the lookup from a name to its runner. Each test builds a fresh
 * list of specs and compares it with literal rows or literal JSON text, so a change to a tool has
 * to be repeated here. One recursive helper walks whole schemas and limits them to a small set of
 * keywords, while the other tests check single schemas in detail.
 */
#include "tools/catalogue.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_write.hpp"

namespace {

using nlohmann::json;
using runtime::PermissionMode;
using tools::mvp_tool_specs;
using tools::ToolSpec;

// Returns a reference into the given vector, so the caller has to keep that vector in a variable.
// An unknown name throws, which makes the test fail with the tool's name.
const ToolSpec& spec_named(const std::vector<ToolSpec>& specs, std::string_view name) {
  for (const auto& spec : specs) {
    if (spec.name == name) return spec;
  }
  throw std::runtime_error("no tool " + std::string(name));
}

TEST(CatalogueTest, RowsInOrderWithTheirLevels) {
  struct Row {
    const char* name;
    PermissionMode mode;
  };
  const Row rows[] = {
      {"bash", PermissionMode::DangerFullAccess},   {"read_file", PermissionMode::ReadOnly},
      {"write_file", PermissionMode::WorkspaceWrite}, {"edit_file", PermissionMode::WorkspaceWrite},
      {"glob_search", PermissionMode::ReadOnly},    {"grep_search", PermissionMode::ReadOnly},
      {"WebFetch", PermissionMode::ReadOnly},       {"WebSearch", PermissionMode::ReadOnly},
      {"TodoWrite", PermissionMode::WorkspaceWrite}, {"Skill", PermissionMode::ReadOnly},
      {"Agent", PermissionMode::DangerFullAccess},  {"ToolSearch", PermissionMode::ReadOnly},
      {"NotebookEdit", PermissionMode::WorkspaceWrite}, {"Sleep", PermissionMode::ReadOnly},
      {"SendUserMessage", PermissionMode::ReadOnly}, {"Config", PermissionMode::WorkspaceWrite},
      {"StructuredOutput", PermissionMode::ReadOnly}, {"emit_artifact", PermissionMode::ReadOnly},
      {"REPL", PermissionMode::DangerFullAccess},   {"ExecuteCode", PermissionMode::DangerFullAccess},
      {"PowerShell", PermissionMode::DangerFullAccess}, {"Knowledge", PermissionMode::ReadOnly},
      {"AskUser", PermissionMode::ReadOnly},        {"UserApp", PermissionMode::WorkspaceWrite},
  };
  const auto specs = mvp_tool_specs();
  // This must stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(specs.size(), std::size(rows));
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(specs[i].name, rows[i].name);
    EXPECT_EQ(specs[i].required_permission, rows[i].mode);
    names.insert(specs[i].name);
  }
  // The set drops duplicates, so the count falls below 24 if two rows share a name.
  EXPECT_EQ(names.size(), 24u);
}

// Only the keywords the model is promised, and bounds as plain integers.
void expect_schema_form(const json& schema) {
  // A keyword outside this set makes the check fail at whatever depth it appears, so a new one has
  // to be added here on purpose.
  static const std::set<std::string> keywords = {"type", "properties", "required", "additionalProperties",
                                                 "items", "enum", "oneOf", "description", "minimum",
                                                 "maximum", "minLength", "format"};
  // A failed assertion leaves just this call; the callers higher up in the recursion go on with
  // their other members.
  ASSERT_TRUE(schema.is_object()) << schema.dump();
  for (const auto& [key, value] : schema.items()) {
    EXPECT_TRUE(keywords.count(key)) << key;
    if (key == "minimum" || key == "maximum" || key == "minLength") {
      // The number must be stored as an integer, not merely have a whole value: 1.0 would fail
      // here, because it would be written with its fraction.
      EXPECT_TRUE(value.is_number_integer()) << key << " " << value.dump();
      EXPECT_GE(value.get<std::int64_t>(), 0);
    }
    if (key == "properties") {
      // The keys at this level are parameter names and not keywords, so the walk goes on with the
      // values. Otherwise a parameter such as head_limit in grep_search would be rejected.
      for (const auto& [name, member] : value.items()) expect_schema_form(member);
    }
    if (key == "items") expect_schema_form(value);
    if (key == "oneOf") {
      for (const auto& alternative : value) expect_schema_form(alternative);
    }
  }
}

TEST(CatalogueTest, EverySchemaIsAClosedObjectButStructuredOutput) {
  for (const auto& spec : mvp_tool_specs()) {
    SCOPED_TRACE(std::string(spec.name));
    expect_schema_form(spec.input_schema);
    EXPECT_EQ(spec.input_schema.at("type"), "object");
    // This tool takes an object of any shape. It has neither properties nor required, so the
    // lookups below would throw for it; the whole schema is compared instead.
    if (spec.name == "StructuredOutput") {
      EXPECT_EQ(spec.input_schema, json::parse(R"({"type":"object","additionalProperties":true})"));
      continue;
    }
    EXPECT_EQ(spec.input_schema.at("additionalProperties"), false);
    const auto& required = spec.input_schema.at("required");
    ASSERT_TRUE(required.is_array());
    // A required name without a matching property could not be met in a closed object: the caller
    // would have to send a member that the schema forbids.
    for (const auto& key : required) EXPECT_TRUE(spec.input_schema.at("properties").contains(key)) << key;
  }
}

TEST(CatalogueTest, RequiredMembersInTheirOrder) {
  struct Case {
    const char* tool;
    std::vector<std::string> required;
  };
  // Vectors compare in order, so WebFetch must list url before prompt. StructuredOutput has no row
  // because its schema has no required list, which leaves 23 of the 24 tools.
  const Case cases[] = {
      {"bash", {"command"}},
      {"read_file", {"path"}},
      {"write_file", {"path", "content"}},
      {"edit_file", {"path", "old_string", "new_string"}},
      {"glob_search", {"pattern"}},
      {"grep_search", {"pattern"}},
      {"WebFetch", {"url", "prompt"}},
      {"WebSearch", {"query"}},
      {"TodoWrite", {"todos"}},
      {"Skill", {"skill"}},
      {"Agent", {"description", "prompt"}},
      {"ToolSearch", {"query"}},
      {"NotebookEdit", {"notebook_path"}},
      {"Sleep", {"duration_ms"}},
      {"SendUserMessage", {"message", "status"}},
      {"Config", {"setting"}},
      {"emit_artifact", {"source", "target_format"}},
      {"REPL", {"code", "language"}},
      {"ExecuteCode", {"code", "language"}},
      {"PowerShell", {"command"}},
      {"Knowledge", {"query"}},
      {"AskUser", {"question"}},
      {"UserApp", {"app", "action"}},
  };
  const auto specs = mvp_tool_specs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(spec_named(specs, c.tool).input_schema.at("required").get<std::vector<std::string>>(), c.required);
  }
}

// Whole schemas as the model receives them: keys in byte order at every
// level, arrays in their given order, integers without a fraction.
TEST(CatalogueTest, SchemasAreWrittenWithSortedKeys) {
  struct Case {
    const char* tool;
    const char* wire;
  };
  // Neighbouring literals join into one string. Byte order puts -C before -i and both before
  // context, since a dash precedes letters and capitals precede small letters. The Knowledge row
  // uses the delimiter j because its text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  const Case cases[] = {
      {"bash",
       R"({"additionalProperties":false,"properties":{"command":{"type":"string"},"dangerouslyDisableSandbox":)"
       R"({"type":"boolean"},"description":{"type":"string"},"run_in_background":{"type":"boolean"},)"
       R"("timeout":{"minimum":1,"type":"integer"}},"required":["command"],"type":"object"})"},
      {"grep_search",
       R"({"additionalProperties":false,"properties":{"-A":{"minimum":0,"type":"integer"},)"
       R"("-B":{"minimum":0,"type":"integer"},"-C":{"minimum":0,"type":"integer"},"-i":{"type":"boolean"},)"
       R"("-n":{"type":"boolean"},"context":{"minimum":0,"type":"integer"},"glob":{"type":"string"},)"
       R"("head_limit":{"minimum":1,"type":"integer"},"multiline":{"type":"boolean"},)"
       R"("offset":{"minimum":0,"type":"integer"},"output_mode":{"type":"string"},"path":{"type":"string"},)"
       R"("pattern":{"type":"string"},"type":{"type":"string"}},"required":["pattern"],"type":"object"})"},
      {"Config",
       R"({"additionalProperties":false,"properties":{"setting":{"type":"string"},)"
       R"("value":{"type":["string","boolean","number"]}},"required":["setting"],"type":"object"})"},
      {"TodoWrite",
       R"({"additionalProperties":false,"properties":{"todos":{"items":{"additionalProperties":false,)"
       R"("properties":{"activeForm":{"type":"string"},"content":{"type":"string"},"status":{"enum":)"
       R"(["pending","in_progress","completed"],"type":"string"}},"required":["content","activeForm","status"],)"
       R"("type":"object"},"type":"array"}},"required":["todos"],"type":"object"})"},
      {"WebSearch",
       R"({"additionalProperties":false,"properties":{"allowed_domains":{"items":{"type":"string"},)"
       R"("type":"array"},"blocked_domains":{"items":{"type":"string"},"type":"array"},)"
       R"("query":{"minLength":2,"type":"string"}},"required":["query"],"type":"object"})"},
      {"Knowledge",
       R"j({"additionalProperties":false,"properties":{"max_results":{"description":"Maximum number of )j"
       R"j(results to return (default 5)","maximum":20,"minimum":1,"type":"integer"},"mode":{"description":)j"
       R"j("Search mode: fast (vector only), progressive (vector+graph), deep (full agentic pipeline)",)j"
       R"j("enum":["fast","progressive","deep"],"type":"string"},"query":{"description":"The search query )j"
       R"j(for the knowledge base","type":"string"}},"required":["query"],"type":"object"})j"},
  };
  const auto specs = mvp_tool_specs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Compared as text and not as parsed JSON, since parsing would hide differences in key order,
    // spacing and number form.
    EXPECT_EQ(support::to_compact(spec_named(specs, c.tool).input_schema), c.wire);
  }
}

TEST(CatalogueTest, NestedObjectsDifferInWhatTheyAdmit) {
  const auto specs = mvp_tool_specs();
  const auto& ask = spec_named(specs, "AskUser").input_schema.at("properties").at("options").at("items");
  // The item schema holds nothing but oneOf; a type beside it would constrain both alternatives at
  // once.
  ASSERT_EQ(ask.size(), 1u);
  ASSERT_EQ(ask.at("oneOf").size(), 2u);
  EXPECT_EQ(ask.at("oneOf")[0], json::parse(R"({"type":"string"})"));
  const auto& rich = ask.at("oneOf")[1];
  EXPECT_EQ(rich.at("additionalProperties"), false);
  // Arrays compare in order, so value has to come before label.
  EXPECT_EQ(rich.at("required"), json::parse(R"(["value","label"])"));
  for (const char* key : {"value", "label", "description", "detail", "badge"}) {
    EXPECT_EQ(rich.at("properties").at(key), json::parse(R"({"type":"string"})")) << key;
  }

  EXPECT_EQ(spec_named(specs, "emit_artifact").input_schema.at("properties").at("options"),
            json::parse(R"({"additionalProperties":true,"type":"object","description":)"
                        R"j("Format-specific options (e.g. width/height for png, page_size for pdf)"})j"));
  const auto& params = spec_named(specs, "UserApp").input_schema.at("properties").at("params");
  // JSON Schema treats a missing additionalProperties as open, so params admits what the options
  // above admit by an explicit true. The two forms still differ in the text that the model
  // receives, and both are pinned.
  EXPECT_FALSE(params.contains("additionalProperties"));
  EXPECT_FALSE(params.contains("properties"));
  EXPECT_EQ(params.at("type"), "object");
}

TEST(CatalogueTest, NonAsciiTextStaysUtf8) {
  const auto specs = mvp_tool_specs();
  const auto isolation = spec_named(specs, "Agent").input_schema.at("properties").at("isolation");
  EXPECT_EQ(support::to_compact(isolation),
            "{\"description\":\"thread (default) | process \xE2\x80\x94 process spawns a child tarvik-cli --acp "
            "instance keyed by the agent_id\",\"enum\":[\"thread\",\"process\"],\"type\":\"string\"}");
  const auto description = spec_named(specs, "emit_artifact").description;
  // The bytes E2 86 92 are an arrow, checked here in a description, which is plain text and does
  // not pass through the JSON writer.
  EXPECT_NE(description.find("Markdown/html/text \xE2\x86\x92 pdf; svg \xE2\x86\x92 png;"), std::string_view::npos);
  EXPECT_NE(spec_named(specs, "Agent").description.find("Set `isolation: \"process\"` to run"),
            std::string_view::npos);
}

TEST(CatalogueTest, EachCallBuildsItsOwnSchemas) {
  auto first = mvp_tool_specs();
  // The first list is damaged in three ways: a property is erased, a whole schema is replaced and
  // the last row is dropped. If calls shared their schemas, the second list would show the damage.
  first[0].input_schema["properties"].erase("command");
  first[1].input_schema = json::object();
  first.pop_back();
  const auto second = mvp_tool_specs();
  ASSERT_EQ(second.size(), 24u);
  EXPECT_TRUE(second[0].input_schema.at("properties").contains("command"));
  EXPECT_EQ(second[1].input_schema.at("required"), json::parse(R"(["path"])"));
}

TEST(CatalogueTest, EveryToolIsFoundWithItsRunner) {
  const auto specs = mvp_tool_specs();
  const auto tools = tools::builtin_tools();
  ASSERT_EQ(tools.size(), specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(std::string(specs[i].name));
    // Compares addresses, not contents. This holds only if the list gives access to the same table
    // that the lookup searches; a list of copies would fail. It also ties the table's order to
    // that of the specs.
    EXPECT_EQ(tools::find_builtin_tool(specs[i].name), &tools[i]);
    EXPECT_NE(tools[i].run, nullptr);
  }
  // The one alternative spelling checked here leads to the same entry, not to a second one with
  // its own runner.
  EXPECT_EQ(tools::find_builtin_tool("execute_code"), tools::find_builtin_tool("ExecuteCode"));
  // Lookup is exact: a different case, a trailing space or a mixed form of the alias finds
  // nothing. The result is then a null pointer, which callers have to check before they use the
  // runner.
  for (const char* name : {"Bash", "", "executecode", "Execute_Code", "read_file ", "mcp__x__y"}) {
    // The brackets make the empty name and the trailing space visible in a failure message.
    SCOPED_TRACE(std::string("[") + name + "]");
    EXPECT_EQ(tools::find_builtin_tool(name), nullptr);
  }
}

}  // namespace
