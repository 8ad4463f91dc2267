/*
 * Checks the tool search against the built-in catalogue, from query clean-up to the JSON reply.
 * The two text helpers are tested directly, then whole searches run through search(), which parses
 * the reply, and matches(), which keeps the ranked names. The expected names and the count of 18
 * deferred tools are tied to that catalogue, so changing its deferred tools can change the results
 * here.
 */
#include "tools/tool_search.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/catalogue.hpp"

namespace {

// A failed search is recorded without stopping, and the fallback text "null" keeps the parse
// itself from throwing. In matches() the null then fails the conversion to a list.
nlohmann::json search(const std::string& query, std::optional<std::size_t> max_results = std::nullopt) {
  auto text = tools::run_tool_search(tools::ToolSearchInput{query, max_results}, tools::builtin_tools());
  EXPECT_TRUE(text.has_value());
  return nlohmann::json::parse(text.value_or("null"));
}

std::vector<std::string> matches(const std::string& query, std::optional<std::size_t> max_results = std::nullopt) {
  return search(query, max_results)["matches"].get<std::vector<std::string>>();
}

TEST(CanonicalToolToken, KeepsLowerAlnumAndCutsOneToolSuffix) {
  struct Case {
    const char* text;
    const char* token;
  };
  const Case cases[] = {
      {"WebSearch", "websearch"},
      {"NotebookEditTool", "notebookedit"},
      {"tool", ""},                  // the suffix alone leaves nothing
      {"TOOLTOOL", "tool"},          // only one suffix is cut
      {"Tools", "tools"},            // not a suffix
      {"read_file", "readfile"},
      {"notebook-edit", "notebookedit"},
      {"caf\u00e9 2", "caf2"},       // non-ASCII letters are dropped
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tools::canonical_tool_token(c.text), c.token);
  }
}

// Empty pieces are skipped before each piece is reduced to its token, not after. So "tool,x" gives
// the tokens "" and "x", joined by a space as " x", while "a,,b" leaves no gap.
TEST(NormalizeToolSearchQuery, SplitsAtCommasAndUnicodeSpaceKeepingEmptyTokens) {
  struct Case {
    const char* query;
    const char* normalized;
  };
  const Case cases[] = {
      {"  Web-Search,  notebook ", "websearch notebook"},
      {"a,,b", "a b"},                        // empty pieces are skipped
      {"tool,x", " x"},                       // an empty token is still kept
      {"Web\u00a0Fetch\u3000Tool", "web fetch "},  // no-break and ideographic spaces split
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(tools::normalize_tool_search_query(c.query), c.normalized);
  }
}

TEST(RunToolSearch, BlankQueryKeepsEveryDeferredToolInNameOrder) {
  // Comparing the raw text pins the key order and indentation, which a parsed comparison would
  // lose. With no limit given, five of the 18 names come back.
  EXPECT_EQ(tools::run_tool_search(tools::ToolSearchInput{"   ", std::nullopt}, tools::builtin_tools()).value(),
            "{\n"
            "  \"matches\": [\n"
            "    \"Agent\",\n"
            "    \"AskUser\",\n"
            "    \"Config\",\n"
            "    \"ExecuteCode\",\n"
            "    \"Knowledge\"\n"
            "  ],\n"
            "  \"query\": \"\",\n"
            "  \"normalized_query\": \"\",\n"
            "  \"total_deferred_tools\": 18,\n"
            "  \"pending_mcp_servers\": null\n"
            "}");
  EXPECT_EQ(matches("", 100).size(), 18u);
}

TEST(RunToolSearch, QueryTable) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::size_t> max_results;
    Names expected;
  };
  // With a limit of 2, "select:sleep,config,agent" is full after Sleep and Config, so Agent is
  // left out. The lists are compared whole, so order and duplicates matter too.
  const Case cases[] = {
      {"lone plus has no terms", "+", std::nullopt, {}},
      {"select keeps list order", "select:notebook-edit,websearch", std::nullopt, {"NotebookEdit", "WebSearch"}},
      {"select prefix in any case", "SELECT: NotebookEdit , WebSearchTool", std::nullopt, {"NotebookEdit", "WebSearch"}},
      {"core tools are not deferred", "select:bash,read_file", std::nullopt, {}},
      {"select keeps duplicates, skips unknown", "select:sleep,nope,,Sleep", std::nullopt, {"Sleep", "Sleep"}},
      {"select stops at the limit", "select:sleep,config,agent", 2, {"Sleep", "Config"}},
      {"exact name ranks first", "websearch", 1, {"WebSearch"}},
      {"unicode lower-casing", "WEBSEARCH", 1, {"WebSearch"}},
      {"missing required term drops all", "+zzqqxx websearch", 100, {}},
      {"max_results 0 counts as 1", "", 0, {"Agent"}},
      {"name outranks description", "web fetch url", std::nullopt, {"WebFetch", "WebSearch"}},
      {"equal scores in name order", "search", std::nullopt, {"ToolSearch", "WebSearch"}},
      {"scores add up over terms", "message user", std::nullopt, {"SendUserMessage", "UserApp", "AskUser"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.query, c.max_results), c.expected);
  }
}

TEST(RunToolSearch, EmptyCanonicalTermScoresForEveryTool) {
  // "tool" has the empty canonical token, a substring of every token haystack.
  EXPECT_EQ(matches("tool").size(), 5u);
  // A limit above 18 shows that only the default limit of five shortened the list before.
  EXPECT_EQ(matches("tool", 100).size(), 18u);
}

TEST(RunToolSearch, RequiredTermFiltersAndScores) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(matches("+sleep", 100), Names{"Sleep"});
  // "execute" alone finds the code runners; the required term keeps only
  // the tool that has it.
  EXPECT_EQ(matches("execute", 100), (Names{"ExecuteCode", "PowerShell", "REPL"}));
  // NotebookEdit is absent from the "execute" results above, so an optional term need not match
  // once the required one does.
  EXPECT_EQ(matches("+notebook execute", 100), Names{"NotebookEdit"});
}

TEST(RunToolSearch, EchoesTrimmedQueryWithCaseAndInnerSpacing) {
  // The echo keeps both inner spaces, while normalising skips the empty piece between them and
  // joins the words with one.
  const auto out = search("  Web  Search\t");
  EXPECT_EQ(out["query"], "Web  Search");
  EXPECT_EQ(out["normalized_query"], "web search");
  EXPECT_TRUE(out["pending_mcp_servers"].is_null());
  EXPECT_EQ(out["total_deferred_tools"], 18);
}

}  // namespace
