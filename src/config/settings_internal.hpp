#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "config/settings.hpp"

// The readers of one settings layer as it is, with no trust verdict: a
// workspace's layer read through them would keep keys an untrusted
// workspace must not set. Only the loader in src/config (and its tests) use
// them; everyone else goes through `load_settings`, which says whether the
// workspace is trusted.
namespace runtime {

/// The user layer alone: the settings home's `settings.json`, else (only when
/// that path does not exist) `~/.ardent/settings.json`; defaults when the
/// settings home is empty or nothing usable is found.
Settings load_user_settings();

/// One settings file; the defaults when it can't be read, is not UTF-8 or is
/// not a valid settings document.
Settings load_settings_file(const std::filesystem::path& path);

/// Why a settings file can't be used, starting with the file's path.
struct SettingsError {
  std::string message;
};

/// One settings file; std::nullopt when it does not exist. Fails with
/// "{path}: {reason}" when it can't be read, is not UTF-8, or is not a JSON
/// object of the settings keys (an array is refused, never read by
/// position).
tl::expected<std::optional<Settings>, SettingsError> read_settings_file(const std::filesystem::path& path);

}  // namespace runtime
