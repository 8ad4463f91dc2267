#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "engine/session.hpp"
#include "repl/command_context.hpp"
#include "support/beneath.hpp"

// The parts of the REPL's session commands that need no running
// conversation: the listing of saved sessions and the plain-text export.
namespace tarvik {

/// One row of the session listing.
struct ManagedSessionSummary {
  std::string id;  // the file stem; "unknown" when it has none or is not UTF-8
  std::filesystem::path path;
  std::uint64_t modified_epoch_secs = 0;  // 0 when unreadable or before 1970
  std::uint64_t message_count = 0;        // 0 when the file does not load
};

/// The session files of the sessions folder (extension "json", not
/// `index.json` or `usage.json`), newest first, message counts from
/// `index.json` where its entry still matches the file's time. Files are read
/// beneath the folder: one that links out of it is left out. When any file
/// had to be loaded the index is rewritten from the listing (a failed write
/// is ignored). Errors: reading the folder or opening an entry.
tl::expected<std::vector<ManagedSessionSummary>, CommandError> list_managed_sessions(const support::Beneath& folder);

/// The "Sessions" block for `dir`, marking `current_id`, each line ended by
/// "\n".
std::string render_session_list(const std::filesystem::path& dir,
                                const std::vector<ManagedSessionSummary>& sessions, std::string_view current_id);

/// Where `/export` writes: `requested` (".txt" added unless it already ends
/// so, in any case), else a slug of the first user text; relative to `cwd`.
std::filesystem::path resolve_export_path(const std::optional<std::string>& requested,
                                          const std::vector<runtime::ConversationMessage>& messages,
                                          const std::filesystem::path& cwd);

/// The transcript: a heading, then each message numbered with one line per
/// block.
std::string render_export_text(const std::vector<runtime::ConversationMessage>& messages);

/// The report `/export` prints after writing, without a final line break.
std::string export_report(const std::filesystem::path& path, std::size_t message_count);

/// Writes the transcript of `session` to `path` (created or truncated, no
/// directory made); the error names the path. The file is opened beneath
/// `workspace` when the path lies there, else beneath the folder the path
/// names: a link at the name or on the way that leads out is refused.
tl::expected<void, CommandError> write_export(const std::filesystem::path& path, const runtime::Session& session,
                                              const std::filesystem::path& workspace);

}  // namespace tarvik
