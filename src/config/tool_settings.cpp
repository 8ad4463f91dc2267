/*
 * Gathers the tools' environment variables into plain values, keeping nothing between calls and
 * leaving parsing and defaults to the callers.
 */
#include "config/tool_settings.hpp"

#include "config/environment.hpp"

namespace runtime {

std::optional<std::filesystem::path> todo_store_setting() {
  // The text becomes a path as it stands, with no check that anything exists there.
  if (auto configured = env_text("TARVIK_TODO_STORE")) return std::filesystem::path(*configured);
  return std::nullopt;
}

std::optional<std::filesystem::path> agent_store_setting() {
  if (auto configured = env_text("TARVIK_AGENT_STORE")) return std::filesystem::path(*configured);
  return std::nullopt;
}

ExecuteCodeVariables execute_code_variables() {
  // Filled by position: all seven fields share one type, so a swapped pair would still compile and
  // silently mix up the settings.
  return ExecuteCodeVariables{
      env_raw("TARVIK_EXECUTE_CODE_CWD"),         env_raw("TARVIK_EXECUTE_CODE_CLEAR_ENV"),
      env_raw("TARVIK_EXECUTE_CODE_ENV_ALLOWLIST"), env_raw("TARVIK_EXECUTE_CODE_ENV_JSON"),
      env_raw("TARVIK_EXECUTE_CODE_PYTHON_BIN"),  env_raw("TARVIK_EXECUTE_CODE_NODE_BIN"),
      env_raw("TARVIK_EXECUTE_CODE_SHELL_BIN"),
  };
}

std::optional<std::string> sandbox_isolate_net_setting() { return env_text("TARVIK_SANDBOX_ISOLATE_NET"); }

WorkspaceJailVariables workspace_jail_variables() {
  // The three home candidates stay separate; no precedence is settled here.
  return WorkspaceJailVariables{env_text("TARVIK_DISABLE_WORKSPACE_JAIL"), env_text("TARVIK_CONFIG_HOME"),
                                env_text("USERPROFILE"), env_text("HOME")};
}

AutoCompactVariables auto_compact_variables() {
  // Limits stay text, so "20" arrives as a string, not a number.
  return AutoCompactVariables{env_text("TARVIK_AUTO_COMPACT_PRESERVE_RECENT"),
                              env_text("TARVIK_AUTO_COMPACT_MAX_TOKENS")};
}

}  // namespace runtime
