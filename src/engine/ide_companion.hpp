#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"

// The MCP server an editor extension may run for the engine on the loopback
// interface, announced through the environment of the editor's terminal.
namespace runtime {

/// The MCP server name the companion is added under.
inline constexpr const char* kIdeCompanionServerName = "ide";

struct IdeCompanion {
  /// 1-65535.
  std::uint16_t port = 0;
  /// As found in the environment: not trimmed, never blank.
  std::string auth_token;
  /// The folder the editor has open.
  std::optional<std::string> workspace_path;

  /// The companion announced by TARVIK_CLI_IDE_SERVER_PORT,
  /// TARVIK_CLI_IDE_AUTH_TOKEN and TARVIK_CLI_IDE_WORKSPACE_PATH; none when
  /// the port is unset, not a number in 1-65535 (blanks around it and a
  /// leading "+" allowed) or the token is unset or blank.
  static std::optional<IdeCompanion> from_env();

  /// A user-scope HTTP server at http://127.0.0.1:<port>/mcp whose only
  /// header is "Authorization: Bearer <token>".
  ScopedMcpServerConfig to_scoped_config() const;

  bool operator==(const IdeCompanion&) const = default;
};

/// Adds the companion of the environment to `servers` as "ide". Returns
/// false and changes nothing when a server of that name is configured
/// already or there is no companion.
bool inject_if_present(McpConfigCollection& servers);

/// "IDE companion: port <p> | workspace <path or <no folder open>> | token
/// <first 4>...<last 3>"; none without a companion in the environment.
std::optional<std::string> diagnostic_summary();

}  // namespace runtime
