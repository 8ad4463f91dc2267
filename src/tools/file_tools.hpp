#pragma once

#include <string_view>
#include <tl/expected.hpp>

#include "engine/tool_outcome.hpp"
#include "exec/grep_search_input.hpp"
#include "exec/tool_records.hpp"

// The file tools as the dispatcher runs them: every path the model
// names, search roots included, is held to the workspace jail before the file
// operation runs, and search results that lie outside it never reach the
// model.
namespace tools {

/// Accepts `path` when the process-wide jail admits it (relative paths are
/// judged from the process's working directory); otherwise fails with the
/// jail's four-line refusal text and nothing else.
tl::expected<void, runtime::ToolError> jailed_check(std::string_view path);

/// Each wrapper checks its path, runs the file operation with the path as
/// the model wrote it and answers the operation's record as pretty JSON.
/// Fails with the refusal text (the file system is not touched) or with the
/// operation's own error text.
runtime::ToolOutcome run_read_file(ReadFileInput input);
runtime::ToolOutcome run_write_file(WriteFileInput input);
runtime::ToolOutcome run_edit_file(EditFileInput input);
/// NotebookEdit held to the jail and opened beneath the folder that admitted
/// its path, as write_file is: a notebook is a workspace file like any other.
runtime::ToolOutcome run_notebook_edit_jailed(NotebookEditInput input);

/// The search root (`path`, else ".") is checked like any path, and matches
/// outside the jail, reached through ".." or an absolute pattern or a link,
/// are dropped from the answer. A search cut at its 100 results keeps its
/// truncation flag even when matches were dropped.
runtime::ToolOutcome run_glob_search(GlobSearchInputValue input);

/// The search root (`path`, else ".") is checked like any path. The search
/// follows no links below its root, so every match lies under it; should a
/// match still resolve outside the jail, the whole answer is withheld and the
/// refusal of that match is the error.
runtime::ToolOutcome run_grep_search(runtime::GrepSearchInput input);

}  // namespace tools
