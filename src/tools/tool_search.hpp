#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"
#include "tools/builtin_tool.hpp"

// The ToolSearch tool: finds the specialised built-in tools (all but the six
// core file and shell tools) by exact name or by keywords, so the model can
// learn of tools it was not shown up front. Only the built-in catalogue is
// searched; plugin and MCP tools never are.
namespace tools {

/// Only the ASCII letters and digits of `text`, lower-cased, with one
/// trailing "tool" cut off: "NotebookEditTool" gives "notebookedit", "tool"
/// gives "". Never fails.
std::string canonical_tool_token(std::string_view text);

/// `text` trimmed, split at commas and Unicode white space, empty pieces
/// skipped, each piece replaced by its canonical token (which may be empty)
/// and the tokens joined with one blank.
std::string normalize_tool_search_query(std::string_view text);

/// The tools of `catalogue` (the built-in tools, all but the core ones
/// searched) found for `input.query` as pretty JSON: `matches` (best first,
/// at most `max_results`, default 5, 0 counting as 1), `query` (trimmed),
/// `normalized_query`, `total_deferred_tools` and `pending_mcp_servers`
/// (always null). A query that finds nothing is a success with no matches;
/// this never fails.
runtime::ToolOutcome run_tool_search(ToolSearchInput input, std::span<const BuiltinTool> catalogue);

}  // namespace tools
