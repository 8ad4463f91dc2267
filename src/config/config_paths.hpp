#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

// Where the engine keeps per-user and machine-wide configuration. Every
// per-user home below follows one rule (TARVIK_CONFIG_HOME, else the home
// directory joined with ".tarvik"); the callers differ only in how the
// variables are read (text or raw), how the home is joined, and what
// "nothing set" gives them.
namespace runtime {

/// A missing home for the modules that must have one.
struct HomeError {
  std::string message;
};

/// TARVIK_CONFIG_HOME as is, else $HOME/.tarvik, else $USERPROFILE/.tarvik
/// (values that are not valid UTF-8 count as unset); none when nothing is set.
std::optional<std::filesystem::path> user_config_home();

/// TARVIK_MANAGED_CONFIG when it names an existing directory, else
/// /etc/tarvik-cli when that exists; none otherwise.
std::optional<std::filesystem::path> managed_config_home();

/// The home of the layered configuration: the same order as
/// `user_config_home` on raw values, else the relative path ".tarvik".
std::filesystem::path default_config_home();

/// The credential store's home; "HOME/USERPROFILE not set" when no variable
/// is set.
tl::expected<std::filesystem::path, HomeError> secret_store_config_home();

/// The OAuth credential home; "neither HOME nor USERPROFILE is set" when no
/// variable is set.
tl::expected<std::filesystem::path, HomeError> credentials_home_dir();

/// Alias of `credentials_home_dir`.
inline tl::expected<std::filesystem::path, HomeError> credentials_config_home() {
  return credentials_home_dir();
}

/// $HOME, else $USERPROFILE (text values); none when neither is set.
std::optional<std::filesystem::path> get_home_dir();

/// The folder-trust home: TARVIK_CONFIG_HOME, else get_home_dir()/.tarvik.
std::optional<std::filesystem::path> trust_home_config_dir();

/// The settings files' home as text: TARVIK_CONFIG_HOME, else the value of
/// HOME followed by "/.tarvik", else USERPROFILE + "/.tarvik"; the empty text
/// when nothing is set, which callers take as "no user settings".
std::string settings_config_home();

/// The session database shared by every engine process of the user:
/// TARVIK_SESSIONS_DB as is (even empty: SQLite then keeps a private
/// temporary database), else the first of TARVIK_CONFIG_HOME, USERPROFILE,
/// HOME that is set, or ".", joined with ".tarvik/sessions.db". Values that
/// are not valid UTF-8 count as unset. Unlike the other homes,
/// TARVIK_CONFIG_HOME gets ".tarvik" appended here too.
std::filesystem::path sessions_db_path();

/// The folder of the learning database `knowledge.db` and its answer copies:
/// ".tarvik" under USERPROFILE, else under HOME (values that are not valid
/// UTF-8 count as unset), else the relative ".tarvik". No variable moves it.
std::filesystem::path learning_db_home();

/// The folder of the control socket and its token file:
/// TARVIK_CONTROL_HOME as is (even empty: the current directory), else the
/// first of TARVIK_CONFIG_HOME, USERPROFILE, HOME that is set joined with
/// ".tarvik", else "./.tarvik". Values that are not valid UTF-8
/// count as unset.
std::filesystem::path control_home();

/// Which of the workspace's own files exist in `cwd`: its instruction file
/// "TARVIK.md" and its project settings ".tarvik/settings.json". Links are
/// followed and a directory counts; anything unreadable counts as absent.
struct WorkspaceMarkers {
  bool tarvik_md = false;
  bool project_settings = false;
};
WorkspaceMarkers workspace_markers(const std::filesystem::path& cwd);

}  // namespace runtime
