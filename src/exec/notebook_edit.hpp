#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

namespace support {
class Beneath;
}

// The NotebookEdit tool: replace, insert or delete one cell of a Jupyter
// notebook. The notebook is edited as plain JSON; nothing but the cells'
// id, type, source, outputs and execution count is interpreted.
namespace tools {

enum class CellKind { Markdown, Code, None };

/// What NotebookEdit answers; written with the keys new_source, cell_id,
/// cell_type, language, edit_mode, error, notebook_path, original_file,
/// updated_file in that order (error is always null).
struct NotebookEditOutput {
  std::string new_source;
  std::optional<std::string> cell_id;    // null when the cell has no text id
  std::optional<std::string> cell_type;  // null for delete
  std::string language;
  NotebookEditMode edit_mode = NotebookEditMode::Replace;
  std::string notebook_path;
  std::string original_file;
  std::string updated_file;
};

/// Markdown when the cell's "cell_type" is the text "markdown", code for any
/// other text, none when it is missing, not a text, or the cell is not an
/// object.
CellKind cell_kind(const nlohmann::json& cell);

/// The index of the cell an edit targets: the first cell whose "id" text is
/// `cell_id`, else (no id given) the last cell for replace and delete and
/// nullopt for insert (append). Fails with "Notebook has no cells to edit"
/// for replace or delete on no cells, and "Cell id not found: {id}".
tl::expected<std::optional<std::size_t>, std::string> resolve_cell_index(const nlohmann::json& cells,
                                                                         const std::optional<std::string>& cell_id,
                                                                         NotebookEditMode mode);

/// The source an edit applies: required for replace and insert ("new_source
/// is required for insert and replace edits"), the empty text when a delete
/// has none.
tl::expected<std::string, std::string> require_notebook_source(const std::optional<std::string>& new_source,
                                                               NotebookEditMode mode);

/// `text` cut after every "\n" (each piece keeps it), as a JSON array of
/// texts; the empty text gives [""].
nlohmann::json source_lines(std::string_view text);

/// A new cell: cell_type, id, metadata {}, source; a code cell also gets
/// outputs [] and execution_count null.
nlohmann::json build_notebook_cell(std::string_view id, CellKind kind, std::string_view source);

/// "replace", "insert" or "delete".
std::string_view format_notebook_edit_mode(NotebookEditMode mode);

/// Edits the notebook file in place (written atomically, keys sorted,
/// two-space indent, no final newline) and reports what it did. Fails,
/// leaving the file untouched, when the path's extension is not exactly
/// "ipynb", the file cannot be read or is not UTF-8 JSON, the top level has
/// no "cells" array, the target cell is missing or (for replace) not an
/// object, or the source is missing; and when the write fails.
///
/// With a door (the folder the caller's check admitted the path under) the
/// path is placed as the file tools place theirs, from the turn's folder,
/// and the notebook is read and written beneath that folder at the moment
/// of use: a link out, there from the start or swapped in after the check,
/// fails the edit and nothing outside is read or written.
tl::expected<NotebookEditOutput, std::string> execute_notebook_edit(const NotebookEditInput& input,
                                                                   const support::Beneath* door = nullptr);

/// `execute_notebook_edit` with its output as two-space indented JSON.
runtime::ToolOutcome run_notebook_edit(NotebookEditInput input, const support::Beneath* door = nullptr);

}  // namespace tools
