#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

// Tools the dispatcher carries out itself because they only shape an answer
// for the front end: a message to the user, the model's structured answer,
// the placeholder for connected apps, and a pause.
namespace tools {

/// One attachment of a SendUserMessage call, as the front end shows it.
struct ResolvedAttachment {
  std::string path;  // canonical absolute path, non-UTF-8 bytes replaced
  std::uint64_t size = 0;
  bool is_image = false;  // key "isImage"

  bool operator==(const ResolvedAttachment&) const = default;
};

/// The canonical form of `path` (relative to the process's current
/// directory, every link resolved), its size, and whether the target's
/// extension names an image. Any kind of file passes, a directory too. Fails
/// with the system's text ("No such file or directory (os error 2)") when the
/// path cannot be resolved or read.
tl::expected<ResolvedAttachment, runtime::ToolError> resolve_attachment(std::string_view path);

/// SendUserMessage: {message, attachments, sentAt} as pretty JSON, the
/// attachments resolved in order (null when none were given) and sentAt from
/// `date -u`, or seconds since the epoch when that command cannot run. Fails
/// with "message must not be empty" for a blank message (nothing is run) or
/// with the first attachment's error.
runtime::ToolOutcome run_send_user_message(BriefInput input);

/// StructuredOutput: {data, structured_output} as pretty JSON with the
/// object's members sorted; no schema is applied. Never fails.
runtime::ToolOutcome run_structured_output(StructuredOutputInput input);

/// UserApp: reports that app calls are not wired to a service yet, with
/// status "composio_pending" when an app key variable is set (even empty)
/// and "no_api_key" otherwise. `input` is the raw tool input; `app` and
/// `action` count only as strings. Never fails and sends nothing.
runtime::ToolOutcome run_user_app(const nlohmann::json& input);

/// The longest one Sleep call waits, whatever it asks for: a worker held
/// for hours (or for good, with a huge duration) is a worker no other turn
/// gets.
inline constexpr std::uint64_t kMaxSleepMs = 10 * 60 * 1000;

/// Sleep: blocks the calling thread for `duration_ms`, at most
/// `kMaxSleepMs`, and answers {duration_ms, message} with the time waited.
/// A cancel of the command scope this thread is in (see
/// runtime::CommandCancelScope) ends the wait within a few tens of
/// milliseconds with the error "Sleep cancelled after {n}ms".
runtime::ToolOutcome run_sleep(std::uint64_t duration_ms);

}  // namespace tools
