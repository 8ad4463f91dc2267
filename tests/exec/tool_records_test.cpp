/*
 * Checks how JSON becomes the tools' input records and how output records become JSON. Reading an
 * already parsed value goes through support::decode_value, which read_error and read_ok wrap for
 * the two outcomes; reading raw text goes through support::decode_text, whose errors also carry a
 * line and column. The error texts are compared in full, so they also fix the order in which a
 * record's keys are examined. The writing tests compare printed text where key order matters.
 */
#include "exec/tool_records.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_write.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace tools;

// The reader's error text for `input`, or "" when it reads.
template <class T>
std::string read_error(const char* input) {
  // json::parse throws on malformed text, so an input must be valid JSON for the error to come
  // from the record reader.
  auto result = support::decode_value<T>(json::parse(input));
  return result ? std::string() : result.error().message;
}

// Falls back to a default-built record after a failure, so T must be default constructible and the
// caller's field checks still run.
template <class T>
T read_ok(const char* input) {
  auto result = support::decode_value<T>(json::parse(input));
  EXPECT_TRUE(result) << input << ": " << result.error().message;
  return result ? std::move(*result) : T{};
}

// An input may have several faults but just one is reported, so each row also says which one wins.
// In {"content":7} the path is missing, yet the error is about 7: the keys present are read before
// absent ones are looked for.
TEST(ToolRecordsTest, ReaderTable) {
  struct Case {
    const char* name;
    // A plain function pointer, so that instances of read_error for different record types fit in
    // one table.
    std::string (*read)(const char*);
    const char* input;
    const char* error;  // "" when the input reads
  };
  // Objects are visited in sorted key order, so {"url":1,"prompt":2} complains about 2, because
  // prompt sorts before url. Missing keys instead follow the record's own order: {} names path,
  // and {"path":"a"} then names old_string. For numbers, -1 has the right kind but is out of
  // range, hence "invalid value", while 1000.0 and 1e3 are floating point and hence "invalid
  // type", although both are whole. A record may also come as an array, but then every position
  // must be filled, optional ones with null: ["a.txt"] is too short for ReadFileInput.
  const Case cases[] = {
      {"undeclared key ignored, null optional", read_error<ReadFileInput>,
       R"({"path":"a.txt","offset":null,"limit":10,"encoding":{"x":[1]}})", ""},
      {"bad value found before missing key", read_error<WriteFileInput>, R"({"content":7})",
       "invalid type: integer `7`, expected a string"},
      {"wrong kind of required key", read_error<WriteFileInput>, R"({"path":1})",
       "invalid type: integer `1`, expected a string"},
      {"keys visited in sorted order", read_error<WebFetchInput>, R"({"url":1,"prompt":2})",
       "invalid type: integer `2`, expected a string"},
      {"empty object: first required key", read_error<EditFileInput>, "{}", "missing field `path`"},
      {"next required key", read_error<EditFileInput>, R"({"path":"a"})", "missing field `old_string`"},
      {"null for a required key", read_error<ReadFileInput>, R"({"path":null})",
       "invalid type: null, expected a string"},
      {"key differing in case", read_error<ReadFileInput>, R"({"Path":"a"})", "missing field `path`"},
      {"whole number with fraction", read_error<SleepInput>, R"({"duration_ms":1000.0})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"whole number with exponent", read_error<SleepInput>, R"({"duration_ms":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"negative u64", read_error<SleepInput>, R"({"duration_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"flag for u64", read_error<SleepInput>, R"({"duration_ms":true})",
       "invalid type: boolean `true`, expected u64"},
      {"zero duration", read_error<SleepInput>, R"({"duration_ms":0})", ""},
      {"largest u64", read_error<SleepInput>, R"({"duration_ms":18446744073709551615})", ""},
      {"negative usize", read_error<ToolSearchInput>, R"({"query":"q","max_results":-5})",
       "invalid value: integer `-5`, expected usize"},
      {"no schema minimum (Knowledge)", read_error<KnowledgeInput>, R"({"query":"q","max_results":0,"mode":"x"})",
       ""},
      {"no schema minimum (REPL)", read_error<ReplInput>, R"({"code":"1","language":"py","timeout_ms":0})", ""},
      {"number never becomes text", read_error<AgentInput>, R"({"description":"d","prompt":"p","model":5})",
       "invalid type: integer `5`, expected a string"},
      {"config without value", read_error<ConfigInput>, R"({"setting":"theme"})", ""},
      {"config value array", read_error<ConfigInput>, R"({"setting":"theme","value":[1]})",
       "data did not match any variant of untagged enum ConfigValue"},
      {"config value object", read_error<ConfigInput>, R"({"setting":"theme","value":{}})",
       "data did not match any variant of untagged enum ConfigValue"},
      {"brief without status", read_error<BriefInput>, R"({"message":"hi"})", "missing field `status`"},
      {"enum name is case-sensitive", read_error<BriefInput>, R"({"message":"hi","status":"Normal"})",
       "unknown variant `Normal`, expected `normal` or `proactive`"},
      {"three-name enum", read_error<TodoWriteInput>,
       R"({"todos":[{"content":"c","activeForm":"a","status":"done"}]})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
      {"enum as single-key map", read_error<TodoWriteInput>,
       R"({"todos":[{"content":"c","activeForm":"a","status":{"completed":null}}]})", ""},
      {"enum as empty map", read_error<TodoWriteInput>,
       R"({"todos":[{"content":"c","activeForm":"a","status":{}}]})",
       "invalid value: map, expected map with a single key"},
      {"enum as number", read_error<TodoWriteInput>, R"({"todos":[{"content":"c","activeForm":"a","status":1}]})",
       "invalid type: integer `1`, expected string or map"},
      {"empty to-do list", read_error<TodoWriteInput>, R"({"todos":[]})", ""},
      {"to-do list as object", read_error<TodoWriteInput>, R"({"todos":{}})",
       "invalid type: map, expected a sequence"},
      {"to-do item with another key form", read_error<TodoWriteInput>,
       R"({"todos":[{"content":"c","active_form":"a","status":"pending"}]})", "missing field `activeForm`"},
      {"to-do item neither object nor array", read_error<TodoWriteInput>, R"({"todos":[5]})",
       "invalid type: integer `5`, expected struct TodoItem"},
      {"notebook cell type", read_error<NotebookEditInput>, R"({"notebook_path":"n","cell_type":"Code"})",
       "unknown variant `Code`, expected `code` or `markdown`"},
      {"notebook edit mode", read_error<NotebookEditInput>, R"({"notebook_path":"n","edit_mode":"move"})",
       "unknown variant `move`, expected one of `replace`, `insert`, `delete`"},
      {"text list not an array", read_error<WebSearchInput>, R"({"query":"q","allowed_domains":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {"text list element", read_error<WebSearchInput>, R"({"query":"q","blocked_domains":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"rich ask-user option", read_error<AskUserInput>,
       R"({"question":"q","options":["a",{"value":"v","label":"l"}]})", "invalid type: map, expected a string"},
      {"array form", read_error<ReadFileInput>, R"(["a.txt",null,null])", ""},
      {"array too short", read_error<ReadFileInput>, R"(["a.txt"])",
       "invalid length 1, expected struct ReadFileInput with 3 elements"},
      {"array too long", read_error<ReadFileInput>, R"(["a.txt",null,null,1])",
       "invalid length 4, expected fewer elements in array"},
      {"empty array, one key", read_error<SleepInput>, "[]",
       "invalid length 0, expected struct SleepInput with 1 element"},
      {"string as record", read_error<ReadFileInput>, R"("a.txt")",
       "invalid type: string \"a.txt\", expected struct ReadFileInput"},
      {"number as record", read_error<ReadFileInput>, "5", "invalid type: integer `5`, expected struct ReadFileInput"},
      {"structured output array", read_error<StructuredOutputInput>, "[1]", "invalid type: sequence, expected a map"},
      {"structured output empty", read_error<StructuredOutputInput>, "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The left side is a std::string, so the two texts are compared by content and not by pointer.
    EXPECT_EQ(c.read(c.input), c.error);
  }
}

TEST(ToolRecordsTest, ReadValuesLandInTheirFields) {
  // An explicit null reads as an absent optional, and the undeclared encoding key leaves no trace
  // in the record.
  const auto read = read_ok<ReadFileInput>(R"({"path":"a.txt","offset":null,"limit":10,"encoding":"x"})");
  EXPECT_EQ(read.path, "a.txt");
  EXPECT_EQ(read.offset, std::nullopt);
  EXPECT_EQ(read.limit, 10u);

  // The two items use different forms in one list. The first is an object whose status is a
  // single-key map, {"completed":null}; the second is positional, so ["d","b","in_progress"] fills
  // content, activeForm and status in that order.
  const auto todo = read_ok<TodoWriteInput>(
      R"({"todos":[{"content":"c","activeForm":"a","status":{"completed":null}},["d","b","in_progress"]]})");
  EXPECT_EQ(todo.todos, (std::vector<TodoItem>{{"c", "a", TodoStatus::Completed}, {"d", "b", TodoStatus::InProgress}}));

  const auto ask = read_ok<AskUserInput>(R"({"question":"q","options":[],"default":"d","multiSelect":true})");
  EXPECT_EQ(ask.options, std::vector<std::string>{});
  // The JSON key is "default", a reserved word in C++, so the field has to carry another name.
  EXPECT_EQ(ask.default_value, "d");

  const auto brief = read_ok<BriefInput>(R"({"message":"m","status":"proactive","attachments":["a.png"]})");
  EXPECT_EQ(brief.status, BriefStatus::Proactive);
  EXPECT_EQ(brief.attachments, std::vector<std::string>{"a.png"});

  const auto notebook =
      read_ok<NotebookEditInput>(R"({"notebook_path":"n.ipynb","cell_type":"markdown","edit_mode":"delete"})");
  EXPECT_EQ(notebook.cell_type, NotebookCellType::Markdown);
  EXPECT_EQ(notebook.edit_mode, NotebookEditMode::Delete);

  // The raw string needs its own delimiter: the code text contains )" right after print(1, which
  // would end a plain raw string there.
  const auto code = read_ok<ExecuteCodeInput>(R"j({"code":"print(1)","language":"python","timeout_ms":250})j");
  EXPECT_EQ(code.timeout_ms, 250u);

  const auto structured = read_ok<StructuredOutputInput>(R"({"b":[1,{"x":null}],"a":"s"})");
  // Fatal, because at() below throws when the key is missing. Nested nulls stay as values; they do
  // not drop their key.
  ASSERT_EQ(structured.size(), 2u);
  EXPECT_EQ(structured.at("b"), json::parse(R"([1,{"x":null}])"));
}

TEST(ToolRecordsTest, ConfigValueTakesItsKindFromTheJson) {
  struct Case {
    const char* input;
    std::optional<ConfigValue> value;
  };
  // A missing value and a null one both give nullopt, so the record cannot tell them apart. The
  // integer 2 is stored as the double 2.0, and true stays a flag instead of becoming the number 1.
  const Case cases[] = {
      {R"({"setting":"theme"})", std::nullopt},
      {R"({"setting":"theme","value":null})", std::nullopt},
      {R"({"setting":"theme","value":2})", ConfigValue{2.0}},
      {R"({"setting":"theme","value":-1.5})", ConfigValue{-1.5}},
      {R"({"setting":"theme","value":true})", ConfigValue{true}},
      {R"({"setting":"theme","value":"dark"})", ConfigValue{std::string("dark")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_ok<ConfigInput>(c.input).value, c.value);
  }
}

TEST(ToolRecordsTest, StoredTodoListReadFromTextCarriesPositions) {
  // Spread over several lines with an indent, the same layout that the to-do store is written in.
  auto good = support::decode_text<std::vector<TodoItem>>(
      "[\n  {\n    \"content\": \"c\",\n    \"activeForm\": \"a\",\n    \"status\": \"pending\"\n  }\n]");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(*good, (std::vector<TodoItem>{{"c", "a", TodoStatus::Pending}}));

  // Column 45 is the closing quote of "x": the name is judged once the whole string has been read.
  // Counting from 1, "status" fills columns 34 to 41, the colon is 42 and "x" takes 43 to 45.
  auto bad = support::decode_text<std::vector<TodoItem>>(R"([{"content":"c","activeForm":"a","status":"x"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `x`, expected one of `pending`, `in_progress`, `completed` at "
                                 "line 1 column 45");

  // A missing key is certain only when the object ends, so the error points at the closing brace
  // in column 35 and not at a place where the key could have stood.
  auto missing = support::decode_text<std::vector<TodoItem>>(R"([{"content":"c","status":"pending"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `activeForm` at line 1 column 35");
}

TEST(ToolRecordsTest, OutputItemsKeepDeclarationOrder) {
  // ordered_json keeps the order in which keys are added. A plain json value would sort them and
  // print activeForm before content.
  EXPECT_EQ(support::to_compact(ordered_json(TodoItem{"c", "a", TodoStatus::InProgress})),
            R"({"content":"c","activeForm":"a","status":"in_progress"})");
  EXPECT_EQ(support::to_compact(ordered_json(SearchHit{"T", "https://x"})), R"({"title":"T","url":"https://x"})");

  KnowledgeResultItem item{"k1", "text", "snip", 0.5, "cat", "cite"};
  EXPECT_EQ(support::to_compact(ordered_json(item)),
            R"({"chunk_id":"k1","text":"text","snippet":"snip","score":0.5,"category":"cat","citation":"cite"})");
  // JSON can express neither NaN nor infinity, so the conversion of the record has to replace such
  // a score.
  for (double score : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    item.score = score;
    // Checks the value instead of printed text: the library prints any non-finite number as null,
    // so the text would look right even if the number had been left in place.
    EXPECT_EQ(ordered_json(item).at("score"), nullptr);
  }
}

TEST(ToolRecordsTest, WebSearchResultsMixBareTextAndHitBlocks) {
  // A bare text becomes a JSON string with no object around it. A block without hits still prints
  // its id and an empty content array, so a search that found nothing stays visible in the output.
  const std::vector<WebSearchResultItem> results = {
      {std::string("Found two pages.")},
      {WebSearchResults{"tu_1", {}}},
      {WebSearchResults{"tu_2", {{"A", "https://a"}}}},
  };
  // Ordered as well, or content would be printed ahead of tool_use_id.
  ordered_json out;
  out["results"] = results;
  EXPECT_EQ(support::to_pretty(out),
            "{\n"
            "  \"results\": [\n"
            "    \"Found two pages.\",\n"
            "    {\n"
            "      \"tool_use_id\": \"tu_1\",\n"
            "      \"content\": []\n"
            "    },\n"
            "    {\n"
            "      \"tool_use_id\": \"tu_2\",\n"
            "      \"content\": [\n"
            "        {\n"
            "          \"title\": \"A\",\n"
            "          \"url\": \"https://a\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
