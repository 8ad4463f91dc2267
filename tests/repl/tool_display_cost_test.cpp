// What showing a tool's answer costs: a file tool's answer carries the old
// text and a patch of up to millions of lines, of which a block shows a
// few lines. The block is the one the answer's shown parts give, and it is
// made without a document of every line.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "counting_new.hpp"
#include "repl/tool_display.hpp"
#include "repl/tool_executor.hpp"
#include "support/files.hpp"
#include "support/json_write.hpp"

namespace tarvik {
namespace {

using nlohmann::json;

json patch_lines(std::size_t count) {
  json lines = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    lines.push_back("-    int value" + std::to_string(i) + " = compute(x, y); // \"old\"");
    lines.push_back("+    int value" + std::to_string(i) + " = calc(x, y); // \"new\"");
  }
  return lines;
}

std::string big_text(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "    int value = compute(x, y); // \"quoted\" \x01\n";
  return out;
}

TEST(ToolDisplayCost, ALargeAnswerShowsWhatItsShownPartsShow) {
  const std::size_t many = 200000;  // some 12 MB of patch
  json edit_small = {{"filePath", "/w/f.c"}, {"oldString", "compute"}, {"newString", "calc"}, {"replaceAll", true},
                     {"structuredPatch", json::array({{{"oldStart", 1}, {"newStart", 1}, {"lines", patch_lines(40)}},
                                                      {{"oldStart", 9}, {"newStart", 9}, {"lines", patch_lines(3)}}})}};
  json edit_large = edit_small;
  edit_large["originalFile"] = big_text(std::size_t{8} << 20);
  edit_large["structuredPatch"][0]["lines"] = patch_lines(many);
  edit_large["structuredPatch"].push_back({{"oldStart", 99}, {"newStart", 99}, {"lines", patch_lines(many)}});

  // One line of a minified file, megabytes long, is shown by its start.
  json long_line_small = edit_small;
  long_line_small["structuredPatch"] =
      json::array({{{"oldStart", 1}, {"newStart", 1}, {"lines", json::array({"-" + std::string(5000, 'a')})}}});
  json long_line_large = long_line_small;
  long_line_large["structuredPatch"][0]["lines"][0] = "-" + std::string(std::size_t{3} << 20, 'a');

  json write_small = {{"type", "update"}, {"filePath", "/w/f.c"}, {"content", "a\nb\nc\n"},
                      {"structuredPatch", json::array()}};
  json write_large = write_small;
  write_large["originalFile"] = big_text(std::size_t{8} << 20);

  json read_small = {{"type", "text"},
                     {"file", {{"filePath", "/w/f.c"}, {"content", big_text(20000)}, {"numLines", 9}, {"startLine", 1},
                               {"totalLines", 9}}}};
  json read_large = read_small;
  read_large["file"]["content"] = big_text(std::size_t{6} << 20);

  json shell_small = {{"stdout", big_text(20000)}, {"stderr", ""}};
  json shell_large = {{"stdout", big_text(std::size_t{2} << 20)}, {"stderr", ""}};

  // What showing may ask for at most: the old text is stepped over and the
  // patch read for its first lines; of a long line only its head is read.
  // The strings a block shows the start of (a command's output, a read's
  // lines) are read whole, unbounded here.
  constexpr std::size_t kUnbounded = 0;
  const struct {
    const char* what;
    const char* tool;
    json small;
    json large;
    std::size_t most;
  } rows[] = {
      {"an edit of every line", "edit_file", edit_small, edit_large, std::size_t{1} << 20},
      {"an edit of a long line", "edit_file", long_line_small, long_line_large, std::size_t{2} << 20},
      {"a write over a large file", "write_file", write_small, write_large, std::size_t{1} << 20},
      {"a read of many lines", "read_file", read_small, read_large, kUnbounded},
      {"a command's long output", "bash", shell_small, shell_large, kUnbounded},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string small = support::to_compact(row.small);
    const std::string large = support::to_compact(row.large);
    ASSERT_GT(large.size(), std::size_t{2} << 20);
    const std::string expected = format_tool_result(row.tool, small, false);
    counted = 0;
    counting = true;
    const std::string shown = format_tool_result(row.tool, large, false);
    counting = false;
    EXPECT_EQ(shown, expected);
    if (row.most != kUnbounded) {
      EXPECT_LE(counted, row.most) << "asked " << counted << " to show " << large.size() << " bytes";
    }
  }
}

// A long string inside a large answer is read by its head only, cut after
// a whole escape and a whole character whatever it holds: the block is the
// one its first characters give.
TEST(ToolDisplayCost, ALongNestedStringIsShownByItsHeadWhateverItHolds) {
  const std::string fills[] = {"a", "\xc3\xa9", "\x01", "\"\\", "\xf0\x9f\x98\x80", "a\xf0\x9f\x98\x80\x01"};
  for (const std::string& fill : fills) {
    for (const bool ascii : {false, true}) {  // a character as itself or as escapes (a surrogate pair)
      for (const std::string lead : {"", "x", "xy", "xyz\\"}) {
        SCOPED_TRACE(testing::Message() << "fill " << json(fill).dump() << " ascii " << ascii << " lead " << lead.size());
        std::string line = lead;
        while (line.size() < (std::size_t{3} << 20)) line += fill;
        const auto answer = [&](const std::string& text) {
          return json{{"note", "n"}, {"data", {{"line", text}}}}.dump(-1, ' ', ascii);
        };
        const std::string large = answer(line);
        // What a whole read gives once the string is cut as the display
        // cuts it: its first 16,384 characters and an ellipsis.
        std::size_t bytes = 0;
        for (std::size_t chars = 0; chars < 16384; ++chars) {
          do ++bytes;
          while (bytes < line.size() && (static_cast<unsigned char>(line[bytes]) & 0xC0) == 0x80);
        }
        const std::string small = answer(line.substr(0, bytes) + "\u2026");
        counted = 0;
        counting = true;
        const std::string shown = format_tool_result("mcp__x__y", large, false);
        counting = false;
        EXPECT_EQ(shown, format_tool_result("mcp__x__y", small, false));
        EXPECT_LE(counted, std::size_t{2} << 20);
      }
    }
  }
}

// A payload too large to read whole that is not JSON, or is cut short, is
// shown as the text it is, as a small one is.
TEST(ToolDisplayCost, ALargeTextThatIsNotJsonIsShownAsText) {
  const std::string not_json = "plain " + big_text(std::size_t{2} << 20);
  const std::string cut = support::to_compact(json{{"stdout", big_text(std::size_t{2} << 20)}}).substr(0, 3u << 20 >> 1);
  for (const auto& text : {not_json, cut}) {
    const std::string shown = format_tool_result("mcp__x__y", text, false);
    EXPECT_NE(shown.find("mcp__x__y"), std::string::npos);
    EXPECT_NE(shown.find(text.substr(0, 20)), std::string::npos);
  }
}

// A file tool's call holds the model's input once on its way through the
// gate to the tool: the document the gate reads it into is the tool's, and
// goes once the tool has its record, before the tool reads the file and
// builds its answer (which carries the text again). A whole file to write
// would otherwise be held two times more than the tool needs.
TEST(ToolCallCost, AWriteHoldsItsInputOnceWhileItWorks) {
  auto dir = support::TempDir::create("call-cost").value();
  const auto workspace = std::filesystem::canonical(dir.path());
  agent_test::CwdScope in_workspace(workspace);
  auto registry = tools::GlobalToolRegistry::with_plugin_tools({});
  ASSERT_TRUE(registry) << registry.error().message;
  CliToolExecutor executor(std::move(*registry), std::nullopt, /*emit_output=*/false, nullptr);
  const std::size_t bytes = std::size_t{4} << 20;
  std::string content;
  while (content.size() < bytes) content += "word ";  // one long line
  const struct {
    const char* what;
    std::string old_text;  // none: a new file
  } rows[] = {{"a new file", ""}, {"over a file", "old\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto path = workspace / (std::string(row.what) + ".txt");
    if (!row.old_text.empty()) {
      ASSERT_TRUE(support::write_file_atomic(path, row.old_text));
    }
    const std::string input = support::to_compact(json{{"path", path.string()}, {"content", content}});
    start_counting();
    const auto outcome = executor.execute_with_id("toolu_1", "write_file", input);
    counting = false;
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The answer, the tool's record of the content, and a little more.
    const auto at_most = static_cast<std::int64_t>(outcome->size() + bytes + bytes / 2);
    EXPECT_LE(most_held, at_most) << "held " << most_held << " for an answer of " << outcome->size();
  }
}

}  // namespace
}  // namespace tarvik
