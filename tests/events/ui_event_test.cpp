/*
 * Pins the JSON text that write_ui_event and append_ui_event produce for the alternatives of the
 * UiEvent variant. A table of whole-string comparisons fixes tags, key order and the treatment of
 * unset members. A second table ties the variant's declaration order to its tags. The later tests
 * cover number formatting, option members, broken UTF-8, line feeds and appending; several of them
 * search for one fragment, so a change to an unrelated key does not break them. The tests share no
 * state and can run in any order.
 */
#include "events/ui_event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace events {
namespace {

using namespace std::chrono_literals;

// Compares complete strings, so a moved, renamed or extra key fails. Unset optionals have no
// common rule: `model`, `placeholder` and `label` are left out, while `diff`, `parentId`,
// `default` and `answer` are written as null. A new optional member needs a row for both its set
// and unset form.
TEST(UiEventWrite, Goldens) {
  // Only value and label are given for the options, so their other members stay unset and must not
  // show up in the expected text.
  AskUserRequest ask{"askuser-agent-1-5-1", "agent-1", "Proceed?", {{"yes", "Yes"}, {"no", "No"}}, std::nullopt,
                     false, std::nullopt, false};
  // Copied from `ask` so that the two rows differ only in the four members set below: `default`
  // goes from null to "yes", and `placeholder` appears between `allowFreeText` and `multiSelect`.
  AskUserRequest ask_full = ask;
  ask_full.default_value = "yes";
  ask_full.placeholder = "type here";
  ask_full.allow_free_text = true;
  ask_full.multi_select = true;

  struct Case {
    const char* name;
    UiEvent event;
    std::string json;
  };
  // Durations are cut to whole milliseconds, not rounded: 900us gives 0 and 1999900ns gives 1. The
  // largest 32-bit and 64-bit unsigned values must come out digit for digit, which a detour
  // through a double would spoil for the latter. JSON values held by the sidebar event are written
  // with sorted keys, since nlohmann::json keeps objects ordered by key: `status` is given before
  // `agentId` but written after it. The event's own keys follow a fixed order instead.
  const Case cases[] = {
      {"tick", Tick{}, R"({"type":"tick"})"},
      {"usage without a model", UsageUpdate{"agent-1", 10, 20, std::nullopt},
       R"({"type":"usage_update","agentId":"agent-1","inputTokens":10,"outputTokens":20})"},
      {"usage with a model", UsageUpdate{"agent-1", 4294967295u, 0, "m-1"},
       R"({"type":"usage_update","agentId":"agent-1","inputTokens":4294967295,"outputTokens":0,"model":"m-1"})"},
      {"tool end after 1.5 s", ToolCallEnd{"agent-1", "call-1", "ok", false, 1500ms, std::nullopt},
       R"({"type":"tool_call_end","agentId":"agent-1","callId":"call-1","output":"ok","isError":false,)"
       R"("duration":1500,"diff":null})"},
      {"tool end after 0.9 ms", ToolCallEnd{"a", "c", "", true, 900us, std::nullopt},
       R"({"type":"tool_call_end","agentId":"a","callId":"c","output":"","isError":true,"duration":0,"diff":null})"},
      {"tool end after 1.9999 ms", ToolCallEnd{"a", "c", "", false, 1999900ns, std::nullopt},
       R"({"type":"tool_call_end","agentId":"a","callId":"c","output":"","isError":false,"duration":1,"diff":null})"},
      {"tool end with a diff",
       ToolCallEnd{"a", "c", "", false, 0ns,
                   DiffInfo{"src/x.cpp", 1, 1,
                            {DiffHunk{3, 2,
                                      {{DiffLineKind::Context, "k"},
                                       {DiffLineKind::Removed, "old"},
                                       {DiffLineKind::Added, "x"}}}}}},
       R"({"type":"tool_call_end","agentId":"a","callId":"c","output":"","isError":false,"duration":0,)"
       R"("diff":{"filePath":"src/x.cpp","added":1,"removed":1,"hunks":[{"newStart":3,"oldStart":2,"lines":[)"
       R"({"kind":"context","text":"k"},{"kind":"removed","text":"old"},{"kind":"added","text":"x"}]}]}})"},
      {"ask user without default or placeholder", ask,
       R"({"type":"ask_user_request","requestId":"askuser-agent-1-5-1","agentId":"agent-1","question":"Proceed?",)"
       R"("options":[{"value":"yes","label":"Yes"},{"value":"no","label":"No"}],"default":null,)"
       R"("allowFreeText":false,"multiSelect":false})"},
      {"ask user with default and placeholder", ask_full,
       R"({"type":"ask_user_request","requestId":"askuser-agent-1-5-1","agentId":"agent-1","question":"Proceed?",)"
       R"("options":[{"value":"yes","label":"Yes"},{"value":"no","label":"No"}],"default":"yes",)"
       R"("allowFreeText":true,"placeholder":"type here","multiSelect":true})"},
      {"spawned without parent", AgentSpawned{"agent-2", std::nullopt, AgentType::Explore, "/diff: "},
       R"({"type":"agent_spawned","agentId":"agent-2","parentId":null,"agentType":"Explore","task":"/diff: "})"},
      {"spawned with parent", AgentSpawned{"agent-3", "agent-1", AgentType::Plan, "t"},
       R"({"type":"agent_spawned","agentId":"agent-3","parentId":"agent-1","agentType":"Plan","task":"t"})"},
      {"status word", AgentStatusChanged{"agent-1", AgentStatus::Completed},
       R"({"type":"agent_status_changed","agentId":"agent-1","status":"Completed"})"},
      {"idle status", StatusUpdate{"idle", std::nullopt, 0, std::nullopt, std::nullopt},
       R"({"type":"status_update","phase":"idle","elapsedMs":0})"},
      {"full status", StatusUpdate{"thinking", "x [1 queued]", 7, 18446744073709551615ull, "d"},
       R"({"type":"status_update","phase":"thinking","label":"x [1 queued]","elapsedMs":7,)"
       R"("tokensRemaining":18446744073709551615,"detail":"d"})"},
      {"bare banner", Banner{"2.0.44", "Tarvik", std::nullopt, std::nullopt, std::nullopt, "auto", std::nullopt,
                             "/w", std::nullopt},
       R"({"type":"banner","version":"2.0.44","displayName":"Tarvik","modelDisplay":"auto","workingDir":"/w"})"},
      {"full banner", Banner{"v", "n", "e@x", "o", "p", "m", "$1.00", "/w", std::vector<std::string>{}},
       R"({"type":"banner","version":"v","displayName":"n","email":"e@x","organization":"o","provider":"p",)"
       R"("modelDisplay":"m","credits":"$1.00","workingDir":"/w","tips":[]})"},
      {"empty context files", ContextFilesUpdate{}, R"({"type":"context_files_update","files":[]})"},
      {"knowledge without answer",
       KnowledgeResult{-3, "q", "i",
                       {SubQuestionResult{"s", "i2",
                                          {KbChunkResult{"c1", "t", "sn", 1.0, "cat", "doc", "[1]", true, false}}}},
                       std::nullopt, 12, true},
       R"({"type":"knowledge_result","queryId":-3,"query":"q","intent":"i","subQuestions":[{"subQuestion":"s",)"
       R"("intent":"i2","results":[{"chunkId":"c1","text":"t","snippet":"sn","score":1.0,"categoryLabel":"cat",)"
       R"("contentType":"doc","citationLabel":"[1]","hasTimestamps":true,"graphExpanded":false}]}],)"
       R"("answer":null,"latencyMs":12,"fromCache":true})"},
      {"calls update",
       ToolCallsUpdate{"a", "batch-1",
                       {ToolCallSnapshot{"c1", "bash", "executing", "ls", false, true, std::nullopt, std::nullopt,
                                         false},
                        ToolCallSnapshot{"c2", "read", "success", "{}", true, false, 12, "out", true}}},
       R"({"type":"tool_calls_update","agentId":"a","correlationId":"batch-1","calls":[)"
       R"({"callId":"c1","toolName":"bash","status":"executing","argsPreview":"ls","argsModifiedByHook":false,)"
       R"("argsModifiedByUser":true,"isError":false},)"
       R"({"callId":"c2","toolName":"read","status":"success","argsPreview":"{}","argsModifiedByHook":true,)"
       R"("argsModifiedByUser":false,"elapsedMs":12,"outputPreview":"out","isError":true}]})"},
      {"sidebar with held values",
       SidebarUpdate{{nlohmann::json{{"status", "Running"}, {"agentId", "agent-1"}}}, {}, {},
                     nlohmann::json{{"write", 1}, {"code", 2}}, nlohmann::json::object()},
       R"({"type":"sidebar_update","agents":[{"agentId":"agent-1","status":"Running"}],"files":[],"plans":[],)"
       R"("routing":{"code":2,"write":1},"activity":{}})"},
      {"lists", SkillsList{{SkillInfo{"s", "d", "user"}}},
       R"({"type":"skills_list","skills":[{"name":"s","description":"d","scope":"user"}]})"},
      {"agents list with empty texts", AgentsList{{DiscoveredAgentInfo{}}},
       R"({"type":"agents_list","agents":[{"name":"","description":"","model":"","scope":"","effort":"",)"
       R"("allowedTools":""}]})"},
      {"escaped text", StreamDelta{"agent-1", "a\"b\\c\nd\te\x01 é"},
       "{\"type\":\"stream_delta\",\"agentId\":\"agent-1\",\"text\":\"a\\\"b\\\\c\\nd\\te\\u0001 é\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace above
    // tells which row failed.
    EXPECT_EQ(write_ui_event(c.event), c.json);
  }
}

// The position in this table is the variant index, so inserting or reordering an alternative means
// changing the table at the same place.
TEST(UiEventWrite, TagsFollowDeclarationOrder) {
  // Every alternative, default-constructed, starts with its own tag.
  const char* const tags[] = {"stream_delta", "stream_end", "tool_calls_update", "tool_call_start", "tool_call_end",
                              "tool_call_update", "permission_request", "agent_spawned", "agent_status_changed",
                              "agent_completed", "agent_failed", "usage_update", "knowledge_result",
                              "ask_user_request", "status_update", "system_message", "banner", "sidebar_update",
                              "model_info", "permission_mode_changed", "execution_mode_changed",
                              "context_files_update", "skills_list", "agents_list", "tick"};
  // Stops the build when an alternative is added or removed without its tag, and guarantees that
  // `tags[i]` below stays within the array.
  static_assert(std::variant_size_v<UiEvent> == std::size(tags));
  // A variant index has to be a compile-time constant, so a plain loop cannot construct the
  // alternatives; the index pack expands to one element per alternative, in declaration order.
  // This requires every alternative to be default-constructible.
  const auto all = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<UiEvent>{UiEvent(std::in_place_index<I>)...};
  }(std::make_index_sequence<std::variant_size_v<UiEvent>>{});
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(tags[i]);
    // With a start position of 0, rfind can match only at the beginning, so the result is 0 or
    // npos. The closing quote in the pattern keeps a longer tag with the same beginning from
    // passing.
    EXPECT_EQ(write_ui_event(all[i]).rfind(std::string("{\"type\":\"") + tags[i] + "\"", 0), 0u);
  }
}

// The shortest form is the fewest digits that read back as the same double: 0.1 + 0.2 needs all
// 17, while 1.0 keeps its ".0" and so stays recognisable as a floating point number. JSON has no
// notation for NaN or infinity, hence null.
TEST(UiEventWrite, ScoresInShortestFormAndNullWhenNotFinite) {
  const std::pair<double, const char*> scores[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [score, text] : scores) {
    SCOPED_TRACE(text);
    KnowledgeResult result;
    // The score sits two levels down, so one sub-question holding one default chunk is the least
    // that gets it written.
    result.sub_questions.push_back({"s", "i", {KbChunkResult{}}});
    result.sub_questions[0].results[0].score = score;
    const std::string json = write_ui_event(result);
    // The comma ends the match at the last digit; without it, "0.5" would also accept 0.55. It
    // relies on `score` not being the last key of its object.
    EXPECT_NE(json.find(std::string("\"score\":") + text + ","), std::string::npos) << json;
  }
}

TEST(UiEventWrite, AskUserOptionMembers) {
  AskUserOption plain{"yes", "Yes"};
  AskUserOption aliases = plain;
  aliases.aliases = std::vector<std::string>{"x", "y"};
  AskUserOption empty_aliases = plain;
  // A set but empty list is different from an unset one: it is written as `[]`, whereas `plain`
  // has no `aliases` key at all.
  empty_aliases.aliases = std::vector<std::string>{};
  // Fills the members in declaration order with distinct values, so two swapped members would show
  // in the text.
  AskUserOption full{"v", "l", "d", "t", "g", std::vector<std::string>{"a"}, "b"};
  const std::pair<AskUserOption, std::string> cases[] = {
      {plain, R"({"value":"yes","label":"Yes"})"},
      {aliases, R"({"value":"yes","label":"Yes","aliases":["x","y"]})"},
      {empty_aliases, R"({"value":"yes","label":"Yes","aliases":[]})"},
      {full, R"({"value":"v","label":"l","description":"d","detail":"t","group":"g","aliases":["a"],"badge":"b"})"},
  };
  for (const auto& [option, json] : cases) {
    SCOPED_TRACE(json);
    AskUserRequest ask;
    ask.options = {option};
    const std::string written = write_ui_event(ask);
    // Including both brackets makes the option the sole element and its text exact, so a stray
    // null member would break the match.
    EXPECT_NE(written.find("\"options\":[" + json + "]"), std::string::npos) << written;
  }
}

TEST(UiEventWrite, InvalidUtf8InToolOutputBecomesReplacementCharacters) {
  // The bytes ff and fe can never occur in UTF-8 and are replaced one by one. The final e2 82 is
  // the start of a three-byte character that was cut off, and the pair becomes a single
  // replacement, making three in total.
  ToolCallEnd end{"a", "c", std::string("ok \xff\xfe done \xe2\x82"), false, 0ns, std::nullopt};
  std::string json;
  // If the writer throws, `json` stays empty and the search below fails as well.
  EXPECT_NO_THROW(json = write_ui_event(end));
  EXPECT_NE(json.find("\"output\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD done \xEF\xBF\xBD\""), std::string::npos) << json;

  // Text inside held JSON values is mended the same way.
  SidebarUpdate sidebar;
  // c3 opens a two-byte character whose second byte is absent.
  sidebar.files.push_back(nlohmann::json{{"path", std::string("\xc3")}});
  EXPECT_NO_THROW(json = write_ui_event(sidebar));
  EXPECT_NE(json.find("{\"path\":\"\xEF\xBF\xBD\"}"), std::string::npos) << json;
}

TEST(UiEventWrite, NeverHoldsARawLineFeed) {
  const std::string json = write_ui_event(SystemMessage{"line one\nline two\r\n\"quoted\"", "info"});
  // An event therefore occupies a single line whatever its text holds. In the raw literal below,
  // `\n` is a backslash and a letter, not a line feed.
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_EQ(json, R"({"type":"system_message","content":"line one\nline two\r\n\"quoted\"","level":"info"})");
}

TEST(UiEventWrite, AppendKeepsWhatTheBufferHeld) {
  std::string buffer = "x";
  // The event goes directly behind the existing "x", with no separator; a caller that wants one
  // has to add it.
  append_ui_event(buffer, StreamEnd{"agent-1"});
  EXPECT_EQ(buffer, R"(x{"type":"stream_end","agentId":"agent-1"})");
}

}  // namespace
}  // namespace events
