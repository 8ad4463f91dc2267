#pragma once

#include <tl/expected.hpp>

#include "runtime/config.hpp"

// Internal to the configuration loader: MCP server definitions are read per
// layer file, not from the merged object.
namespace runtime {

/// Validates the `mcpServers` object of one layer file and puts each server
/// into `servers` under its name, tagged with the layer; a name already
/// there is replaced whole. Errors name the file and the server.
tl::expected<void, ConfigError> collect_mcp_servers(const JsonObject& layer,
                                                    const ConfigEntry& entry,
                                                    McpConfigCollection& servers);

}  // namespace runtime
