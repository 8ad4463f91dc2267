#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "config/mcp_json.hpp"

// The files in the user's configuration home that the orchestrator's own
// commands change: the user's `.mcp.json` and the `apps` member of
// `credentials.json`. Both are rewritten atomically, and a file that cannot
// be read or parsed is never replaced: its content would be lost.
namespace orchestrator {

/// Puts `entry` under `name` in the user's `.mcp.json`, replacing a server of
/// that name. Errors: "Cannot determine home directory", "mkdir: …",
/// "Read: …", "Parse: …", "Write: …".
tl::expected<void, std::string> save_mcp_server_global(const std::string& name,
                                                       const runtime::McpServerEntry& entry);

/// Takes `name` out of the user's `.mcp.json` (an absent name is no error).
/// Errors: "Cannot determine home directory", "No global .mcp.json found",
/// "Read: …", "Parse: …", "Write: …".
tl::expected<void, std::string> remove_mcp_server_global(const std::string& name);

/// Records the app under `apps` in `credentials.json` with `status` and the
/// time now (mode 0600). Errors: "Cannot determine home directory",
/// "Read: …", "Parse: …" (the file is left as it was), "Write: …".
tl::expected<void, std::string> save_app_to_credentials(std::string_view app_name, std::string_view status);

/// Removes the app from `apps` of `credentials.json`; a missing file is
/// success. Errors as for the save.
tl::expected<void, std::string> remove_app_from_credentials(std::string_view app_name);

/// The connected apps of the learning database as a screen; errors become
/// its text.
std::string build_app_list_message();

/// `time` in RFC 3339 form with the offset "+00:00" and a fraction of 3, 6
/// or 9 digits when it is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace orchestrator
