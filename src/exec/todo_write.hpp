#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

// The TodoWrite tool: the model hands over its whole task list on every
// call; the list is kept in a JSON file until every task is completed.
namespace tools {

/// What TodoWrite answers; written with the keys oldTodos, newTodos,
/// verificationNudgeNeeded in that order.
struct TodoWriteOutput {
  std::vector<TodoItem> old_todos;
  std::vector<TodoItem> new_todos;
  bool verification_nudge_needed = false;  // written as true or null, never false
};

/// Validates `todos`, stores them (the empty list once all are completed;
/// written atomically, two-space indent, no final newline) in the store
/// file, TARVIK_TODO_STORE when set, else ".tarvik/todos.json" read and
/// written beneath the working directory (a `.tarvik` that links out of it
/// is refused, with "leads out of" in the error), and returns the
/// TodoWriteOutput as two-space indented JSON. Fails with "todos must not
/// be empty", "todo content must not be empty", "todo activeForm must not
/// be empty" (contents are checked before any activeForm), with the read
/// or write error of the store, or with "{path}: {reader error}" when the
/// store holds no valid list; a store that cannot be read is never
/// overwritten.
runtime::ToolOutcome run_todo_write(std::vector<TodoItem> todos);

}  // namespace tools
