#include "exec/todo_write.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/process_settings.hpp"
#include "config/tool_settings.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace tools {

namespace {

// A list of three or more tasks finished without any verification step is
// where the model most often declares victory too early.
constexpr std::size_t kNudgeMinimumTasks = 3;

bool is_blank(const std::string& text) { return support::trim_unicode(text).empty(); }

bool all_completed(const std::vector<TodoItem>& todos) {
  return std::all_of(todos.begin(), todos.end(), [](const TodoItem& t) { return t.status == TodoStatus::Completed; });
}

bool needs_verification_nudge(const std::vector<TodoItem>& todos) {
  if (todos.size() < kNudgeMinimumTasks || !all_completed(todos)) return false;
  return std::none_of(todos.begin(), todos.end(), [](const TodoItem& t) {
    return support::unicode_lower(t.content).find("verif") != std::string::npos;
  });
}

nlohmann::ordered_json todo_array(const std::vector<TodoItem>& todos) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : todos) out.push_back(item);
  return out;
}

// The system's words for an error, or the door's own message when the way
// to the store led out of the workspace.
std::string error_text(const support::IoError& error) {
  return error.code == support::kLeavesFolder ? error.message : support::os_error_text(error);
}

// Where the list is kept: the file the user's environment names, as named;
// else the workspace's own `.tarvik/todos.json`, reached beneath the working
// directory at each use, so a `.tarvik` that links out of it is refused.
struct TodoStore {
  std::filesystem::path path;
  std::optional<support::Beneath> workspace;
};

tl::expected<TodoStore, std::string> open_store() {
  if (auto configured = runtime::todo_store_setting()) return TodoStore{*configured, std::nullopt};
  const auto cwd = runtime::turn_working_dir();
  if (!cwd) return tl::make_unexpected(support::os_error_text(cwd.error()));
  auto workspace = support::Beneath::open(*cwd);
  if (!workspace) return tl::make_unexpected(error_text(workspace.error()));
  // A failure here shows up, with a better message, when the store is written.
  (void)workspace->create_directories(".tarvik");
  return TodoStore{workspace->root() / ".tarvik" / "todos.json", std::move(*workspace)};
}

// No file is an empty list; a file that is there but unreadable or not a
// list is an error, so that the save after it cannot destroy its content.
tl::expected<std::vector<TodoItem>, std::string> read_store(const TodoStore& store) {
  tl::expected<std::optional<std::string>, support::IoError> text;
  if (store.workspace) {
    text = store.workspace->read(store.path);
  } else {
    std::error_code ec;
    const auto status = std::filesystem::status(store.path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return std::vector<TodoItem>{};
    text = support::read_file(store.path);
  }
  if (!text) return tl::make_unexpected(error_text(text.error()));
  if (!*text) return std::vector<TodoItem>{};
  auto todos = support::decode_text<std::vector<TodoItem>>(**text);
  if (!todos) return tl::make_unexpected(fmt::format("{}: {}", store.path.string(), todos.error().message));
  return std::move(*todos);
}

tl::expected<void, support::IoError> write_store(const TodoStore& store, std::string_view text) {
  if (store.workspace) return store.workspace->write_atomic(store.path, text);
  return support::write_file_atomic(store.path, text);
}

std::string write_output(const TodoWriteOutput& output) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["oldTodos"] = todo_array(output.old_todos);
  out["newTodos"] = todo_array(output.new_todos);
  out["verificationNudgeNeeded"] =
      output.verification_nudge_needed ? nlohmann::ordered_json(true) : nlohmann::ordered_json(nullptr);
  return support::to_pretty(out);
}

runtime::ToolOutcome fail(std::string message) { return tl::make_unexpected(runtime::ToolError{std::move(message)}); }

}  // namespace

runtime::ToolOutcome run_todo_write(std::vector<TodoItem> todos) {
  if (todos.empty()) return fail("todos must not be empty");
  for (const auto& item : todos) {
    if (is_blank(item.content)) return fail("todo content must not be empty");
  }
  for (const auto& item : todos) {
    if (is_blank(item.active_form)) return fail("todo activeForm must not be empty");
  }
  const auto store = open_store();
  if (!store) return fail(store.error());
  auto previous = read_store(*store);
  if (!previous) return fail(previous.error());

  const std::vector<TodoItem> stored = all_completed(todos) ? std::vector<TodoItem>{} : todos;
  if (auto written = write_store(*store, support::to_pretty(todo_array(stored))); !written) {
    return fail(error_text(written.error()));
  }

  TodoWriteOutput output;
  output.old_todos = std::move(*previous);
  output.verification_nudge_needed = needs_verification_nudge(todos);
  output.new_todos = std::move(todos);
  return write_output(output);
}

}  // namespace tools
