/*
 * Pins what the terminal shows for a tool call: the framed header when it starts, and the result
 * block when it ends. Both pick a layout from the tool's name, read their fields from JSON text
 * and fall back to defaults or plain text when that text doesn't fit. The small text helpers they
 * are checked alongside do the cutting, indenting and patch previews. The last tests cover
 * push_output_block, which turns a reply's blocks into events, a pending tool call and rendered
 * output. Expected strings carry the escape codes byte for byte.
 */
#include "repl/tool_display.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvik {
namespace {

using nlohmann::json;

const std::string kOk = "\x1b[1;32m✓\x1b[0m";
const std::string kFail = "\x1b[1;31m✗\x1b[0m";
const std::string kNotice = "\x1b[2m… output truncated for display; full result preserved in session.\x1b[0m";

// Takes a string rather than a char because the border piece "─" is several bytes long.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Each line ends with a line break, the last one too, so numbered_lines(60) followed by the notice
// puts the notice on a line of its own.
std::string numbered_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

// The frame around a detail line, as the terminal receives it.
std::string framed(const std::string& name, const std::string& detail) {
  // The lower border has eight rules more than the name has bytes, so "bash" gets 12. Counting by
  // size() holds for the ASCII names used with this helper.
  return "\x1b[38;5;245m╭─ \x1b[1;36m" + name + "\x1b[0;38;5;245m ─╮\x1b[0m\n\x1b[38;5;245m│\x1b[0m " + detail +
         "\n\x1b[38;5;245m╰" + repeat("─", name.size() + 8) + "╯\x1b[0m";
}

TEST(ToolDisplayText, SummaryTruncationAndVisibleLines) {
  EXPECT_EQ(truncate_for_summary("abc", 3), "abc");
  EXPECT_EQ(truncate_for_summary("abcd", 3), "abc…");
  EXPECT_EQ(truncate_for_summary("ééé", 2), "éé…");  // characters, not bytes
  // Lines holding only white space are skipped and the carriage return is dropped, but the
  // indentation of the line found is kept.
  EXPECT_EQ(first_visible_line("\n  \r\n  x y\r\nz"), "  x y");
  // When no line is visible the text comes back unchanged rather than empty.
  EXPECT_EQ(first_visible_line(" \n\t"), " \n\t");
  // A payload that parses is written again in compact form, with its keys in sorted order; one
  // that doesn't parse is only trimmed.
  EXPECT_EQ(summarize_tool_payload(R"({ "b": 1, "a": [1, 2] })"), R"({"a":[1,2],"b":1})");
  EXPECT_EQ(summarize_tool_payload("  bare word \n"), "bare word");
  // The summary keeps 96 characters, and the ellipsis comes on top of that limit.
  EXPECT_EQ(summarize_tool_payload(repeat("x", 100)), repeat("x", 96) + "…");
  // The empty line in the middle is indented like the others, while the final line break doesn't
  // start one more line.
  EXPECT_EQ(indent_block("a\n\nb\n"), "    a\n    \n    b");
  EXPECT_EQ(indent_block(""), "");
}

TEST(ToolDisplayText, PathAndPatchPreview) {
  // With both keys there, file_path wins over path.
  EXPECT_EQ(extract_tool_path(json{{"path", "p"}, {"file_path", "f"}}), "f");
  EXPECT_EQ(extract_tool_path(json{{"filePath", 3}, {"path", "p"}}), "?");  // presence decides
  EXPECT_EQ(extract_tool_path(json("x")), "?");
  EXPECT_EQ(format_patch_preview("", ""), std::nullopt);
  // Each side is shown by its first visible line. One empty side still gets its bare mark; only
  // when both are empty is there no preview at all.
  EXPECT_EQ(format_patch_preview("\nold line\nmore", ""),
            "\x1b[38;5;203m- old line\x1b[0m\n\x1b[38;5;70m+ \x1b[0m");
  EXPECT_EQ(format_patch_preview(repeat("o", 80), "n"),
            "\x1b[38;5;203m- " + repeat("o", 72) + "…\x1b[0m\n\x1b[38;5;70m+ n\x1b[0m");
}

TEST(ToolDisplayText, OutputTruncation) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t lines;
    std::size_t chars;
    std::string expected;
  };
  const std::string sixty = numbered_lines(60);
  // Line breaks between kept lines use up the character limit. With a limit of 6, "abc" and its
  // break take 4, so "defgh" has room for "de". A text of exactly the line limit loses only its
  // final break and gets no notice.
  const Case cases[] = {
      {"only line breaks", "\n\n\n", 60, 4000, ""},
      {"trailing breaks dropped", "a\nb\n\n", 60, 4000, "a\nb"},
      {"exactly the line limit", sixty, 60, 4000, sixty.substr(0, sixty.size() - 1)},
      {"one line over", numbered_lines(61), 60, 4000, sixty + kNotice},
      {"one long line", repeat("x", 5000), 60, 4000, repeat("x", 4000) + "\n" + kNotice},
      // "abc" (3) + "\n" + "de" fills 6 characters; the third line has no room.
      {"separator counts", "abc\nde\nf", 10, 6, "abc\nde\n" + kNotice},
      {"line cut to the room left", "abc\ndefgh", 10, 6, "abc\nde\n" + kNotice},
      // Only "\n" is stripped from the end, so the last "\r" stays, and a
      // carriage return never reaches the terminal raw.
      {"crlf lines", "a\r\nb\r\n", 60, 4000, "a\nb\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_output_for_display(c.text, c.lines, c.chars), c.expected);
  }
  // The size is in bytes: the ellipsis counts as 3 and each of the two escape codes as 4.
  EXPECT_EQ(kNotice.size(), 75u);
}

TEST(ToolCallStart, HeadersByFamily) {
  struct Case {
    const char* name;
    std::string tool;
    std::string input;
    std::string detail;
  };
  const std::string chip = "\x1b[48;5;236;38;5;255m";
  // Each family answers to both spellings of its tool, such as bash and Bash, and the frame shows
  // the name as it was called. Missing or unreadable input still gives a header: "?" for a path,
  // pattern or query, "." for the search folder, 0 for the line count. A command of 160 characters
  // is shown whole; only a longer one gets the ellipsis.
  const Case cases[] = {
      {"shell", "bash", R"({"command":"ls -la"})", chip + " $ ls -la \x1b[0m"},
      {"shell, empty command", "bash", R"({"command":""})", ""},
      {"shell, input not JSON", "Bash", "ls", ""},
      {"shell, long command", "bash", json{{"command", repeat("c", 200)}}.dump(),
       chip + " $ " + repeat("c", 160) + "… \x1b[0m"},
      {"shell, command of the limit", "bash", json{{"command", repeat("c", 160)}}.dump(),
       chip + " $ " + repeat("c", 160) + " \x1b[0m"},
      {"read", "read_file", R"({"path":"src/a.cpp"})", "\x1b[2m📄 Reading src/a.cpp…\x1b[0m"},
      {"read, input not JSON", "Read", "oops", "\x1b[2m📄 Reading ?…\x1b[0m"},
      {"write", "write_file", R"({"file_path":"a.txt","content":"1\n2\n3\n"})",
       "\x1b[1;32m✏️ Writing a.txt\x1b[0m \x1b[2m(3 lines)\x1b[0m"},
      {"write without content", "Write", R"({"path":"a.txt"})",
       "\x1b[1;32m✏️ Writing a.txt\x1b[0m \x1b[2m(0 lines)\x1b[0m"},
      {"edit", "edit_file", R"({"path":"a","old_string":"x = 1","new_string":"x = 2"})",
       "\x1b[1;33m📝 Editing a\x1b[0m\n\x1b[38;5;203m- x = 1\x1b[0m\n\x1b[38;5;70m+ x = 2\x1b[0m"},
      {"edit, camel-case fallback", "Edit", R"({"path":"a","oldString":"o","newString":"n"})",
       "\x1b[1;33m📝 Editing a\x1b[0m\n\x1b[38;5;203m- o\x1b[0m\n\x1b[38;5;70m+ n\x1b[0m"},
      // old_string is there but not text: no fallback to oldString.
      {"edit, snake key holds a number", "Edit", R"({"path":"a","old_string":5,"oldString":"o","new_string":"n"})",
       "\x1b[1;33m📝 Editing a\x1b[0m\n\x1b[38;5;203m- \x1b[0m\n\x1b[38;5;70m+ n\x1b[0m"},
      {"edit, no texts", "Edit", R"({"path":"a"})", "\x1b[1;33m📝 Editing a\x1b[0m"},
      {"glob", "glob_search", R"({"pattern":"**/*.rs","path":"src"})", "🔎 Glob **/*.rs\n\x1b[2min src\x1b[0m"},
      {"grep defaults", "Grep", "{}", "🔎 Grep ?\n\x1b[2min .\x1b[0m"},
      {"web search", "web_search", R"({"query":"tarvik docs"})", "tarvik docs"},
      {"web search without query", "WebSearch", "{}", "?"},
      {"other", "TodoWrite", R"({ "todos" : [] })", R"({"todos":[]})"},
      {"other, bare word", "Custom", "  word  ", "word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_tool_call_start(c.tool, c.input), framed(c.tool, c.detail));
  }
}

TEST(ToolCallStart, BashBorderIsTwelveRules) {
  // The input has no command, so the border's width can't come from the detail line.
  const std::string header = format_tool_call_start("bash", "{}");
  EXPECT_NE(header.find("╰" + repeat("─", 12) + "╯"), std::string::npos);
  EXPECT_EQ(header.find("╰" + repeat("─", 13)), std::string::npos);
}

TEST(ToolCallStart, ModelControlledTextCannotDriveTheTerminal) {
  // An escape sequence inside the command (clear screen) and in the tool
  // name arrive as JSON escapes; only our own styling may carry ESC.
  const std::string header =
      format_tool_call_start("evil\x1b]0;x\x07", R"({"command":"echo \u001b[2J\u0007hi\tthere"})");
  // The ESC is replaced by U+FFFD and the rest of the sequence stays as ordinary visible text, so
  // the user can still see what the command holds.
  const std::string plain = format_tool_call_start("bash", R"({"command":"echo \u001b[2Jhi"})");
  EXPECT_NE(plain.find(" $ echo \xEF\xBF\xBD[2Jhi "), std::string::npos);
  // The header as a whole is searched, because control characters were put in the tool's name as
  // well as in its input.
  EXPECT_EQ(header.find("\x07"), std::string::npos);
  EXPECT_EQ(header.find("\x1b]"), std::string::npos);
  // In output too the ESC is replaced, while "\r\n" becomes a plain line break.
  const std::string result = format_tool_result("bash", R"({"stdout":"a\u001b[31mred\r\nb"})", false);
  EXPECT_EQ(result, kOk + " \x1b[38;5;245mbash\x1b[0m\n\na\xEF\xBF\xBD[31mred\nb");
}

TEST(ToolResult, ErrorsShowTheFailureMarkAndSummary) {
  // An error with blank text gives the header line alone, with no empty coloured line below it.
  EXPECT_EQ(format_tool_result("bash", "  \n ", true), kFail + " \x1b[38;5;245mbash\x1b[0m");
  EXPECT_EQ(format_tool_result("read_file", "  no such file\n", true),
            kFail + " \x1b[38;5;245mread_file\x1b[0m\n\x1b[38;5;203mno such file\x1b[0m");
  // Error text is trimmed and cut at 160 characters, more than the 96 of a call's summary.
  EXPECT_EQ(format_tool_result("x", repeat("e", 170), true),
            kFail + " \x1b[38;5;245mx\x1b[0m\n\x1b[38;5;203m" + repeat("e", 160) + "…\x1b[0m");
  // An error is never parsed: JSON text is shown as it is.
  EXPECT_EQ(format_tool_result("bash", R"({"stdout":"x"})", true),
            kFail + " \x1b[38;5;245mbash\x1b[0m\n\x1b[38;5;203m{\"stdout\":\"x\"}\x1b[0m");
}

TEST(ToolResult, BlocksByFamily) {
  struct Case {
    const char* name;
    std::string tool;
    std::string output;
    std::string expected;
  };
  const std::string grey = "\x1b[38;5;245m";
  const std::string reset = "\x1b[0m";
  // Shows the limits on a patch: six lines from a hunk and two hunks. The number 4 is skipped
  // without using up a line, so the first hunk ends at "f" and "g" is dropped; the third hunk is
  // never reached. The lists of one string are spelled json::array because a braced list with a
  // single string may be taken as the string itself.
  const std::string hunks = json{{"filePath", "m.cpp"},
                                 {"structuredPatch",
                                  {{{"lines", {"-a", "+b", " c", 4, "d", "e", "f", "g"}}},
                                   {{"lines", json::array({"+x"})}},
                                   {{"lines", json::array({"+never"})}}}}}
                                .dump();
  // The last line read is start + count - 1, so 10 and 5 give 10-14, and it never falls below the
  // start. A startLine of 2.0 isn't an integer and counts as missing, hence 1-3. A
  // backgroundTaskId decides by being there, even when empty. A malformed first hunk gives the
  // header alone, with no fallback to the old and new text. The glob list shows eight names and
  // skips the number, while its count comes from numFiles. A null numMatches counts as missing, so
  // numLines is used.
  const Case cases[] = {
      {"shell, stdout and stderr", "bash", R"({"stdout":"out\n","stderr":"warn","returnCodeInterpretation":"exit 1"})",
       kOk + " " + grey + "bash" + reset + " exit 1\n\nout\n\n\x1b[38;5;203mwarn" + reset},
      {"shell, blank streams", "Bash", R"({"stdout":"  \n","stderr":""})", kOk + " " + grey + "bash" + reset},
      {"shell, backgrounded wins", "bash", R"({"backgroundTaskId":"","returnCodeInterpretation":"x"})",
       kOk + " " + grey + "bash" + reset + " backgrounded ()"},
      {"read", "read_file",
       R"({"type":"text","file":{"filePath":"a.txt","content":"one\ntwo","startLine":10,"numLines":5,"totalLines":99}})",
       kOk + " \x1b[2m📄 Read a.txt (lines 10-14 of 99)" + reset + "\none\ntwo"},
      {"read without counts", "Read", R"({"file":{"filePath":"a.txt"}})",
       kOk + " \x1b[2m📄 Read a.txt (lines 1-1 of 0)" + reset + "\n"},
      {"read, total defaults to num", "Read", R"({"path":"b","numLines":3,"startLine":2.0})",
       kOk + " \x1b[2m📄 Read b (lines 1-3 of 3)" + reset + "\n"},
      {"write create", "write_file", R"({"type":"create","filePath":"n.txt","content":"a\nb"})",
       kOk + " \x1b[1;32m✏️ Wrote n.txt" + reset + " \x1b[2m(2 lines)" + reset},
      {"write update", "Write", R"({"type":"update","filePath":"n.txt","content":""})",
       kOk + " \x1b[1;32m✏️ Updated n.txt" + reset + " \x1b[2m(0 lines)" + reset},
      {"write, type missing", "Write", R"({"filePath":"n.txt"})",
       kOk + " \x1b[1;32m✏️ Updated n.txt" + reset + " \x1b[2m(0 lines)" + reset},
      {"edit, structured patch", "edit_file", hunks,
       kOk + " \x1b[1;33m📝 Edited m.cpp" + reset +
           "\n\x1b[38;5;203m-a\x1b[0m\n\x1b[38;5;70m+b\x1b[0m\n c\nd\ne\nf\n\x1b[38;5;70m+x\x1b[0m"},
      {"edit, empty patch falls back", "Edit",
       R"({"filePath":"m","structuredPatch":[],"oldString":"o","newString":"n","replaceAll":true})",
       kOk + " \x1b[1;33m📝 Edited m (replace all)" + reset + "\n\x1b[38;5;203m- o\x1b[0m\n\x1b[38;5;70m+ n\x1b[0m"},
      {"edit, first hunk malformed", "Edit",
       R"({"filePath":"m","structuredPatch":[{"start":1},{"lines":["+x"]}],"old_string":"o"})",
       kOk + " \x1b[1;33m📝 Edited m" + reset},
      {"glob", "glob_search", R"({"numFiles":10,"filenames":["a","b",3,"c","d","e","f","g","h","i"]})",
       kOk + " " + grey + "glob_search" + reset + " matched 10 files\na\nb\nc\nd\ne\nf\ng\nh"},
      {"glob, nothing", "Glob", "{}", kOk + " " + grey + "glob_search" + reset + " matched 0 files"},
      {"grep content", "grep_search", R"({"numMatches":2,"numFiles":1,"content":"a:1\na:2\n","filenames":["a"]})",
       kOk + " " + grey + "grep_search" + reset + " 2 matches across 1 files\na:1\na:2"},
      {"grep names", "Grep", R"({"numFiles":1,"content":"  ","filenames":["a"]})",
       kOk + " " + grey + "grep_search" + reset + " matched 1 files\na"},
      {"grep lines", "grep_search",
       R"({"mode":"content","numFiles":2,"numLines":3,"numMatches":null,"content":"a:1:x\nb:4:x\nb:9:x","filenames":[]})",
       kOk + " " + grey + "grep_search" + reset + " 3 lines across 2 files\na:1:x\nb:4:x\nb:9:x"},
      {"grep count", "grep_search", R"({"mode":"count","numFiles":0,"numMatches":0,"content":null,"filenames":[]})",
       kOk + " " + grey + "grep_search" + reset + " 0 matches across 0 files"},
      {"generic object", "Custom", R"({"a":1})", kOk + " " + grey + "Custom" + reset + "\n{\n  \"a\": 1\n}"},
      {"generic number", "name", "42", kOk + " " + grey + "name:" + reset + " 42"},
      {"generic text", "web_search", "found it", kOk + " " + grey + "web_search:" + reset + " found it"},
      {"generic only line breaks", "name", "\n\n", kOk + " " + grey + "name" + reset},
      {"generic null", "name", "null", kOk + " " + grey + "name" + reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_tool_result(c.tool, c.output, false), c.expected);
  }
}

TEST(ToolResult, LongOutputIsCutWithTheNotice) {
  const std::string stdout_text = numbered_lines(61);
  const std::string block = format_tool_result("bash", json{{"stdout", stdout_text}}.dump(), false);
  // The 61st line is dropped and the notice takes its place.
  EXPECT_EQ(block, kOk + " \x1b[38;5;245mbash\x1b[0m\n\n" + numbered_lines(60) + kNotice);
  // The read family has room for 80 lines.
  const std::string read = format_tool_result("Read", json{{"content", numbered_lines(80)}}.dump(), false);
  // Eighty lines are exactly at the limit, so they must pass without the notice; under the shell's
  // limit of 60 they would have been cut.
  EXPECT_EQ(read.find(kNotice), std::string::npos);
}

TEST(PushOutputBlock, StreamingDecidesAnEmptyInputAndTextIsRenderedOnce) {
  // A temporary file stands for the terminal, so what was rendered can be read back.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::vector<runtime::AssistantEvent> events;
  std::optional<PendingToolCall> pending;

  // Empty text neither makes an event nor writes a byte.
  ASSERT_TRUE(push_output_block(api::OutputText{""}, out, events, pending, true));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(std::ftell(out), 0);

  ASSERT_TRUE(push_output_block(api::OutputText{"**hi**"}, out, events, pending, false));
  ASSERT_EQ(events.size(), 1u);
  // The event keeps the text with its Markdown marks, since it is what the model said; only the
  // stream gets the rendered form, checked below.
  EXPECT_EQ(events[0], runtime::AssistantEvent(runtime::TextDelta{"**hi**"}));  // unrendered
  // The position after writing is the number of bytes written, so it has to be taken before the
  // rewind.
  std::string written(static_cast<std::size_t>(std::ftell(out)), '\0');
  // C streams need a positioning call between writing and reading, which the rewind provides.
  std::rewind(out);
  ASSERT_EQ(std::fread(written.data(), 1, written.size(), out), written.size());
  EXPECT_NE(written.find("hi"), std::string::npos);
  EXPECT_EQ(written.find("**"), std::string::npos);
  std::fclose(out);

  // The last argument says that the reply is streaming. An empty object is then recorded as an
  // empty string, while without streaming it stays "{}". The stream is null here, so a tool call
  // must be taken in without writing.
  ASSERT_TRUE(push_output_block(api::OutputToolUse{"t1", "bash", json::object()}, nullptr, events, pending, true));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->input, "");
  ASSERT_TRUE(push_output_block(api::OutputToolUse{"t2", "bash", json::object()}, nullptr, events, pending, false));
  // The second call replaces the one still pending.
  EXPECT_EQ(pending->id, "t2");
  EXPECT_EQ(pending->input, "{}");
  ASSERT_TRUE(push_output_block(api::OutputThinking{"hmm", std::nullopt}, nullptr, events, pending, true));
  // Tool calls and thinking add no event here, so the text delta is still the only one.
  EXPECT_EQ(events.size(), 1u);
}

TEST(PushOutputBlock, AWriteFailureAddsNothing) {
  // On Linux each write to /dev/full fails for lack of space. C streams buffer, so a text this
  // short fails only when it is flushed: the error can be reported in time only if
  // push_output_block flushes before it returns.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  std::vector<runtime::AssistantEvent> events;
  std::optional<PendingToolCall> pending;
  auto pushed = push_output_block(api::OutputText{"text"}, full, events, pending, true);
  // Closed before the checks, because a failing ASSERT leaves the function at once.
  std::fclose(full);
  ASSERT_FALSE(pushed);
  EXPECT_NE(pushed.error().message.find("No space left"), std::string::npos) << pushed.error().message;
  // The event must not be there when its text couldn't be shown.
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tarvik
