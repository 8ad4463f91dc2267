#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include <tl/expected.hpp>

#include "repl/session_files.hpp"

// Saved session files pile up in every workspace the REPL is used in. At
// each start a background thread removes those that hold no conversation
// and, past a soft limit, the oldest short ones.
namespace tarvik {

/// What one cleanup did.
struct CleanupReport {
  std::size_t stale_removed = 0;   // empty sessions older than 30 days
  std::size_t excess_removed = 0;  // short sessions beyond the 100 kept
};

/// Prunes the `session-*.json` files of the folder (its own regular files,
/// never a link or what it names): first those modified more than 30 days
/// before `now_seconds` whose "messages" is empty or missing (skipped when
/// the clock is unknown); then, while more than 100 remain, the oldest with
/// fewer than 3 messages. A file that can't be read or parsed is never
/// removed; every failure is silent.
CleanupReport cleanup_sessions_in(const support::Beneath& folder, std::optional<std::int64_t> now_seconds);

/// The start-up cleanup of the sessions directory under `cwd` at the
/// current time; a missing directory is left missing, and one the way to
/// which leads out of `cwd` is left alone with a `[sessions]` line on
/// standard error. Uses nothing but its argument and the file system, so it
/// can run on a detached thread.
void cleanup_old_sessions(std::filesystem::path cwd);

}  // namespace tarvik
