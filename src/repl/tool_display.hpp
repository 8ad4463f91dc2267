#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "api/types.hpp"
#include "engine/conversation.hpp"
#include "host/agent_client.hpp"

// How the REPL shows tool activity: a framed header when the model asks for
// a tool call and a one-block summary after the tool ran, each chosen by the
// tool's family (shell, read, write, edit, glob, grep, web search, other).
// Tool names, inputs and outputs come from the model and the tools, so every
// value placed in a block has its control characters neutralised; only our
// own colour sequences reach the terminal.
namespace tarvik {

/// Output beyond these is cut for the terminal; the session keeps all of it.
inline constexpr std::size_t kDisplayMaxLines = 60;
inline constexpr std::size_t kDisplayMaxChars = 4000;
/// A read result's file content gets a little more room.
inline constexpr std::size_t kReadDisplayMaxLines = 80;
inline constexpr std::size_t kReadDisplayMaxChars = 6000;

/// The first `limit` characters of `text`, with "…" appended when anything
/// was cut.
std::string truncate_for_summary(std::string_view text, std::size_t limit);

/// The first line whose trimmed form is not empty, untrimmed ("\r" before a
/// line break dropped); the whole text when every line is blank.
std::string_view first_visible_line(std::string_view text);

/// The string at the first of `file_path`, `filePath`, `path` that the
/// object has; "?" when that value is not a string or no key is there.
std::string extract_tool_path(const nlohmann::json& payload);

/// A payload on one line: compact JSON when it parses, else the trimmed
/// text; at most 96 characters and the ellipsis.
std::string summarize_tool_payload(std::string_view payload);

/// "- old" in red over "+ new" in green, each the first visible line cut to
/// 72 characters; none when both texts are empty.
std::optional<std::string> format_patch_preview(std::string_view old_text, std::string_view new_text);

/// `text` without its trailing line breaks, cut to `max_lines` lines and
/// `max_chars` characters; a cut text ends with a dim notice on its own line.
std::string truncate_output_for_display(std::string_view text, std::size_t max_lines, std::size_t max_chars);

/// The framed header of a tool call (three lines, four for glob and grep),
/// without a final line break. Never fails: input that is not JSON is read
/// as one JSON string.
std::string format_tool_call_start(std::string_view tool_name, std::string_view input);

/// The block shown after a tool ran, without a final line break: a failure
/// mark and the error's first 160 characters, or a success mark and a
/// family summary of the output, long output cut.
std::string format_tool_result(std::string_view tool_name, std::string_view output, bool is_error);

/// Every line of `text` (empty ones too) prefixed by four spaces; "" for "".
std::string indent_block(std::string_view text);

/// The columns of the terminal `out` is drawn on; 0 when it is not one,
/// which leaves tables at their natural width.
unsigned terminal_columns(std::FILE* out);

/// Folds one output block of a model reply into `events`, writing to `out`
/// (nothing at all when `out` is null). A non-empty text is rendered whole
/// as Markdown, written and flushed, then added as a text event with the
/// text as received. A tool use replaces `pending`; its input text is empty
/// when `streaming` and the input is an empty object (the input then arrives
/// in deltas), else the compact JSON of the input. Thinking blocks are
/// skipped. Fails with the write or flush error's text, adding nothing.
tl::expected<void, runtime::RuntimeError> push_output_block(const api::OutputContentBlock& block, std::FILE* out,
                                                            std::vector<runtime::AssistantEvent>& events,
                                                            std::optional<PendingToolCall>& pending,
                                                            bool streaming, bool no_color = false);

}  // namespace tarvik
