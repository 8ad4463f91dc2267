/*
 * Pins how a long conversation is shortened, from the small helpers up to the whole operation.
 * Token estimates, text cuts, block descriptions, file paths and tag rewriting are checked on
 * tables first; later tests use some of those helpers to build the result expected from
 * compact_session. There the oldest messages become one system message holding a rule-based
 * summary, and the newest follow it unchanged. A session compacted before begins with such a
 * message, so its text must also be recognised and read back when the session is compacted again.
 */
#include "engine/compact.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/utf8.hpp"

namespace runtime {
namespace {

// The blank line at the end belongs to the preamble. It is the last of 153 characters, and a
// message that stops one character short is not taken for a continuation.
const std::string kPreamble =
    "This session is being continued from a previous conversation that ran out of context. The summary below "
    "covers the earlier portion of the conversation.\n\n";
const std::string kPreservedLine = "Recent messages are preserved verbatim.";
const std::string kResume =
    "Continue the conversation from where it left off without asking the user any further questions. Resume "
    "directly \u2014 do not acknowledge the summary, do not recap what was happening, and do not preface with "
    "continuation text.";
// One character but three bytes in UTF-8, so a cut text is one character longer than its limit and
// more than one byte longer.
const std::string kEllipsis = "\u2026";

ConversationMessage user(std::string text) { return ConversationMessage::user_text(std::move(text)); }
ConversationMessage assistant(std::string text) {
  return {MessageRole::Assistant, {TextBlock{std::move(text)}}, std::nullopt};
}
ConversationMessage call(std::string id, std::string name = "bash", std::string input = "{}") {
  return {MessageRole::Assistant, {ToolUseBlock{std::move(id), std::move(name), std::move(input)}}, std::nullopt};
}
ConversationMessage result(std::string id, std::string name = "bash", std::string output = "ok") {
  return ConversationMessage::tool_result(std::move(id), std::move(name), std::move(output), false);
}
ConversationMessage system_text(std::string text) {
  return {MessageRole::System, {TextBlock{std::move(text)}}, std::nullopt};
}

// The unit is a string because a character such as é takes two bytes in UTF-8, while
// std::string(n, c) repeats a single byte.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Roles alternate, starting with the user, and the index in each text makes every message
// different, so comparing kept messages by position catches a window that is off by one.
Session numbered(std::size_t count) {
  Session s;
  for (std::size_t i = 0; i < count; ++i) {
    s.messages.push_back(i % 2 ? assistant("reply " + std::to_string(i)) : user("ask " + std::to_string(i)));
  }
  return s;
}

// The session must have a first message whose first block is text; std::get throws for another
// kind. The returned reference points into the session and lives no longer than it does.
const std::string& continuation_of(const Session& s) {
  return std::get<TextBlock>(s.messages.front().blocks.front()).text;
}

// The size test has to come first: with a tail longer than the text the unsigned subtraction would
// wrap, and compare would throw on a start position past the end.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CompactEstimate, CountsBytesPerBlock) {
  struct Case { const char* name; ContentBlock block; std::size_t tokens; };
  // Each block costs its bytes divided by four, rounded down, plus one. The counted fields are
  // added before dividing: "ab" and "cdefgh" make 8 bytes and 3 tokens, where dividing each alone
  // would lose the remainder. Ids and the media type add nothing.
  const Case cases[] = {
      {"empty text", TextBlock{""}, 1},
      {"3 bytes", TextBlock{"abc"}, 1},
      {"4 bytes", TextBlock{"abcd"}, 2},
      {"bytes not characters", TextBlock{"\u00e9\u00e9"}, 2},
      {"tool use: name and input, not id", ToolUseBlock{"a-very-long-id", "bash", "{}x"}, 2},
      {"tool result: name and output, not id", ToolResultBlock{"a-very-long-id", "ab", "cdefgh", true}, 3},
      {"image: data, not media type", ImageBlock{"image/png", "abcdefg"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.messages.push_back({MessageRole::User, {c.block}, std::nullopt});
    EXPECT_EQ(estimate_session_tokens(s), c.tokens);
  }
}

TEST(CompactEstimate, SumsAllBlocksOfAllMessages) {
  Session s;
  EXPECT_EQ(estimate_session_tokens(s), 0u);
  s.messages.push_back({MessageRole::Assistant, {TextBlock{"abcd"}, ToolUseBlock{"t", "bash", "{}"}}, std::nullopt});
  s.messages.push_back({MessageRole::User, {}, std::nullopt});
  s.messages.push_back(result("t", "bash", std::string(40, 'x')));
  // The extra one is charged per block, not per message, so the message without blocks costs 0.
  // The last term is "bash" plus 40 bytes of output: 44 / 4 + 1 = 12.
  EXPECT_EQ(estimate_session_tokens(s), 2u + 2u + 0u + 12u);
}

TEST(CompactTruncate, CountsCharactersAndAppendsEllipsis) {
  struct Case { std::string text; std::size_t limit; std::string expected; };
  // The limit covers the kept characters and not the ellipsis, so "abcd" cut at 3 gives three
  // letters and the mark. A text exactly at the limit gets no mark. Multi-byte characters count as
  // one and must not be split, as the emoji row shows.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + kEllipsis},
      {"abc", 0, kEllipsis},
      {repeat("\u00e9", 160), 160, repeat("\u00e9", 160)},
      {repeat("\u00e9", 161), 160, repeat("\u00e9", 160) + kEllipsis},
      {"a\U0001F600b", 2, "a\U0001F600" + kEllipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncate_summary(c.text, c.limit), c.expected);
  }
}

TEST(CompactSummarizeBlock, FormsPerKind) {
  struct Case { const char* name; ContentBlock block; std::string expected; };
  // The cut at 160 characters applies to the finished description, after its prefix is added. In
  // the last row "tool_result x: error " takes 21 characters, which leaves room for 139 of the 200
  // letters.
  const Case cases[] = {
      {"text", TextBlock{"hello\nworld"}, "hello\nworld"},
      {"tool use", ToolUseBlock{"t1", "bash", "{\"command\":\"ls\"}"}, "tool_use bash({\"command\":\"ls\"})"},
      {"tool result", ToolResultBlock{"t1", "read", "body", false}, "tool_result read: body"},
      {"failed tool result", ToolResultBlock{"t1", "read", "boom", true}, "tool_result read: error boom"},
      {"image", ImageBlock{"image/png", "aGk="}, "[image image/png]"},
      {"160 characters whole", TextBlock{repeat("\u00e9", 160)}, repeat("\u00e9", 160)},
      {"161 characters cut", TextBlock{repeat("\u00e9", 161)}, repeat("\u00e9", 160) + kEllipsis},
      {"the prefix counts toward the cut", ToolResultBlock{"t", "x", std::string(200, 'o'), true},
       "tool_result x: error " + std::string(139, 'o') + kEllipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_block(c.block), c.expected);
  }
}

TEST(CompactFileCandidates, KeepsPathsWithKnownExtensions) {
  struct Case { const char* name; std::string text; std::vector<std::string> expected; };
  // Text is split at white space, each piece loses the nine punctuation marks at both ends, and
  // what remains must hold a slash and a known extension. Braces are not among the nine, so the
  // JSON row keeps its closing quote and brace, its extension is not json, and nothing is found.
  // Results are neither sorted nor made unique at this stage.
  const Case cases[] = {
      {"punctuation trimmed", "(src/main.rs),", {"src/main.rs"}},
      {"all nine trimmed, repeatedly", "\"'`(a/b.tsx)`';:.", {"a/b.tsx"}},
      {"extension case ignored", "src/MAIN.RS", {"src/MAIN.RS"}},
      {"each extension", "a/1.rs a/2.ts a/3.tsx a/4.js a/5.json a/6.md",
       {"a/1.rs", "a/2.ts", "a/3.tsx", "a/4.js", "a/5.json", "a/6.md"}},
      {"no slash", "main.rs", {}},
      {"other extension", "src/main.py", {}},
      {"extension only of the last component", "a.rs/b", {}},
      {"last full stop decides", "a/b.c.ts", {"a/b.c.ts"}},
      {"hidden name has no extension", "a/.md", {}},
      {"a leading full stop is trimmed like the others", "./lib/mod.rs:", {"/lib/mod.rs"}},
      {"trailing separator ignored for the extension", "a/b.md/", {"a/b.md/"}},
      {"closing brace is not trimmed", "{\"path\":\"a/b.json\"}", {}},
      {"unicode white space separates", "x/y.json\u00a0z/w.md\u3000q/r.js", {"x/y.json", "z/w.md", "q/r.js"}},
      {"order and duplicates kept", "b/x.md a/y.md b/x.md", {"b/x.md", "a/y.md", "b/x.md"}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_file_candidates(c.text), c.expected);
  }
}

TEST(CompactFormat, RewritesTagsAndBlankRuns) {
  struct Case { const char* name; std::string text; std::string expected; };
  // Only closed tags are rewritten. An analysis block goes away with its content, while a summary
  // block becomes a heading line followed by its trimmed content. A run of blank lines shrinks to
  // its first line, kept with its own white space: in the fifth row the line holding one space
  // stays and the tab line and the empty line go.
  const Case cases[] = {
      {"analysis dropped, summary unwrapped, blank run collapsed",
       "<analysis>thinking\nhard</analysis>\n<summary>\n  Done.\n\n\n\nNext.\n</summary>", "Summary:\nDone.\n\nNext."},
      {"text around the summary kept", "Intro\n<summary>x</summary>\nOutro", "Intro\nSummary:\nx\nOutro"},
      {"every identical block replaced", "<summary>x</summary> and <summary>x</summary>",
       "Summary:\nx and Summary:\nx"},
      {"no tags: lines rewritten and trimmed", "  plain\r\ntext  \n\n", "plain\ntext"},
      {"first blank line of a run written as it was", "a\n \n\t\n\nb", "a\n \nb"},
      {"unclosed analysis left", "a <analysis> b", "a <analysis> b"},
      {"unclosed summary left", "<summary> b", "<summary> b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_compact_summary(c.text), c.expected);
  }
}

TEST(CompactContinuation, FixedPartsAndFlags) {
  // Lengths are checked apart from the wording, so that an accidental edit of a constant above is
  // noticed even if the code under test was changed to match.
  EXPECT_EQ(support::utf8_char_count(kPreamble), 153u);
  EXPECT_EQ(support::utf8_char_count(kPreservedLine), 39u);
  EXPECT_EQ(support::utf8_char_count(kResume), 221u);
  EXPECT_EQ(kResume.size(), 223u);  // the dash is three bytes

  const std::string summary = "<summary>\nhello\n</summary>";
  // The parts have a fixed order: preamble, formatted summary, preserved line, resume instruction.
  // The preserved line is set off by a blank line, but the resume instruction follows after a
  // single newline with or without it.
  const std::string body = kPreamble + "Summary:\nhello";
  EXPECT_EQ(get_compact_continuation_message(summary, false, false), body);
  EXPECT_EQ(get_compact_continuation_message(summary, false, true), body + "\n\n" + kPreservedLine);
  EXPECT_EQ(get_compact_continuation_message(summary, true, false), body + "\n" + kResume);
  EXPECT_EQ(get_compact_continuation_message(summary, true, true), body + "\n\n" + kPreservedLine + "\n" + kResume);
}

TEST(CompactExistingSummary, RoundTripsEveryContinuationForm) {
  const std::string summary = "<analysis>x</analysis><summary>\nline one\n\n\nline two\n</summary>";
  for (bool suppress : {false, true}) {
    for (bool preserved : {false, true}) {
      SCOPED_TRACE(::testing::Message() << suppress << preserved);
      // Reading back has to remove the preamble and whichever closing lines the two flags added,
      // leaving just the formatted summary. A closing line left behind would be carried into the
      // next summary as if it were content.
      auto message = system_text(get_compact_continuation_message(summary, suppress, preserved));
      EXPECT_EQ(extract_existing_compacted_summary(message), format_compact_summary(summary));
    }
  }
}

TEST(CompactExistingSummary, RecognisesOnlySystemMessagesOpeningWithThePreamble) {
  const std::string continuation = get_compact_continuation_message("<summary>s</summary>", true, true);
  struct Case { const char* name; ConversationMessage message; bool found; };
  // Role, position and exact wording all count. Blank texts and images before the continuation are
  // passed over, but a first text with other content settles the answer as no. A preamble with
  // nothing after it still counts as a summary, so the result here is an empty or filled value
  // rather than no value.
  const Case cases[] = {
      {"system continuation", system_text(continuation), true},
      {"user role", user(continuation), false},
      {"edited preamble", system_text("Edited. " + continuation), false},
      {"preamble cut short", system_text(kPreamble.substr(0, 152)), false},
      {"bare preamble", system_text(kPreamble), true},
      {"blank text and image passed over",
       {MessageRole::System, {TextBlock{" \n"}, ImageBlock{"image/png", "x"}, TextBlock{continuation}}, std::nullopt},
       true},
      {"only the first non-blank text counts",
       {MessageRole::System, {TextBlock{"note"}, TextBlock{continuation}}, std::nullopt}, false},
      {"no blocks", {MessageRole::System, {}, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_existing_compacted_summary(c.message).has_value(), c.found);
  }
}

TEST(CompactHighlights, StopAtTimelineAndSkipHeadings) {
  // Headings and blank lines are dropped and reading ends at the timeline, so "user: hi" is not
  // returned. White space is trimmed at the end of a line only, because the leading indent shows
  // which entries are nested.
  const std::string summary =
      "<summary>\nConversation summary:\n- Scope: x.\n\n  - nested  \nSummary:\n- Key timeline:\n  - user: hi\n"
      "</summary>";
  EXPECT_EQ(extract_summary_highlights(summary), (std::vector<std::string>{"- Scope: x.", "  - nested"}));
}

TEST(CompactShould, DecidesOnCandidatesAndEstimate) {
  // The 4000 letters make this message cost over 1000 tokens, far above any threshold used with it
  // below, so counting it by mistake would change the answer.
  const std::string earlier = get_compact_continuation_message("<summary>" + std::string(4000, 's') + "</summary>",
                                                               true, true);
  // The argument counts ordinary messages; the earlier summary is put in front as an extra one.
  auto with_summary = [&](std::size_t count) {
    Session s = numbered(count);
    s.messages.insert(s.messages.begin(), system_text(earlier));
    return s;
  };
  Session heavy_tail = numbered(2);
  for (int i = 0; i < 10; ++i) heavy_tail.messages.push_back(user(std::string(4000, 'h')));  // 1001 tokens each
  // Eleven texts from "ask 0" to "ask 10" are 5 to 7 bytes each, so each costs 2 tokens and the
  // total is 22.
  const std::size_t tail_estimate = estimate_session_tokens(numbered(11));

  struct Case { const char* name; Session session; CompactionConfig config; bool expected; };
  // Two conditions must both hold: more ordinary messages than the number to preserve, and an
  // estimate that reaches the threshold. The heavy session costs 2 + 2 for its first two messages
  // and 10 * 1001 for the preserved ten, 10014 together, so that threshold passes and 10015 does
  // not. A leading earlier summary is left out of both the count and the estimate.
  const Case cases[] = {
      {"empty session", Session{}, {0, 0}, false},
      {"no more than preserved", numbered(10), {10, 0}, false},
      {"one more than preserved", numbered(11), {10, 0}, true},
      {"earlier summary not a candidate", with_summary(10), {10, 0}, false},
      {"earlier summary plus one more", with_summary(11), {10, 0}, true},
      {"earlier summary's size not counted", with_summary(11), {10, tail_estimate + 1}, false},
      {"preserved messages count toward the threshold", heavy_tail, {10, 10014}, true},
      {"just below the threshold", heavy_tail, {10, 10015}, false},
      {"edited summary message is an ordinary candidate", [] {
         Session s = numbered(10);
         s.messages.insert(s.messages.begin(), system_text("Edited. " + kPreamble));
         return s;
       }(), {10, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_compact(c.session, c.config), c.expected);
  }
}

// There are two messages more than the ten to preserve, so only the token threshold stops the
// compaction. Empty summaries and a removed count of 0 are how a caller can tell that nothing was
// done.
TEST(CompactSession, BelowThresholdReturnsCopyUnchanged) {
  const Session s = numbered(12);
  const auto r = compact_session(s, {10, 100000});
  EXPECT_EQ(r.compacted_session, s);
  EXPECT_EQ(r.summary, "");
  EXPECT_EQ(r.formatted_summary, "");
  EXPECT_EQ(r.removed_message_count, 0u);
}

TEST(CompactSession, KeepsNewestMessagesBehindContinuation) {
  Session s = numbered(12);
  s.version = 3;
  const auto r = compact_session(s, {10, 0});
  EXPECT_EQ(r.removed_message_count, 2u);
  ASSERT_EQ(r.compacted_session.messages.size(), 11u);
  EXPECT_EQ(r.compacted_session.version, 3u);
  const auto& head = r.compacted_session.messages.front();
  EXPECT_EQ(head.role, MessageRole::System);
  EXPECT_EQ(head.blocks.size(), 1u);
  EXPECT_FALSE(head.usage.has_value());
  EXPECT_TRUE(ends_with(continuation_of(r.compacted_session), "\n\n" + kPreservedLine + "\n" + kResume));
  EXPECT_EQ(continuation_of(r.compacted_session), get_compact_continuation_message(r.summary, true, true));
  // Result index 0 is the continuation and the input lost its first two messages, so kept message
  // i sits at i + 1 in the result and at i + 2 in the input.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(r.compacted_session.messages[i + 1], s.messages[i + 2]);
}

TEST(CompactSession, PreserveZeroSummarisesEverything) {
  const auto r = compact_session(numbered(3), {0, 0});
  EXPECT_EQ(r.removed_message_count, 3u);
  ASSERT_EQ(r.compacted_session.messages.size(), 1u);
  const std::string& text = continuation_of(r.compacted_session);
  EXPECT_EQ(text, kPreamble + r.formatted_summary + "\n" + kResume);
  // With no message kept, the line saying that recent messages are preserved would be untrue, so
  // it must be absent.
  EXPECT_EQ(text.find(kPreservedLine), std::string::npos);
}

TEST(CompactSession, BuildsTheRuleBasedSummary) {
  Session s;
  // The first nine messages are summarised and the last two kept. The path in the bash input ends
  // in a quote and a brace, so src/lib.rs gets into the file list through the tool's output
  // instead. The .py path and the path inside the read input do not qualify at all.
  s.messages = {
      user("Start with the plan"),
      user("Please fix (src/main.rs), then docs/Guide.MD."),
      {MessageRole::Assistant,
       {TextBlock{"Looking at it. Next: run tests"}, ToolUseBlock{"t1", "bash", "{\"command\":\"cat src/lib.rs\"}"}},
       std::nullopt},
      result("t1", "bash", "see src/lib.rs"),
      user("Also check web/app.tsx; TODO tidy lib/util.py"),
      call("t2", "read", "{\"path\":\"a/b.json\"}"),
      ConversationMessage::tool_result("t2", "read", "not found", true),
      {MessageRole::User, {TextBlock{"   "}, TextBlock{"What is remaining?"}}, std::nullopt},
      assistant("Done with the first pass."),
      user("keep going"),
      assistant("ok"),
  };
  const auto r = compact_session(s, {2, 0});
  const std::string expected = join_lines({
      "<summary>",
      "Conversation summary:",
      "- Scope: 9 earlier messages compacted (user=4, assistant=3, tool=2).",
      "- Tools mentioned: bash, read.",
      "- Recent user requests:",
      "  - Please fix (src/main.rs), then docs/Guide.MD.",
      "  - Also check web/app.tsx; TODO tidy lib/util.py",
      "  - What is remaining?",
      "- Pending work:",
      "  - Looking at it. Next: run tests",
      "  - Also check web/app.tsx; TODO tidy lib/util.py",
      "  - What is remaining?",
      "- Key files referenced: docs/Guide.MD, src/lib.rs, src/main.rs, web/app.tsx.",
      "- Current work: Done with the first pass.",
      "- Key timeline:",
      "  - user: Start with the plan",
      "  - user: Please fix (src/main.rs), then docs/Guide.MD.",
      "  - assistant: Looking at it. Next: run tests | tool_use bash({\"command\":\"cat src/lib.rs\"})",
      "  - tool: tool_result bash: see src/lib.rs",
      "  - user: Also check web/app.tsx; TODO tidy lib/util.py",
      "  - assistant: tool_use read({\"path\":\"a/b.json\"})",
      "  - tool: tool_result read: error not found",
      "  - user: " + std::string("   ") + " | What is remaining?",
      "  - assistant: Done with the first pass.",
      "</summary>",
  });
  EXPECT_EQ(r.summary, expected);
  EXPECT_EQ(r.removed_message_count, 9u);
  EXPECT_EQ(r.formatted_summary, format_compact_summary(expected));
  // Both headings open the formatted text: the first replaces the summary tag, the second is the
  // summary's own first line.
  EXPECT_EQ(r.formatted_summary.rfind("Summary:\nConversation summary:\n", 0), 0u);
  EXPECT_EQ(r.formatted_summary.find("</summary>"), std::string::npos);
  ASSERT_EQ(r.compacted_session.messages.size(), 3u);
  EXPECT_EQ(continuation_of(r.compacted_session),
            kPreamble + r.formatted_summary + "\n\n" + kPreservedLine + "\n" + kResume);
}

TEST(CompactSession, OptionalLinesOmittedAndSystemCountedOnlyInTotal) {
  Session s;
  // Nothing here names a tool, a file, a user request or pending work, so those lines vanish
  // instead of appearing empty. The system message raises the total to 2 without having a role
  // count of its own, and its text still serves as the current work. The assistant message has no
  // blocks but keeps its place in the timeline.
  s.messages = {system_text("setup"), {MessageRole::Assistant, {}, std::nullopt}, user("tail")};
  const auto r = compact_session(s, {1, 0});
  EXPECT_EQ(r.summary, join_lines({
                           "<summary>",
                           "Conversation summary:",
                           "- Scope: 2 earlier messages compacted (user=0, assistant=1, tool=0).",
                           "- Current work: setup",
                           "- Key timeline:",
                           "  - system: setup",
                           "  - assistant: ",
                           "</summary>",
                       }));
}

TEST(CompactSession, CutsRequestsTimelineAndCurrentWork) {
  const std::string long_text = repeat("\u00e9", 250);
  Session s;
  s.messages = {user(long_text)};
  const auto r = compact_session(s, {0, 0});
  // Requests and timeline entries are cut at 160 characters, current work at 200. The two-byte
  // letters show that the limits count characters: 160 of them are already 320 bytes.
  const std::string at160 = repeat("\u00e9", 160) + kEllipsis;
  EXPECT_NE(r.summary.find("- Recent user requests:\n  - " + at160 + "\n"), std::string::npos);
  EXPECT_NE(r.summary.find("- Current work: " + repeat("\u00e9", 200) + kEllipsis + "\n"), std::string::npos);
  EXPECT_NE(r.summary.find("  - user: " + at160 + "\n</summary>"), std::string::npos);
}

TEST(CompactSession, ListsAtMostThreeRequestsAndEightFiles) {
  Session s;
  std::string paths;
  // The letters are a to j in mixed order. Sorting comes before the limit of eight, so p/i.rs and
  // p/j.rs are the ones dropped, whatever their place in the text.
  for (char c : std::string("jbhdafcieg")) paths += std::string(" p/") + c + ".rs";
  s.messages = {user("one" + paths), user("two"), user("three"), user("four next")};
  const auto r = compact_session(s, {0, 0});
  // The oldest request falls off the list, yet its paths still reach the file list, since files
  // are gathered from all summarised messages.
  EXPECT_NE(r.summary.find("- Recent user requests:\n  - two\n  - three\n  - four next\n- Pending work:\n"
                           "  - four next\n- Key files"),
            std::string::npos);
  EXPECT_NE(r.summary.find("- Key files referenced: p/a.rs, p/b.rs, p/c.rs, p/d.rs, p/e.rs, p/f.rs, p/g.rs, p/h.rs.\n"),
            std::string::npos);
}

TEST(CompactSession, SecondCompactionMergesEarlierHighlights) {
  Session s;
  s.messages = {user("alpha"), assistant("beta"), user("gamma")};
  const auto first = compact_session(s, {1, 0});
  ASSERT_EQ(first.removed_message_count, 2u);

  // The session now holds the first summary, gamma, delta and epsilon. With one message preserved,
  // gamma and delta are summarised, and the earlier summary is merged without being counted as
  // removed.
  Session again = first.compacted_session;
  again.messages.push_back(assistant("delta"));
  again.messages.push_back(user("epsilon"));
  const auto second = compact_session(again, {1, 0});
  // Earlier highlights move two spaces to the right under their own heading, so "  - alpha"
  // becomes "    - alpha". The earlier timeline is not carried over: alpha survives as a request,
  // but only gamma and delta have timeline entries.
  EXPECT_EQ(second.summary, join_lines({
                                "<summary>",
                                "Conversation summary:",
                                "- Previously compacted context:",
                                "  - Scope: 2 earlier messages compacted (user=1, assistant=1, tool=0).",
                                "  - Recent user requests:",
                                "    - alpha",
                                "  - Current work: beta",
                                "- Newly compacted context:",
                                "  - Scope: 2 earlier messages compacted (user=1, assistant=1, tool=0).",
                                "  - Recent user requests:",
                                "    - gamma",
                                "  - Current work: delta",
                                "- Key timeline:",
                                "    - user: gamma",
                                "    - assistant: delta",
                                "</summary>",
                            }));
  EXPECT_EQ(second.removed_message_count, 2u);
  ASSERT_EQ(second.compacted_session.messages.size(), 2u);
  EXPECT_EQ(second.compacted_session.messages[1], user("epsilon"));
  // The new continuation reads back as the new summary alone, so repeated compactions do not wrap
  // one preamble inside another.
  EXPECT_EQ(extract_existing_compacted_summary(second.compacted_session.messages[0]), second.formatted_summary);
}

// Every tool result in `s` whose call exists anywhere in `original` must
// have that call in `s` as well.
void expect_no_orphaned_results(const Session& original, const Session& s) {
  // The calls of the original session are needed to tell a result that was separated from its call
  // apart from one that never had a call, which is allowed to stay.
  std::set<std::string> original_calls, calls;
  for (const auto& m : original.messages) {
    for (const auto& b : m.blocks) {
      if (const auto* use = std::get_if<ToolUseBlock>(&b)) original_calls.insert(use->id);
    }
  }
  // Calls are collected in the same pass that checks the results, so a call must also come before
  // its result, not merely be present.
  for (const auto& m : s.messages) {
    for (const auto& b : m.blocks) {
      if (const auto* use = std::get_if<ToolUseBlock>(&b)) calls.insert(use->id);
      const auto* res = std::get_if<ToolResultBlock>(&b);
      if (res && original_calls.count(res->tool_use_id)) {
        EXPECT_TRUE(calls.count(res->tool_use_id)) << res->tool_use_id;
      }
    }
  }
}

TEST(CompactSession, NeverKeepsAToolResultWithoutItsCall) {
  ConversationMessage two_calls{
      MessageRole::Assistant, {ToolUseBlock{"t1", "bash", "{}"}, ToolUseBlock{"t2", "read", "{}"}}, std::nullopt};
  // The first member is the session version, the second its messages.
  const Session earlier_summary{1, {system_text(get_compact_continuation_message("<summary>s</summary>", true, true))}};
  auto after_summary = [&](std::vector<ConversationMessage> tail) {
    Session s = earlier_summary;
    s.messages.insert(s.messages.end(), tail.begin(), tail.end());
    return s;
  };

  struct Case { const char* name; Session session; std::size_t preserve; std::size_t removed; std::size_t kept; };
  // The preserved window grows backwards until every result in it has its call, if that call
  // exists. In the fourth row the window starts with t2's result and widens to t2's call. That
  // brings in t1's result, so it widens again to t1's call, and four messages are kept instead of
  // one. In the last row the earlier summary belongs to neither the removed nor the kept count.
  const Case cases[] = {
      {"window starts with a result", {1, {user("u"), call("t1"), result("t1"), user("v"), assistant("w")}}, 3, 1, 4},
      {"window holds a result further in",
       {1, {user("u"), call("t1"), user("interjection"), result("t1"), assistant("w")}}, 3, 1, 4},
      {"second of two parallel results", {1, {user("u"), two_calls, result("t1"), result("t2", "read")}}, 1, 1, 3},
      {"widening pulls in a further result",
       {1, {user("u"), call("t1"), call("t2"), result("t1"), result("t2")}}, 1, 1, 4},
      {"result without any call is left alone", {1, {user("u"), user("v"), result("ghost")}}, 1, 2, 1},
      {"call already in the window", {1, {user("u"), user("v"), call("t1"), result("t1")}}, 2, 2, 2},
      {"after an earlier summary", after_summary({user("u"), call("t1"), result("t1"), user("v")}), 2, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = compact_session(c.session, {c.preserve, 0});
    EXPECT_EQ(r.removed_message_count, c.removed);
    // The continuation in front accounts for the one extra message. A wrong size has to end the
    // test here, because the loop below indexes by the kept count.
    ASSERT_EQ(r.compacted_session.messages.size(), c.kept + 1);
    const auto& in = c.session.messages;
    // Kept messages are matched from the end of the input. In the first row 5 - 4 + 0 = 1, so the
    // first kept message is t1's call.
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(r.compacted_session.messages[i + 1], in[in.size() - c.kept + i]);
    expect_no_orphaned_results(c.session, r.compacted_session);
  }
}

// One message more than the preserved one looks like enough to compact, but the result pulls its
// call into the window and nothing remains to summarise. The session must then come back as it
// was. The second session shows that an existing summary is not rebuilt when there is nothing new
// to add to it.
TEST(CompactSession, NothingLeftToSummariseAfterWideningLeavesSessionAlone) {
  const Session plain{1, {call("t1"), result("t1")}};
  const Session summarised{
      1, {system_text(get_compact_continuation_message("<summary>s</summary>", true, true)), call("t1"), result("t1")}};
  for (const Session& s : {plain, summarised}) {
    const auto r = compact_session(s, {1, 0});
    EXPECT_EQ(r.compacted_session, s);
    EXPECT_EQ(r.removed_message_count, 0u);
    EXPECT_EQ(r.summary, "");
    EXPECT_EQ(r.formatted_summary, "");
  }
}

}  // namespace
}  // namespace runtime
