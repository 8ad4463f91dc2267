#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The switches the user sets for the engine's own tools and turn layers, as
// read from the environment (honouring test overrides). The tools parse and
// check the values, and name the variable in their messages.
namespace runtime {

/// TARVIK_TODO_STORE (text): the to-do store's file when set.
std::optional<std::filesystem::path> todo_store_setting();

/// TARVIK_AGENT_STORE (text): the sub-agent store's directory when set.
std::optional<std::filesystem::path> agent_store_setting();

/// The ExecuteCode tool's variables as raw bytes: the tool refuses a value
/// that is not UTF-8 rather than guess at it.
struct ExecuteCodeVariables {
  std::optional<std::string> cwd;            // TARVIK_EXECUTE_CODE_CWD
  std::optional<std::string> clear_env;      // TARVIK_EXECUTE_CODE_CLEAR_ENV
  std::optional<std::string> env_allowlist;  // TARVIK_EXECUTE_CODE_ENV_ALLOWLIST
  std::optional<std::string> env_json;       // TARVIK_EXECUTE_CODE_ENV_JSON
  std::optional<std::string> python_bin;     // TARVIK_EXECUTE_CODE_PYTHON_BIN
  std::optional<std::string> node_bin;       // TARVIK_EXECUTE_CODE_NODE_BIN
  std::optional<std::string> shell_bin;      // TARVIK_EXECUTE_CODE_SHELL_BIN
};
ExecuteCodeVariables execute_code_variables();

/// TARVIK_SANDBOX_ISOLATE_NET (text).
std::optional<std::string> sandbox_isolate_net_setting();

/// What the workspace jail reads (text values).
struct WorkspaceJailVariables {
  std::optional<std::string> disable;       // TARVIK_DISABLE_WORKSPACE_JAIL
  std::optional<std::string> config_home;   // TARVIK_CONFIG_HOME
  std::optional<std::string> user_profile;  // USERPROFILE
  std::optional<std::string> home;          // HOME
};
WorkspaceJailVariables workspace_jail_variables();

/// The automatic compaction's limits as set (text values).
struct AutoCompactVariables {
  std::optional<std::string> preserve_recent;  // TARVIK_AUTO_COMPACT_PRESERVE_RECENT
  std::optional<std::string> max_tokens;       // TARVIK_AUTO_COMPACT_MAX_TOKENS
};
AutoCompactVariables auto_compact_variables();

}  // namespace runtime
