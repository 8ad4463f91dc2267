#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config_paths.hpp"

// Whether a workspace may run its own hooks, MCP servers and skills: the
// user's list of trusted folders or the directory being the home directory
// trusts it; a marker in the workspace can only block it. Nothing here
// writes.
namespace runtime {

enum class TrustState : std::uint8_t { Trusted = 0, Untrusted = 1, Blocked = 2 };

struct TrustDecision {
  TrustState state = TrustState::Untrusted;
  /// Which rule decided, e.g. "Listed in global trusted_folders.json".
  std::string reason;
  /// The directory asked about, as given.
  std::filesystem::path path;
};

/// The trust of `dir`, from the first rule that decides: `.tarvik/trust.json`
/// in `dir` (`blocked` true; it never trusts), then `trusted_folders.json`
/// in `home_config_dir()` (the folder itself or a folder above it), then
/// `dir` being the home directory; else Untrusted. Files that are missing,
/// unreadable or of another shape decide nothing. Never fails.
TrustDecision discover_trust(const std::filesystem::path& dir);

/// The trust of `dir` when it is no user's own (a hosted tenant's folder):
/// its marker may block it, else it is Untrusted. No user's list or home is
/// consulted, since none of them could trust it.
TrustDecision folder_only_trust(const std::filesystem::path& dir);

/// Where `trusted_folders.json` lives: TARVIK_CONFIG_HOME as is, else the
/// home directory joined with ".tarvik"; none when neither is known.
inline std::optional<std::filesystem::path> home_config_dir() { return trust_home_config_dir(); }

/// What a front end says once, on standard error, when `decision` is not
/// Trusted: that the workspace's own hooks, MCP servers, plugins, `.env`
/// and outward settings are left out, and how to trust it (an entry in the
/// user's `trusted_folders.json`).
std::string untrusted_workspace_notice(const TrustDecision& decision);

}  // namespace runtime
