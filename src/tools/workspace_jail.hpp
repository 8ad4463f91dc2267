#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

// File tools may only touch paths under a few allowed directories: the
// workspace root, the extra paths the user allowed in settings and the
// agent store, where sub-agents leave their results for the model to read. The set is
// fixed once per process, so a model cannot widen it by editing settings or
// changing directory mid-session.
namespace tools {

/// The `workspace_jail` object of the user's settings.
struct JailConfig {
  std::optional<bool> enabled;                 // false disables the jail
  std::optional<std::string> root;             // tilde-expanded; none = current directory
  std::vector<std::string> allow_paths;        // tilde-expanded, first occurrence kept
};

/// A path the jail refused.
struct JailError {
  std::string path;                           // as the caller passed it
  std::filesystem::path resolved;             // what was compared with the roots
  std::vector<std::filesystem::path> roots;   // the jail's roots at the time
  std::string message;                        // the four-line refusal
};

/// What resolving reads from the process, gathered so a jail can be built
/// from given facts as well as from the live environment.
struct JailEnvironment {
  std::optional<std::string> disable;       // TARVIK_DISABLE_WORKSPACE_JAIL
  std::optional<std::string> config_home;   // TARVIK_CONFIG_HOME
  std::optional<std::string> user_profile;  // USERPROFILE
  std::optional<std::string> home;          // HOME
  std::optional<std::filesystem::path> current_dir;
  std::optional<std::filesystem::path> agent_store;  // TARVIK_AGENT_STORE

  /// The live environment and the working directory (a hosted turn's own);
  /// values that are not valid UTF-8 count as unset, an unreadable working
  /// directory as none.
  static JailEnvironment from_process();
};

struct WorkspaceJail {
  bool enabled = false;
  /// The first root is the workspace root; an enabled jail may have none,
  /// and then refuses every path.
  std::vector<std::filesystem::path> roots;
  /// The agent store's directory, allowed like a root: sub-agents leave
  /// their results there, by default beside the workspace rather than in
  /// it, for the model to read. None when it cannot be placed (a relative
  /// store without a working directory).
  std::optional<std::filesystem::path> agent_store;

  /// The process-wide jail, resolved from the live environment and the
  /// process's own working directory (never a hosted turn's) on the first
  /// call (from any thread); later changes to the environment, settings or
  /// working directory do not affect it.
  static const WorkspaceJail& global();

  /// A jail from the live environment, settings and working directory. Never
  /// fails: anything missing or unreadable falls back to the defaults.
  static WorkspaceJail resolve();
  /// The same from given facts.
  static WorkspaceJail resolve(const JailEnvironment& env);

  /// Accepts `path` when it lies under a root (a relative path is taken from
  /// the working directory, a hosted turn's own inside one; it need not
  /// exist yet), or the jail is disabled; otherwise the JailError.
  tl::expected<void, JailError> check(std::string_view path) const;
  /// The same with a given working directory (none: relative paths stay
  /// relative and so match no root).
  tl::expected<void, JailError> check(std::string_view path,
                                      const std::optional<std::filesystem::path>& current_dir) const;

  /// The root (or the agent store) `check` admits `path` under; none when it
  /// refuses it or the jail is disabled.
  std::optional<std::filesystem::path> admitting_root(std::string_view path) const;

  /// Whether the absolute `folder` lies under a root (or the agent store)
  /// by its letters alone, no link resolved: for a folder that was checked
  /// and opened once and is reached through what was opened since, never
  /// by its name. True when the jail is disabled.
  bool holds_by_name(const std::filesystem::path& folder) const;
};

/// True when the value of TARVIK_DISABLE_WORKSPACE_JAIL turns the jail off:
/// anything but "", "0" and "false" (any ASCII case), untrimmed.
bool jail_disabled_by(std::string_view value);

/// "~/rest" as the home directory (HOME, else USERPROFILE) joined with
/// "rest"; any other text, or any text without a home, unchanged.
std::string expand_tilde(std::string_view text);
/// The same against a given home directory.
std::string expand_tilde(std::string_view text, const std::optional<std::string>& home);

/// The `workspace_jail` member of parsed settings; defaults when it is
/// missing or not an object, and for members of another JSON type.
JailConfig jail_config_from_settings(const nlohmann::json& settings, const std::optional<std::string>& home);

}  // namespace tools
