/*
 * Runs run_todo_write against a real store file and compares the JSON answer, the error text and
 * what is left on disk. The fixture enters a temporary workspace as the hosted working directory,
 * so the default store lands in its .tarvik folder; tests that want another place set the override
 * variable through env_. The store carries the list from one call to the next, so the order of
 * calls within a test, and within a table's loop, is part of what is tested.
 */
#include "exec/todo_write.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "config/execution_context.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::TodoItem;
using tools::TodoStatus;

// The default activeForm is not blank, so a case that only varies the content cannot fail on the
// other text.
TodoItem item(std::string content, TodoStatus status = TodoStatus::Pending, std::string active = "Doing it") {
  return TodoItem{std::move(content), std::move(active), status};
}

// Keeps a hosted context entered for as long as it lives.
struct EnteredContext {
  explicit EnteredContext(runtime::HostedExecutionContext context)
      : guard(runtime::enter_hosted_execution_context(std::move(context))) {}
  runtime::HostedExecutionContextGuard guard;
};

// Each test works in a fresh workspace entered as the hosted working
// directory, with no store override.
class TodoWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any call of the tool: a value inherited from the shell would send the
    // writes outside the temporary directory.
    env_.unset("TARVIK_TODO_STORE");
    auto dir = support::TempDir::create("todo-test");
    // A fatal failure here skips the test body but not TearDown, where resetting an empty entered_
    // does nothing.
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    entered_.emplace(runtime::HostedExecutionContext{dir_->path(), dir_->path() / "home", {}, std::nullopt});
  }
  // Leaves the context while the directory still exists; dir_ itself goes later, with the fixture.
  void TearDown() override { entered_.reset(); }

  fs::path default_store() const { return dir_->path() / ".tarvik" / "todos.json"; }

  // The file read has two layers, an error and an optional text. Both a failed read and an absent
  // text come back as nullopt, so callers see just text or no text.
  static std::optional<std::string> read(const fs::path& path) {
    auto text = support::read_file(path);
    return text ? *text : std::nullopt;
  }

  // Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure it
  // gives a null JSON value.
  static json run(std::vector<TodoItem> todos) {
    auto out = tools::run_todo_write(std::move(todos));
    EXPECT_TRUE(out) << out.error().message;
    return out ? json::parse(*out) : json();
  }

  testing_support::EnvScope env_;
  std::optional<support::TempDir> dir_;
  std::optional<EnteredContext> entered_;
};

TEST_F(TodoWriteTest, RejectsBlankListsAndTextsBeforeTouchingTheStore) {
  struct Case {
    const char* name;
    std::vector<TodoItem> todos;
    const char* error;
  };
  // The third case fixes the order of the checks: item one has a blank activeForm and item two a
  // blank content, yet the content error is reported. U+3000, the ideographic space, counts as
  // blank too.
  const Case cases[] = {
      {"empty list", {}, "todos must not be empty"},
      {"blank content wins over blank activeForm", {item("   ", TodoStatus::Pending, "")},
       "todo content must not be empty"},
      {"contents are all checked first", {item("a", TodoStatus::Pending, " "), item("\u3000\n")},
       "todo content must not be empty"},
      {"blank activeForm", {item("a"), item("b", TodoStatus::Pending, "\t")}, "todo activeForm must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = tools::run_todo_write(c.todos);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
    // Even the folder must be absent, so a rejected call may not prepare the store first.
    EXPECT_FALSE(fs::exists(dir_->path() / ".tarvik"));
  }
}

TEST_F(TodoWriteTest, AnswersWithThePreviousList) {
  const std::vector<TodoItem> first = {item("Write code", TodoStatus::InProgress, "Writing code")};
  auto out = tools::run_todo_write(first);
  ASSERT_TRUE(out) << out.error().message;
  // Compared as text because parsing would lose the key order and the two-space indent. With no
  // store file yet, oldTodos is an empty array rather than null.
  EXPECT_EQ(*out,
            "{\n"
            "  \"oldTodos\": [],\n"
            "  \"newTodos\": [\n"
            "    {\n"
            "      \"content\": \"Write code\",\n"
            "      \"activeForm\": \"Writing code\",\n"
            "      \"status\": \"in_progress\"\n"
            "    }\n"
            "  ],\n"
            "  \"verificationNudgeNeeded\": null\n"
            "}");
  // The store holds the bare array, without the wrapper of the answer and without a final newline.
  EXPECT_EQ(read(default_store()),
            "[\n  {\n    \"content\": \"Write code\",\n    \"activeForm\": \"Writing code\",\n"
            "    \"status\": \"in_progress\"\n  }\n]");

  const json second = run({item("Write code", TodoStatus::Completed), item("Test it")});
  EXPECT_EQ(second["oldTodos"], json::parse(R"([{"content": "Write code", "activeForm": "Writing code",
                                                  "status": "in_progress"}])"));
  EXPECT_EQ(second["newTodos"].size(), 2u);
}

TEST_F(TodoWriteTest, CompletedListEmptiesTheStoreAndMayNudge) {
  struct Case {
    const char* name;
    std::vector<TodoItem> todos;
    bool emptied;
    json nudge;
  };
  const auto done = TodoStatus::Completed;
  // The nudge needs three completed items and no mention of verification: two items give null, and
  // so do three with "Run VERIFICATION" among them. One pending item keeps the whole list in the
  // store, the completed ones included.
  const Case cases[] = {
      {"three completed, no verification", {item("a", done), item("b", done), item("c", done)}, true, true},
      {"two completed", {item("a", done), item("b", done)}, true, nullptr},
      {"verification in any case", {item("a", done), item("Run VERIFICATION", done), item("c", done)}, true, nullptr},
      {"one still pending", {item("a", done), item("b"), item("c", done)}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json out = run(c.todos);
    EXPECT_EQ(out["verificationNudgeNeeded"], c.nudge);
    const json stored = json::parse(read(default_store()).value_or("null"));
    EXPECT_EQ(stored.size(), c.emptied ? 0u : c.todos.size());
  }
  // The emptied store makes the next call start from nothing.
  run({item("a", done), item("b", done)});
  // Compared as text, since a missing file and an empty list both have size 0 in the loop's check.
  EXPECT_EQ(read(default_store()), "[]");
  EXPECT_EQ(run({item("x")})["oldTodos"], json::array());
}

TEST_F(TodoWriteTest, StoreOverrideIsUsedAsGiven) {
  // Neither parent folder exists yet, so the tool has to create both.
  const fs::path store = dir_->path() / "elsewhere" / "deep" / "list.json";
  env_.set("TARVIK_TODO_STORE", store.string());
  run({item("a")});
  EXPECT_TRUE(read(store));
  EXPECT_FALSE(fs::exists(dir_->path() / ".tarvik"));
}

TEST_F(TodoWriteTest, UnreadableStoreIsReportedAndKept) {
  ASSERT_TRUE(support::write_file_atomic(default_store(), "{\"hand\": \"edited\"}"));
  auto out = tools::run_todo_write({item("a")});
  ASSERT_FALSE(out);
  // The type is judged at the opening brace before it is consumed, hence column 0. The path leads
  // the message here, while the system errors tested further down come without one.
  EXPECT_EQ(out.error().message,
            default_store().string() + ": invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(read(default_store()), "{\"hand\": \"edited\"}");
}

}  // namespace

namespace {

TEST_F(TodoWriteTest, SystemErrorsInTheSystemsWords) {
  const fs::path plain = dir_->path() / "plain";
  ASSERT_TRUE(support::write_file_atomic(plain, "x"));
  struct Case {
    const char* name;
    fs::path store;
    const char* error;
  };
  // The first store can be opened as a path but not read as a file; the second has a plain file
  // where a folder is needed.
  const Case cases[] = {
      {"store is a directory", dir_->path(), "Is a directory (os error 21)"},
      {"store below a file", plain / "todos.json", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("TARVIK_TODO_STORE", c.store.string());
    auto out = tools::run_todo_write({item("a")});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
  }
}

}  // namespace
