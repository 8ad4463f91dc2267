#include "events/action.hpp"

#include <gtest/gtest.h>

#include <string>

namespace events {
namespace {

// The message as read, or "error: {text}".
template <class T>
const T* as(const tl::expected<Action, ActionError>& read) {
  return read ? std::get_if<T>(&*read) : nullptr;
}

TEST(ActionRead, AcceptsOrRefusesEachCase) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"quit", R"({"type":"quit"})", true},
      {"quit with unknown members", R"({"type":"quit","reason":"done","x":1})", true},
      {"tag after the fields", R"({"text":"hi","type":"submit_prompt"})", true},
      {"budget with a fraction", R"({"type":"submit_prompt","text":"hi","effortBudget":1024.0})", false},
      {"budget with an exponent", R"({"type":"submit_prompt","text":"hi","effortBudget":1e3})", false},
      {"budget as a string", R"({"type":"submit_prompt","text":"hi","effortBudget":"1024"})", false},
      {"negative budget", R"({"type":"submit_prompt","text":"hi","effortBudget":-1})", false},
      {"budget past u32", R"({"type":"submit_prompt","text":"hi","effortBudget":4294967296})", false},
      {"largest budget", R"({"type":"submit_prompt","text":"hi","effortBudget":4294967295})", true},
      {"missing text", R"({"type":"submit_prompt"})", false},
      {"tag in capitals", R"({"type":"SUBMIT_PROMPT","text":"hi"})", false},
      {"allow as a string", R"({"type":"permission_response","requestId":"r1","allow":"true"})", false},
      {"cancel without id", R"({"type":"cancel_agent"})", true},
      {"feedback missing comment", R"({"type":"knowledge_feedback","queryId":"q","rating":5})", false},
      {"feedback complete",
       R"({"type":"knowledge_feedback","queryId":"q","rating":-5,"comment":"","correction":""})", true},
      {"rating with a fraction",
       R"({"type":"knowledge_feedback","queryId":"q","rating":5.0,"comment":"","correction":""})", false},
      {"null new arguments", R"({"type":"modify_tool_args","requestId":"r1","newArgs":null})", true},
      {"missing new arguments", R"({"type":"modify_tool_args","requestId":"r1"})", false},
      {"empty chain", R"({"type":"moe_dispatch","commands":[]})", true},
      {"chain as a string", R"({"type":"moe_dispatch","commands":"commit"})", false},
      {"chain with a number", R"({"type":"moe_dispatch","commands":["a",1]})", false},
      {"duplicate tag", R"({"type":"quit","type":"quit"})", false},
      {"duplicate field", R"({"type":"slash_command","command":"/a","command":"/b"})", false},
      {"no tag", R"({"text":"hi"})", false},
      {"tag not a string", R"({"type":1})", false},
      {"bare string", R"("quit")", false},
      {"array", R"(["quit"])", false},
      {"trailing text", R"({"type":"quit"} x)", false},
      {"two messages", R"({"type":"quit"}{"type":"quit"})", false},
      {"white space around", " \n{\"type\":\"clear_chat\",\"a\":[1]}\n ", true},
      {"not JSON", "{type:quit}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_action(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << (read ? std::string("read") : read.error().message);
  }
}

TEST(ActionRead, NullAndAbsentOptionalsAreTheSame) {
  auto with_nulls = read_action(R"({"type":"submit_prompt","text":"hi","effortBudget":null,"modelOverride":null})");
  auto without = read_action(R"({"type":"submit_prompt","text":"hi"})");
  ASSERT_TRUE(as<SubmitPrompt>(with_nulls));
  ASSERT_TRUE(as<SubmitPrompt>(without));
  for (const auto* prompt : {as<SubmitPrompt>(with_nulls), as<SubmitPrompt>(without)}) {
    EXPECT_EQ(prompt->text, "hi");
    EXPECT_FALSE(prompt->effort_budget);
    EXPECT_FALSE(prompt->model_override);
  }
}

TEST(ActionRead, FieldsReachTheirMembers) {
  auto prompt = read_action(
      R"({"modelOverride":"m","type":"submit_prompt","effortBudget":4294967295,"text":"a\nb"})");
  ASSERT_TRUE(as<SubmitPrompt>(prompt));
  EXPECT_EQ(as<SubmitPrompt>(prompt)->text, "a\nb");
  EXPECT_EQ(as<SubmitPrompt>(prompt)->effort_budget, 4294967295u);
  EXPECT_EQ(as<SubmitPrompt>(prompt)->model_override, "m");

  auto modify = read_action(R"({"type":"modify_tool_args","requestId":"r1","newArgs":{"b":1,"a":[true]}})");
  ASSERT_TRUE(as<ModifyToolArgs>(modify));
  EXPECT_EQ(as<ModifyToolArgs>(modify)->request_id, "r1");
  EXPECT_EQ(as<ModifyToolArgs>(modify)->new_args, nlohmann::json::parse(R"({"a":[true],"b":1})"));

  auto chain = read_action(R"({"type":"moe_dispatch","commands":["/bughunter","/commit"]})");
  ASSERT_TRUE(as<MoeDispatch>(chain));
  EXPECT_EQ(as<MoeDispatch>(chain)->commands, (std::vector<std::string>{"/bughunter", "/commit"}));

  auto feedback = read_action(
      R"({"type":"knowledge_feedback","queryId":"q","rating":-9223372036854775808,"comment":"c","correction":"d"})");
  ASSERT_TRUE(as<KnowledgeFeedback>(feedback));
  EXPECT_EQ(as<KnowledgeFeedback>(feedback)->rating, INT64_MIN);

  auto cancel = read_action(R"({"type":"cancel_agent","agentId":"agent-2"})");
  ASSERT_TRUE(as<CancelAgent>(cancel));
  EXPECT_EQ(as<CancelAgent>(cancel)->agent_id, "agent-2");

  EXPECT_TRUE(as<ModifyToolArgs>(read_action(R"({"type":"modify_tool_args","requestId":"r","newArgs":null})"))
                  ->new_args.is_null());
}

TEST(ActionRead, ErrorsNameWhatWasWrong) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"missing field", R"({"type":"submit_prompt"})", "missing field `text`"},
      // Errors found while the tag is read, and syntax errors, carry a position.
      {"duplicate tag", R"({"type":"quit","type":"quit"})", "duplicate field `type` at line 1 column 21"},
      {"not JSON", "{type:quit}", "key must be a string at line 1 column 2"},
      {"trailing text", "{\"type\":\"quit\"}\n x", "trailing characters at line 2 column 2"},
      {"not an object", R"("quit")",
       "invalid type: string \"quit\", expected internally tagged enum Action at line 1 column 6"},
      {"duplicate field", R"({"type":"voice_transcribed","text":"a","text":"b"})", "duplicate field `text`"},
      {"fraction for a budget", R"({"type":"submit_prompt","text":"hi","effortBudget":1024.0})",
       "invalid type: floating point `1024.0`, expected u32"},
      {"boolean as a string", R"({"type":"permission_response","requestId":"r","allow":"true"})",
       "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_action(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(ActionRead, UnknownTagListsEveryTagInOrder) {
  auto read = read_action(R"({"type":"Quit"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "unknown variant `Quit`, expected one of `submit_prompt`, `permission_response`, `modify_tool_args`, "
            "`cancel_agent`, `slash_command`, `update_model`, `hydrate_session`, `update_permissions`, "
            "`moe_dispatch`, `inject_skill`, `voice_transcribed`, `knowledge_feedback`, `ask_user_response`, "
            "`toggle_context_file`, `change_routing`, `clear_chat`, `run_in_background`, `quit` "
            "at line 1 column 14");
}

TEST(ActionRead, EveryTagReadsAsItsOwnVariant) {
  const std::pair<std::string, std::size_t> messages[] = {
      {R"({"type":"submit_prompt","text":""})", 0},
      {R"({"type":"permission_response","requestId":"","allow":true})", 1},
      {R"({"type":"modify_tool_args","requestId":"","newArgs":1})", 2},
      {R"({"type":"cancel_agent"})", 3},
      {R"({"type":"slash_command","command":""})", 4},
      {R"({"type":"update_model","model":""})", 5},
      {R"({"type":"hydrate_session","sessionJson":""})", 6},
      {R"({"type":"update_permissions","mode":""})", 7},
      {R"({"type":"moe_dispatch","commands":[]})", 8},
      {R"({"type":"inject_skill","command":""})", 9},
      {R"({"type":"voice_transcribed","text":""})", 10},
      {R"({"type":"knowledge_feedback","queryId":"","rating":0,"comment":"","correction":""})", 11},
      {R"({"type":"ask_user_response","requestId":"","response":""})", 12},
      {R"({"type":"toggle_context_file","path":"","action":""})", 13},
      {R"({"type":"change_routing","category":"","tier":""})", 14},
      {R"({"type":"clear_chat"})", 15},
      {R"({"type":"run_in_background","text":""})", 16},
      {R"({"type":"quit"})", 17},
  };
  for (const auto& [text, index] : messages) {
    SCOPED_TRACE(text);
    auto read = read_action(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->index(), index);
  }
}

}  // namespace
}  // namespace events
