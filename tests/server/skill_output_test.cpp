// What a hosted skill turn comes to and how the skills of one execution merge.

#include "server/skill_output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using runtime::ConversationMessage;
using runtime::MessageRole;

// Commas and whitespace end a name only at depth zero, and text inside parentheses is dropped
// without ending the name around it. So "a(b(c)d)e,f" skips "(b(c)d)", joins the "a" and "e" on
// either side into "ae", and the comma then starts "f". Empty or separator-only text gives no
// names, and letter case is kept.
TEST(SkillOutput, AllowedToolsTextSplitsOutsideParentheses) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"Bash(git status:*), Read Edit", {"Bash", "Read", "Edit"}},
      {"Bash(git status:*), read", {"Bash", "read"}},
      {"", {}},
      {" ,\t\n", {}},
      {"a(b(c)d)e,f", {"ae", "f"}},
      {"x)) y", {"x", "y"}},                 // a stray ")" never goes below zero
      {"Read\r\nWrite", {"Read\r", "Write"}},  // a carriage return is part of a name
      {"Web(Fetch", {"Web"}},                // an unclosed "(" swallows the rest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(server::split_allowed_tools(c.text), c.names);
  }
}

// An unset effort stays unset, while a set value that matches no known word exactly falls back to
// 5000. "High" and " high" miss because case and spaces count, and "20000" is not read as a
// number.
TEST(SkillOutput, EffortBudgetIsExactAndCaseSensitive) {
  const struct {
    std::optional<std::string> effort;
    std::optional<std::uint32_t> budget;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"low", 1000}, {"high", 15000}, {"max", 50000},
      {"High", 5000},               {"medium", 5000}, {" high", 5000}, {"20000", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effort.value_or("(none)"));
    EXPECT_EQ(server::skill_effort_budget(c.effort), c.budget);
  }
}

TEST(SkillOutput, PromptSectionAndUserTextCarryTheContext) {
  // The prompt text is compared character for character, so any change of wording or line break
  // has to be made here too.
  EXPECT_EQ(server::structured_output_section("pdf \"x\"", false),
            "# Structured Output\n"
            "Return any explanatory prose normally, then call `StructuredOutput` exactly once with a JSON object "
            "shaped like:\n"
            R"({"content":{"markdown":"...","summary":"..."},"plan":{"steps":[{"id":"step-1","title":"...",)"
            R"("action":"...","skill":"pdf "x"","data_key":"primary"}]},"data":{"primary":{}},"artifacts":[]})"
            "\nUse empty arrays or empty objects when a section has no data.");
  // Cutting off as many characters as the section without context has leaves just what the flag
  // appends. This relies on the addition coming at the end.
  EXPECT_EQ(server::structured_output_section("s", true).substr(server::structured_output_section("s", false).size()),
            "\n\nThe user context will be provided in a `<HOSTED_SKILL_CONTEXT>` JSON block.");

  // Whitespace-only text counts as no request and gets the default sentence. Text with any content
  // is passed on untrimmed, as " q " shows next.
  EXPECT_EQ(server::skill_user_text("  \n", std::nullopt), "Execute the skill as described in the system prompt.");
  // A JSON null context acts like an absent one, so no context block is added.
  EXPECT_EQ(server::skill_user_text(" q ", json(nullptr)), " q ");
  // The keys go in as b, a and come out as a, b because nlohmann::json sorts object keys by
  // default. The expected text also fixes the two-space indent and the compact form of empty
  // containers.
  EXPECT_EQ(server::skill_user_text("q", json::parse(R"({"b":[],"a":{"y":1,"x":{}}})")),
            "q\n\n<HOSTED_SKILL_CONTEXT>\n{\n  \"a\": {\n    \"x\": {},\n    \"y\": 1\n  },\n  \"b\": []\n}\n"
            "</HOSTED_SKILL_CONTEXT>");
}

ConversationMessage assistant(std::vector<runtime::ContentBlock> blocks) {
  ConversationMessage m;
  m.role = MessageRole::Assistant;
  m.blocks = std::move(blocks);
  return m;
}

// Puts several tool results into one message, so a test can check the order within a message as
// well as between messages.
ConversationMessage results(std::vector<runtime::ToolResultBlock> blocks) {
  ConversationMessage m;
  m.role = MessageRole::Tool;
  for (auto& b : blocks) m.blocks.emplace_back(std::move(b));
  return m;
}

// The steps need json::array() because an empty brace pair would become null rather than an empty
// list.
std::string envelope_text(const std::string& markdown) {
  return json{{"content", {{"markdown", markdown}}}, {"plan", {{"steps", json::array()}}}}.dump();
}

TEST(SkillOutput, LastReadableStructuredResultWins) {
  using runtime::ToolResultBlock;
  runtime::TurnSummary summary;
  // Both spellings of the wrapper key are readable, so the later of these two, "second", is the
  // one to beat.
  summary.tool_results.push_back(results({
      {"t1", "StructuredOutput", json{{"structured_output", json::parse(envelope_text("first"))}}.dump(), false},
      {"t2", "StructuredOutput", json{{"structuredOutput", json::parse(envelope_text("second"))}}.dump(), false},
  }));
  // These all come later than "second" but are passed over, each for a different reason: an error
  // flag, another tool's name, text that is not JSON, and an envelope lacking its plan.
  summary.tool_results.push_back(results({
      {"t3", "StructuredOutput", envelope_text("an error result"), true},
      {"t4", "read_file", envelope_text("another tool"), false},
      {"t5", "StructuredOutput", "not json", false},
      {"t6", "StructuredOutput", R"({"structured_output":{"content":{"markdown":"no plan"}}})", false},
  }));
  auto found = server::structured_result(summary);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content.markdown, "second");

  // An envelope with no wrapper key is accepted too, and being the newest readable result it
  // replaces "second".
  summary.tool_results.push_back(results({{"t7", "StructuredOutput", envelope_text("bare"), false}}));
  EXPECT_EQ(server::structured_result(summary)->content.markdown, "bare");

  runtime::TurnSummary none;
  none.tool_results.push_back(results({{"t8", "StructuredOutput", "{}", false}}));
  EXPECT_FALSE(server::structured_result(none));
}

TEST(SkillOutput, ProseEnvelopeTakesTheAssistantText) {
  runtime::TurnSummary summary;
  // Text blocks are joined by a blank line, both within a message and across messages, and the
  // tool call between them leaves no gap. The markdown keeps its leading whitespace, while the
  // summary is the first non-blank line, trimmed of spaces and the carriage return.
  summary.assistant_messages.push_back(
      assistant({runtime::TextBlock{"\n  \r\n  Title line \r\nmore"},
                 runtime::ToolUseBlock{"t", "read_file", "{}"}, runtime::TextBlock{"second"}}));
  summary.assistant_messages.push_back(assistant({runtime::TextBlock{"third"}}));
  auto envelope = server::prose_envelope(summary, "pdf");
  EXPECT_EQ(envelope.content.markdown, "\n  \r\n  Title line \r\nmore\n\nsecond\n\nthird");
  EXPECT_EQ(envelope.content.summary, "Title line");
  EXPECT_TRUE(envelope.plan.steps.empty());

  runtime::TurnSummary quiet;
  // Whitespace alone counts as no prose, so the markdown becomes a fallback naming the skill and
  // the summary stays unset.
  quiet.assistant_messages.push_back(assistant({runtime::TextBlock{" \n"}}));
  auto empty = server::prose_envelope(quiet, "pdf");
  EXPECT_EQ(empty.content.markdown, "`pdf` completed without structured content.");
  EXPECT_FALSE(empty.content.summary);
}

TEST(SkillOutput, CapturedArtifactsJoinUnlessTheEnvelopeHasTheirId) {
  server::HostedSkillEnvelope envelope;
  envelope.artifacts.push_back({"a", "file", "A", "text/plain"});
  const auto artifact = [](const char* id) {
    return json{{"id", id}, {"kind", "file"}, {"title", "T"}, {"mime_type", "application/pdf"}};
  };
  // Of the four captured entries, "a" loses to the envelope's own artifact, "c" is left out
  // because it has nothing but an id, and both "b" entries join. That makes 1 + 2 = 3, with the
  // envelope's artifact first.
  server::add_captured_artifacts(envelope, {artifact("a"), artifact("b"), json{{"id", "c"}}, artifact("b")});
  ASSERT_EQ(envelope.artifacts.size(), 3u);
  EXPECT_EQ(envelope.artifacts[0].mime_type, "text/plain");
  EXPECT_EQ(envelope.artifacts[1].id, "b");
  EXPECT_EQ(envelope.artifacts[2].id, "b");  // captured ones are not compared with each other
}

// The summary and the cache count are filled in so that a merge that let either through would fail
// the checks below.
server::HostedSkillRunResult result_of(const std::string& skill, const std::string& markdown,
                                       std::uint32_t in, std::uint32_t out) {
  server::HostedSkillRunResult r;
  r.skill = skill;
  r.envelope.content = {markdown, "dropped"};
  r.usage.input_tokens = in;
  r.usage.output_tokens = out;
  r.usage.cache_read_input_tokens = 1000;
  return r;
}

TEST(SkillOutput, MergeRenamesAfterEachSkillInSelectionOrder) {
  auto a = result_of("a", "A says", 10, 5);
  // The step names a different skill on purpose: the merge overwrites it with the skill that
  // produced the result.
  a.envelope.plan.steps.push_back({"s1", "T", "Act", "other", "k"});
  a.envelope.data = {{"k", "1"}};
  auto b = result_of("b", "B says", 3, 2);
  // Both skills use the data key "k", so the two values survive only because each key gets its
  // skill's name in front. Values are JSON held as text and pass through unchanged.
  b.envelope.data = {{"k", R"({"x":2})"}};
  b.envelope.artifacts.push_back({"r", "file", "R", "text/plain", "u"});

  const auto draft = server::merge_skill_outcomes({a, b}, "full");
  EXPECT_EQ(draft.status, "completed");
  EXPECT_TRUE(draft.errors.empty());
  EXPECT_EQ(draft.content.markdown, "A says\n\nB says");
  EXPECT_FALSE(draft.content.summary);
  ASSERT_EQ(draft.plan.steps.size(), 1u);
  // Step ids are prefixed with a dash and data keys with a dot, and the step's own data key is
  // renamed along with the data so it still points at its entry. The parentheses around the braced
  // value keep the macro from splitting it at its commas.
  EXPECT_EQ(draft.plan.steps[0], (server::HostedSkillPlanStep{"a-s1", "T", "Act", "a", "a.k"}));
  EXPECT_EQ(draft.data, (server::SkillDataObject{{"a.k", "1"}, {"b.k", R"({"x":2})"}}));
  ASSERT_EQ(draft.artifacts.size(), 1u);
  EXPECT_EQ(draft.artifacts[0].id, "b-r");
  EXPECT_EQ(draft.artifacts[0].uri, "u");
  EXPECT_EQ(draft.usage.input_tokens, 13u);
  EXPECT_EQ(draft.usage.output_tokens, 7u);
  // The total is 13 + 7 = 20, although each run also carries 1000 cache-read tokens.
  EXPECT_EQ(draft.usage.total_tokens, 20u);  // cache counts are left out
  EXPECT_FALSE(draft.usage.estimated_cost_usd);
}

TEST(SkillOutput, MergeReportsFailuresAndHonoursTheOutputFormat) {
  auto a = result_of("a", "A says", 1, 1);
  a.envelope.plan.steps.push_back({"s1", "T", "Act", "a", "k"});
  a.envelope.data = {{"k", "1"}};
  a.envelope.artifacts.push_back({"r", "file", "R", "text/plain"});

  // One failed skill marks the whole merge as failed, but the output of the skill that succeeded
  // is still kept.
  const auto failed = server::merge_skill_outcomes({tl::make_unexpected(std::string("boom")), a}, "full");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.errors, std::vector<std::string>{"boom"});
  EXPECT_EQ(failed.content.markdown, "A says");
  EXPECT_EQ(failed.plan.steps.size(), 1u);

  // The format is matched without regard to case. It strips plan, data and artifacts but not
  // usage, which still totals 1 + 1 = 2.
  for (const char* format : {"content", "CONTENT", "Content"}) {
    SCOPED_TRACE(format);
    const auto only = server::merge_skill_outcomes({a}, format);
    EXPECT_EQ(only.content.markdown, "A says");
    EXPECT_TRUE(only.plan.steps.empty());
    EXPECT_TRUE(only.data.empty());
    EXPECT_TRUE(only.artifacts.empty());
    EXPECT_EQ(only.usage.total_tokens, 2u);
  }
  // The whole word has to match, so "contents" is treated like the full format and the plan step
  // stays.
  EXPECT_EQ(server::merge_skill_outcomes({a}, "contents").plan.steps.size(), 1u);

  // With no skills there is nothing to fail, so the status is completed and a placeholder fills
  // the markdown.
  const auto nothing = server::merge_skill_outcomes({}, "full");
  EXPECT_EQ(nothing.content.markdown, "No skill output generated.");
  EXPECT_EQ(nothing.status, "completed");
}

}  // namespace
