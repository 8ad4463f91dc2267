/*
 * Checks how JSON text becomes usage logs and session indexes, and how tool blocks and permission
 * modes are rendered. A reader is fed a whole document and must give either a filled record or an
 * error whose wording and position match to the character. The tool block helpers give an entry
 * only for the kind of block they serve, and nothing for another. The tests share no state, so
 * their order does not matter.
 */
#include "repl/records.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// A record may be an object or an array of its fields in a fixed order. In the third text the
// outermost array stands for the log, the next for its entries and the innermost for one entry.
// The unknown member `extra` must be passed over without an error.
TEST(UsageLog, ObjectAndArrayFormsReadAlike) {
  const std::string object_form = R"({"entries": [{"date": "2026-12-12", "model": "m", "input_tokens": 5,
      "output_tokens": 7, "sessions": 2, "extra": true}]})";
  const std::string array_form = R"({"entries": [["2026-12-12", "m", 5, 7, 2]]})";
  const std::string outer_array_form = R"([[["2026-12-12", "m", 5, 7, 2]]])";
  for (const auto& text : {object_form, array_form, outer_array_form}) {
    SCOPED_TRACE(text);
    auto log = read_usage_log(text);
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_EQ(log->entries.size(), 1u);
    const auto& e = log->entries[0];
    EXPECT_EQ(e.date, "2026-12-12");
    EXPECT_EQ(e.model, "m");
    EXPECT_EQ(e.input_tokens, 5u);
    EXPECT_EQ(e.output_tokens, 7u);
    EXPECT_EQ(e.sessions, 2u);
  }
}

TEST(SessionIndex, ReadsEntriesInIdentifierOrder) {
  // `b` stands first in the text and is in array form, with the message count before the
  // modification time. The index still begins with `a`, as it is ordered by identifier.
  auto index = read_session_index(R"({"sessions": {"b": [3, 20], "a": {"message_count": 1,
      "modified_epoch_secs": 10}}})");
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->sessions.size(), 2u);
  EXPECT_EQ(index->sessions.begin()->first, "a");
  EXPECT_EQ(index->sessions.at("a").message_count, 1u);
  EXPECT_EQ(index->sessions.at("b").modified_epoch_secs, 20u);

  auto empty = read_session_index(R"({"sessions": {}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty());
}

TEST(RecordReaders, RefuseWithTheReadersErrorTexts) {
  struct Case {
    const char* name;
    bool usage;  // else the session index
    std::string text;
    std::string error;
  };
  // Positions count from 1 and name the last character read when the fault shows. In the second
  // row the repeated key fills columns 18 to 27, so the error is at 27, its closing quote. A
  // missing field or a short array shows only at the closing bracket.
  const Case cases[] = {
      {"index without sessions", false, "{}", "missing field `sessions` at line 1 column 2"},
      {"sessions given twice", false, R"({"sessions": {}, "sessions": {}})",
       "duplicate field `sessions` at line 1 column 27"},
      {"entry member given twice", false, R"({"sessions": {"a": {"message_count": 1, "message_count": 2}}})",
       "duplicate field `message_count` at line 1 column 55"},
      {"entry array too short", false, R"({"sessions": {"a": [1]}})",
       "invalid length 1, expected struct SessionIndexEntry with 2 elements at line 1 column 22"},
      {"index of the wrong type", false, "5", "invalid type: integer `5`, expected struct SessionIndex at line 1 column 1"},
      {"negative count", false, R"({"sessions": {"a": [-1, 2]}})",
       "invalid value: integer `-1`, expected usize at line 1 column 22"},
      {"usage entry array too short", true, R"({"entries": [["d", "m", 1, 2]]})",
       "invalid length 4, expected struct UsageLogEntry with 5 elements at line 1 column 29"},
      {"usage entry missing a member", true, R"({"entries": [{"date": "d", "model": "m", "input_tokens": 1,
"output_tokens": 2}]})",
       "missing field `sessions` at line 2 column 19"},
      {"sessions past 32 bits", true, R"({"entries": [["d", "m", 1, 2, 4294967296]]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {"entry of the wrong type", true, R"({"entries": ["d"]})",
       "invalid type: string \"d\", expected struct UsageLogEntry at line 1 column 16"},
      {"log of the wrong type", true, "null", "invalid type: null, expected struct UsageLog at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = c.usage ? read_usage_log(c.text).error().message : read_session_index(c.text).error().message;
    EXPECT_EQ(error, c.error);
  }
  // 4294967295 itself fits.
  EXPECT_TRUE(read_usage_log(R"({"entries": [["d", "m", 1, 2, 4294967295]]})"));
}

TEST(ToolEntries, KeepTheInputAsStoredText) {
  runtime::ContentBlock use = runtime::ToolUseBlock{"t1", "read_file", R"({"path":"a"})"};
  auto entry = tool_use_entry(use);
  ASSERT_TRUE(entry);
  // The input stays one JSON string with its quotes escaped and is not nested as an object. The
  // keys come out in alphabetical order.
  EXPECT_EQ(entry->dump(), R"({"id":"t1","input":"{\"path\":\"a\"}","name":"read_file"})");
  EXPECT_FALSE(tool_result_entry(use));

  runtime::ContentBlock result = runtime::ToolResultBlock{"t1", "read_file", "text", true};
  auto result_entry = tool_result_entry(result);
  ASSERT_TRUE(result_entry);
  EXPECT_EQ(result_entry->dump(), R"({"is_error":true,"output":"text","tool_name":"read_file","tool_use_id":"t1"})");
  EXPECT_FALSE(tool_use_entry(runtime::TextBlock{"hi"}));
}

TEST(PermissionModeRow, PadsByCharacters) {
  // The name is padded to 18 characters and the marker to 11. `● current` is 9 characters but 11
  // bytes in UTF-8, so padding by bytes would leave the descriptions out of line.
  EXPECT_EQ(permission_mode_row("read-only", "Read/search tools only", true),
            "  read-only          ● current   Read/search tools only");
  EXPECT_EQ(permission_mode_row("danger-full-access", "Unrestricted tool access", false),
            "  danger-full-access ○ available Unrestricted tool access");
}

}  // namespace
}  // namespace tarvik
