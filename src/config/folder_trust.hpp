#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config_paths.hpp"

// Whether a workspace may run its own hooks and skills: decided from a marker
// in the workspace, the user's list of trusted folders, or the directory
// being the home directory. Nothing here writes.
namespace runtime {

enum class TrustState : std::uint8_t { Trusted = 0, Untrusted = 1, Blocked = 2 };

struct TrustDecision {
  TrustState state = TrustState::Untrusted;
  /// Which rule decided, e.g. "Local .tarvik/trust.json".
  std::string reason;
  /// The directory asked about, as given.
  std::filesystem::path path;
};

/// The trust of `dir`, from the first rule that decides: `.tarvik/trust.json`
/// in `dir` (`trusted` true, else `blocked` true), then `trusted_folders.json`
/// in `home_config_dir()` (the folder itself or a folder above it), then
/// `dir` being the home directory; else Untrusted. Files that are missing,
/// unreadable or of another shape decide nothing. Never fails.
TrustDecision discover_trust(const std::filesystem::path& dir);

/// Where `trusted_folders.json` lives: TARVIK_CONFIG_HOME as is, else the
/// home directory joined with ".tarvik"; none when neither is known.
inline std::optional<std::filesystem::path> home_config_dir() { return trust_home_config_dir(); }

}  // namespace runtime
