/*
 * Checks how tool calls turn into results and events. The first tests feed extract_diff answer
 * texts, then compare the serialised event of the diff it reads with one built from a separate
 * JSON parse. The others run calls through a ChannelToolExecutor made by the fixture, then drain
 * the channel and pick out events by type. The executor and the test share state through pointers
 * in the channel's link, such as the queue of announced call ids, so a test fills these in first
 * and reads them again after the call.
 */
#include "orchestrator/worker_executor.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "env_scope.hpp"
#include "support/files.hpp"
#include "worker_test_support.hpp"

namespace orchestrator::worker {
namespace {

using nlohmann::json;
using worker_test::LinkedChannel;
using worker_test::only;

// Shell calls start bash, which reads start-up files from HOME; a temporary HOME keeps the user's
// own settings out of the results.
class WorkerExecutor : public testing::Test {
 protected:
  // Members are built in declaration order before this body runs, so dir already has a path. They
  // are destroyed in reverse, so env goes while the directory still exists.
  WorkerExecutor() { env.set("HOME", dir.path().string()); }

  ChannelToolExecutor make(const LinkedChannel& channel) {
    auto registry = tools::GlobalToolRegistry::with_plugin_tools({});
    // EXPECT, not ASSERT: gtest's fatal assertions need a function that returns void.
    EXPECT_TRUE(registry);
    return ChannelToolExecutor(channel.link, std::make_shared<const tools::GlobalToolRegistry>(std::move(*registry)),
                               std::nullopt, dir.path());
  }

  support::TempDir dir = support::TempDir::create("worker-exec").value();
  testing_support::EnvScope env;
};

TEST(ExtractDiff, ReadsTheStructuredPatchOrGivesNone) {
  struct Case {
    const char* name;
    std::string output;
    bool present;
    std::uint64_t added, removed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> starts;  // old, new
  };
  // The first row has two "+" lines and one "-" line, so added is 2 and removed 1; " k" and ""
  // count for neither. A start that is negative or absent becomes 1. An empty patch is still a
  // diff, with no hunks, but one hunk without a lines array makes the whole answer give none, even
  // next to a good hunk. Where "lines" comes twice, "+x" from the first array is not counted
  // either.
  const Case cases[] = {
      {"one hunk", R"({"filePath":"a.txt","structuredPatch":[{"oldStart":2,"newStart":3,"lines":[" k","-old","+new","+more",""]}]})",
       true, 2, 1, {{2, 3}}},
      {"negative start is 1", R"({"structuredPatch":[{"oldStart":-3,"lines":["x"]}]})", true, 0, 0, {{1, 1}}},
      {"empty patch", R"({"filePath":"a","structuredPatch":[]})", true, 0, 0, {}},
      {"a hunk without lines", R"({"structuredPatch":[{"oldStart":1},{"lines":[]}]})", false, 0, 0, {}},
      {"not JSON", "done\n[Note: file was reformatted by an external tool after write]", false, 0, 0, {}},
      {"no patch", R"({"filePath":"a"})", false, 0, 0, {}},
      {"members in any order, others stepped over, a key given twice read last",
       R"({"structuredPatch":[{"lines":["+x"],"extra":{"a":[1,{"b":null}]},"lines":["-y",7,"+z"],"newStart":4}],"type":"update","filePath":"b"})",
       true, 1, 1, {{1, 4}}},
      {"a hunk that is not an object", R"({"structuredPatch":[["+x"]]})", false, 0, 0, {}},
      {"lines that are not an array", R"({"structuredPatch":[{"lines":{"0":"+x"}}]})", false, 0, 0, {}},
      {"a patch that is not an array", R"({"structuredPatch":{"lines":[]}})", false, 0, 0, {}},
      {"cut short", R"({"filePath":"a","structuredPatch":[{"lines":["+x")", false, 0, 0, {}},
      {"not an object", R"([{"structuredPatch":[]}])", false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto diff = extract_diff(c.output);
    // Fatal, since the code below dereferences diff; rows that expect none stop at the next line.
    ASSERT_EQ(diff.has_value(), c.present);
    if (!diff) continue;
    EXPECT_EQ(diff->added, c.added);
    EXPECT_EQ(diff->removed, c.removed);
    ASSERT_EQ(diff->hunks.size(), c.starts.size());
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_EQ(diff->hunks[i].old_start, c.starts[i].first);
      EXPECT_EQ(diff->hunks[i].new_start, c.starts[i].second);
    }
  }
  const auto first = extract_diff(cases[0].output);
  const auto lines = events::diff_lines(*first, first->hunks[0]);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].kind, events::DiffLineKind::Context);
  EXPECT_EQ(lines[0].text, "k");
  EXPECT_EQ(lines[1].kind, events::DiffLineKind::Removed);
  EXPECT_EQ(lines[1].text, "old");
  EXPECT_EQ(lines[2].kind, events::DiffLineKind::Added);
  // An empty element is kept as a line with empty text, which is why five lines come back and not
  // four.
  EXPECT_EQ(lines[4].text, "");

  // A patch of a large edit, every line of it read, with its escapes.
  std::string big = R"({"filePath":"big.txt","structuredPatch":[)";
  // 200 hunks of 500 pairs give 100,000 added and 100,000 removed lines. The last hunk has h =
  // 199, so it starts at 199 * 1000 + 1 = 199001, and its 1000 lines end with the pair at 998 and
  // 999.
  constexpr int kHunks = 200, kPairs = 500;
  for (int h = 0; h < kHunks; ++h) {
    big += (h > 0 ? ",{" : "{") + fmt::format(R"("oldStart":{},"newStart":{},"lines":[)", h * 1000 + 1, h * 1000 + 1);
    for (int i = 0; i < kPairs; ++i) big += (i > 0 ? "," : "") + std::string(R"("-a \"q\" \\","+b\tc")");
    big += "]}";
  }
  big += "]}";
  const auto diff = extract_diff(big);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->file_path, "big.txt");
  EXPECT_EQ(diff->added, std::uint64_t{kHunks} * kPairs);
  EXPECT_EQ(diff->removed, std::uint64_t{kHunks} * kPairs);
  ASSERT_EQ(diff->hunks.size(), std::size_t{kHunks});
  EXPECT_EQ(diff->hunks[199].old_start, 199001u);
  const auto last = events::diff_lines(*diff, diff->hunks[199]);
  ASSERT_EQ(last.size(), std::size_t{kPairs} * 2);
  EXPECT_EQ(last[998].text, "a \"q\" \\");
  EXPECT_EQ(last[999].text, "b\tc");

  // Of a key given twice, the last array's lines, elements that are not
  // text passed over.
  const auto twice = extract_diff(cases[6].output);
  ASSERT_TRUE(twice);
  const auto kept = events::diff_lines(*twice, twice->hunks[0]);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, "y");
  EXPECT_EQ(kept[1].kind, events::DiffLineKind::Added);
}

// The lines a document of the answer gives each hunk: what the event of a
// diff read from the answer must carry.
events::DiffInfo held_lines_of(const std::string& answer, const events::DiffInfo& read) {
  // Path and counts are copied from the diff under test; the starts and lines come from the second
  // parse, so the hunks are what the comparison checks.
  events::DiffInfo held{read.file_path, read.added, read.removed, {}, {}};
  const json document = json::parse(answer);
  for (const auto& hunk : document["structuredPatch"]) {
    // DiffHunk takes the new start before the old one, the reverse of the pairs in the table
    // above. The default of 1 matches what extract_diff gives for an absent start.
    events::DiffHunk copy{hunk.value("newStart", std::uint64_t{1}), hunk.value("oldStart", std::uint64_t{1}), {}, {}};
    for (const auto& line : hunk["lines"]) {
      if (line.is_string()) copy.lines.push_back(events::diff_line(line.get<std::string>()));
    }
    held.hunks.push_back(std::move(copy));
  }
  return held;
}

TEST(ExtractDiff, TheEndEventOfADiffReadFromTheAnswerIsTheEventOfItsLines) {
  // One line of over 300 KiB, mixing two- and three-byte characters with a quote, a backslash, a
  // tab and a control byte that JSON must escape.
  std::string long_line = "+";
  while (long_line.size() < 300 * 1024) long_line += "\xc3\xa9\xe2\x9c\x93x\"\\\t\x01 ";
  std::string many = R"({"filePath":"f","structuredPatch":[{"oldStart":1,"newStart":1,"lines":[)";
  for (int i = 0; i < 20000; ++i) many += fmt::format(R"({}"-old {}","+new \u00e9 {}"," same")", i ? "," : "", i, i);
  many += "]}]}";
  const std::string answers[] = {
      R"({"filePath":"a.txt","structuredPatch":[{"oldStart":2,"newStart":3,"lines":[" k","-old","+new","+more",""]}]})",
      R"({"filePath":"a","structuredPatch":[]})",
      "{ \"structuredPatch\" : [ { \"lines\" : [ \" a\" , 7 , \"-b\" ] , \"newStart\" : 9 } ,\n"
      " {\"oldStart\":4,\"lines\":[]}, {\"lines\":[\"+\\ud83d\\ude00\\u0000\\n\",null,\"x\"]} ] , \"filePath\" : \"b\" }",
      json{{"filePath", "long"}, {"structuredPatch", {{{"oldStart", 1}, {"newStart", 1}, {"lines", {"-short", long_line}}}}}}.dump(),
      many,
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.substr(0, 80));
    const auto diff = extract_diff(answer);
    ASSERT_TRUE(diff);
    const events::ToolCallEnd read{"agent-1", "toolu_1", "out", false, std::chrono::milliseconds(3), *diff};
    const events::ToolCallEnd held{"agent-1", "toolu_1", "out", false, std::chrono::milliseconds(3),
                                   held_lines_of(answer, *diff)};
    const std::string want = events::write_ui_event(held);
    // Compared as a flag: the texts run to megabytes.
    EXPECT_TRUE(events::write_ui_event(read) == want);
    EXPECT_EQ(held.diff->hunks.size(), diff->hunks.size());

    // In pieces: the same text, no piece much larger than the bound.
    std::string written;
    std::string buffer;
    std::size_t largest = 0;
    // The callback takes the text gathered so far and empties the buffer; returning true asks for
    // more. What is left in the buffer at the end was never handed over, so it is appended
    // afterwards, or the text would lack its tail.
    ASSERT_TRUE(events::append_ui_event(buffer, read, [&](std::string& out) {
      largest = std::max(largest, out.size());
      written += out;
      out.clear();
      return true;
    }));
    written += buffer;
    EXPECT_TRUE(written == want);
    EXPECT_LT(largest, 8 * events::kEventPieceBytes);
  }

  // A writer that stops takes no more of the event.
  const auto diff = extract_diff(many);
  ASSERT_TRUE(diff);
  std::string buffer;
  int asked = 0;
  // The event must be longer than one piece, or the callback would not be asked. Its first false
  // ends the writing: the call returns false, does not ask again, and leaves less than two pieces
  // in the buffer.
  EXPECT_FALSE(events::append_ui_event(
      buffer, events::ToolCallEnd{"agent-1", "toolu_1", "", false, {}, *diff}, [&](std::string&) {
        ++asked;
        return false;
      }));
  EXPECT_EQ(asked, 1);
  EXPECT_LT(buffer.size(), 2 * events::kEventPieceBytes);
}

// The replacement changes each of the 2000 lines, so the diff has 2000 removed and 2000 added
// lines and no context: 4000 in total.
TEST_F(WorkerExecutor, AnEditsEndEventSharesTheAnswerWithTheCallsResult) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += fmt::format("line {} of the file\n", i);
  ASSERT_TRUE(support::write_file_in_place(dir.path() / "f.txt", text));
  agent_test::CwdScope cwd{dir.path()};
  LinkedChannel channel;
  auto executor = make(channel);
  const json input{{"path", (dir.path() / "f.txt").string()},
                   {"old_string", "of the file"},
                   {"new_string", "of a file"},
                   {"replace_all", true}};
  auto result = executor.execute_with_id("toolu_1", "edit_file", input.dump());
  ASSERT_TRUE(result) << result.error().message;
  const auto ends = only<events::ToolCallEnd>(channel.drain());
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_TRUE(ends[0].diff);
  const events::DiffInfo& diff = *ends[0].diff;
  // The event refers to the same text as the result instead of holding a second copy of a large
  // answer.
  EXPECT_TRUE(diff.answer.shares_with(*result));
  EXPECT_EQ(diff.added, 2000u);
  EXPECT_EQ(diff.removed, 2000u);
  std::size_t lines = 0;
  for (const auto& hunk : diff.hunks) lines += events::diff_lines(diff, hunk).size();
  EXPECT_EQ(lines, 4000u);
}

TEST_F(WorkerExecutor, AShellCallStreamsUnderItsIdAndEndsWithTheReport) {
  LinkedChannel channel;
  // The call below names the second id, not the front one. It must take just that id out of the
  // queue and leave "call-1" for its own call.
  channel.link.call_ids->value = {"call-1", "call-2"};
  auto executor = make(channel);
  // Two layers of escapes: JSON turns \\n into \n, and printf turns that into a newline. The
  // report drops the final newline, while the updates keep it.
  auto result = executor.execute_with_id("call-2", "bash", R"({"command":"printf 'a\\nb\\nc\\n'"})");
  ASSERT_TRUE(result) << result.error().message;
  const std::string report = R"({"interrupted":false,"returnCodeInterpretation":"exit_code:0","stderr":"","stdout":"a\nb\nc"})";
  EXPECT_EQ(*result, report);
  const auto seen = channel.drain();
  const auto updates = only<events::ToolCallUpdate>(seen);
  // Lines that come close together share an update; the last has them all.
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().output, "a\nb\nc\n");
  for (const auto& u : updates) EXPECT_EQ(u.call_id, "call-2");
  const auto ends = only<events::ToolCallEnd>(seen);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].call_id, "call-2");
  EXPECT_EQ(ends[0].output, report);
  EXPECT_FALSE(ends[0].is_error);
  EXPECT_FALSE(ends[0].diff);
  const auto status = only<events::StatusUpdate>(seen);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status[0].phase, "bash");
  EXPECT_EQ(status[0].label, R"({"command":"printf 'a\\nb\\nc\\n'"})");
  EXPECT_EQ(channel.link.call_ids->value, std::deque<std::string>{"call-1"});
}

TEST_F(WorkerExecutor, CallsWithoutAnIdTakeTheAnnouncedIdsInOrder) {
  LinkedChannel channel;
  channel.link.call_ids->value = {"first", "second"};
  auto executor = make(channel);
  EXPECT_EQ(executor.pop_call_id(), "first");
  EXPECT_EQ(executor.pop_call_id(), "second");
  // With the queue empty an id is made up from the agent's id. rfind with position 0 tests for a
  // prefix, as the rest of the id is not fixed.
  EXPECT_EQ(executor.pop_call_id().rfind("tool-agent-1-", 0), 0u);
  // An id that was never announced still tags its call and leaves the list.
  channel.link.call_ids->value = {"kept"};
  auto result = executor.execute_with_id("other", "BASH", "{}");
  ASSERT_FALSE(result);
  const auto ends = only<events::ToolCallEnd>(channel.drain());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].call_id, "other");
  EXPECT_TRUE(ends[0].is_error);
  EXPECT_EQ(channel.link.call_ids->value, std::deque<std::string>{"kept"});
}

TEST_F(WorkerExecutor, ParallelCallsEachKeepTheirOwnId) {
  LinkedChannel channel;
  channel.link.call_ids->value = {"a", "b", "c"};
  auto executor = make(channel);
  // The sleep lets "b" finish before "a", yet results stand in the order of the requests. The
  // third call fails for want of a server, which must not disturb the other two.
  const auto results = executor.execute_batch_with_ids({{"a", "bash", R"({"command":"sleep 0.2; echo A"})"},
                                                        {"b", "bash", R"({"command":"echo B"})"},
                                                        {"c", "mcp__srv__x", "{}"}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0]->find(R"("stdout":"A")"), std::string::npos);
  EXPECT_NE(results[1]->find(R"("stdout":"B")"), std::string::npos);
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().message, "MCP tool 'mcp__srv__x' has no active server connection");
  // End events may arrive in any order, so they are matched by id, not by position.
  for (const auto& end : only<events::ToolCallEnd>(channel.drain())) {
    if (end.call_id == "a") EXPECT_NE(end.output.find("A"), std::string::npos);
    else if (end.call_id == "b") EXPECT_NE(end.output.find("B"), std::string::npos);
    else EXPECT_EQ(end.call_id, "c");
  }
  EXPECT_TRUE(channel.link.call_ids->value.empty());
}

TEST_F(WorkerExecutor, LongOutputIsCutInTheEventOnlyAndTheBoundaryIsMarked) {
  LinkedChannel channel;
  // Set before make, which hands the link to the executor.
  channel.link.follow_up = make_shared_guarded<steering::PrimaryFollowUpState>();
  channel.link.sidebar = make_shared_guarded<SidebarSnapshot>();
  auto executor = make(channel);
  auto result = executor.execute("bash", R"({"command":"head -c 600 /dev/zero | tr '\\0' y"})");
  ASSERT_TRUE(result);
  const auto seen = channel.drain();
  const auto ends = only<events::ToolCallEnd>(seen);
  ASSERT_EQ(ends.size(), 1u);
  // The event's output is the report cut to 500 bytes: 497 of its own and three dots. The result
  // keeps the 600 characters of stdout plus the JSON around them, hence more than 600.
  EXPECT_EQ(ends[0].output.size(), 500u);
  EXPECT_EQ(ends[0].output.substr(497), "...");
  EXPECT_GT(result->size(), 600u);
  EXPECT_TRUE(channel.link.follow_up->value.tool_boundary);
  EXPECT_EQ(only<events::SidebarUpdate>(seen).size(), 1u);
}

TEST_F(WorkerExecutor, TheLoopGuardRefusesWithoutAnEndEvent) {
  LinkedChannel channel;
  auto executor = make(channel);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(executor.execute("bash", R"({"command":"true"})"));
  // Throws away the events of the four accepted calls, so that the last check sees only what the
  // refused fifth one sent.
  channel.drain();
  auto refused = executor.execute("bash", R"({"command":"true"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("Loop detected — aborting to prevent infinite execution. ", 0), 0u);
  EXPECT_TRUE(only<events::ToolCallEnd>(channel.drain()).empty());
}

}  // namespace
}  // namespace orchestrator::worker
