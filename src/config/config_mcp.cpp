/*
 * Turns the `mcpServers` object of one layer file into typed server definitions.
 * `collect_mcp_servers` walks the entries and builds an error context for each. `parse_server`
 * then picks a reader by the `type` key, and that reader pulls its fields through the typed
 * helpers declared in the header. The first fault ends the walk, and its ConfigError is passed up
 * unchanged. The only state carried between calls is the caller's `servers` map, so layers must be
 * collected in merge order for the later one to win a shared name.
 */
#include "config/config.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace runtime {

namespace {

// Returns the bare `tl::unexpected`, which converts to any `tl::expected` with a ConfigError, so
// functions with different value types can return it directly.
tl::unexpected<ConfigError> expected_object(std::string_view context) {
  return tl::make_unexpected(ConfigError{fmt::format("{}: expected JSON object", context)});
}

using StringMap = std::map<std::string, std::string>;

// No field is required here: an empty `oauth` object gives a config with every member unset, which
// still differs from a server that has no `oauth` key at all.
tl::expected<McpOAuthConfig, ConfigError> parse_mcp_oauth(const JsonObject& oauth,
                                                          std::string_view context) {
  McpOAuthConfig out;
  auto client_id = optional_string(oauth, "clientId", context);
  if (!client_id) return tl::make_unexpected(client_id.error());
  // The check above covers only a wrong kind of value. An absent key passes it as an empty
  // optional and stays unset here.
  out.client_id = std::move(*client_id);
  auto port = optional_u16(oauth, "callbackPort", context);
  if (!port) return tl::make_unexpected(port.error());
  out.callback_port = *port;
  auto metadata = optional_string(oauth, "authServerMetadataUrl", context);
  if (!metadata) return tl::make_unexpected(metadata.error());
  out.auth_server_metadata_url = std::move(*metadata);
  auto xaa = optional_bool(oauth, "xaa", context);
  if (!xaa) return tl::make_unexpected(xaa.error());
  out.xaa = *xaa;
  return out;
}

tl::expected<McpStdioServerConfig, ConfigError> parse_stdio(const JsonObject& server,
                                                            std::string_view context) {
  McpStdioServerConfig out;
  auto command = required_config_string(server, "command", context);
  if (!command) return tl::make_unexpected(command.error());
  out.command = std::move(*command);
  auto args = optional_string_array(server, "args", context);
  if (!args) return tl::make_unexpected(args.error());
  // An absent `args` and an empty array both end up as an empty vector, so later code cannot tell
  // them apart. The same holds for `env` below.
  out.args = std::move(*args).value_or(std::vector<std::string>{});
  auto env = optional_string_map(server, "env", context);
  if (!env) return tl::make_unexpected(env.error());
  out.env = std::move(*env).value_or(StringMap{});
  return out;
}

tl::expected<McpWebSocketServerConfig, ConfigError> parse_ws(const JsonObject& server,
                                                             std::string_view context) {
  McpWebSocketServerConfig out;
  auto url = required_config_string(server, "url", context);
  if (!url) return tl::make_unexpected(url.error());
  out.url = std::move(*url);
  auto headers = optional_string_map(server, "headers", context);
  if (!headers) return tl::make_unexpected(headers.error());
  out.headers = std::move(*headers).value_or(StringMap{});
  auto helper = optional_string(server, "headersHelper", context);
  if (!helper) return tl::make_unexpected(helper.error());
  out.headers_helper = std::move(*helper);
  return out;
}

// Both fields are required. `url` is read first, so a definition lacking both reports only `url`.
tl::expected<McpManagedProxyServerConfig, ConfigError> parse_managed_proxy(
    const JsonObject& server, std::string_view context) {
  McpManagedProxyServerConfig out;
  auto url = required_config_string(server, "url", context);
  if (!url) return tl::make_unexpected(url.error());
  out.url = std::move(*url);
  auto id = required_config_string(server, "id", context);
  if (!id) return tl::make_unexpected(id.error());
  out.id = std::move(*id);
  return out;
}

// Lifts one variant's reader result into the server variant.
template <typename T>
tl::expected<McpServerConfig, ConfigError> as_server(tl::expected<T, ConfigError> parsed) {
  if (!parsed) return tl::make_unexpected(parsed.error());
  // The alternative held by the variant is the only record of the server's kind, as the `type`
  // text itself is not kept.
  return McpServerConfig(std::move(*parsed));
}

tl::expected<McpServerConfig, ConfigError> parse_server(const JsonObject& server,
                                                        const std::string& name,
                                                        std::string_view context) {
  auto type = optional_string(server, "type", context);
  if (!type) return tl::make_unexpected(type.error());
  // Only an absent `type` falls back to "stdio"; one that is not a string has already failed
  // above. The comparisons below are exact, so "SSE" is rejected as unsupported.
  const std::string kind = type->value_or("stdio");
  if (kind == "stdio") return as_server(parse_stdio(server, context));
  // Both kinds have the same fields and share one reader; they differ only in the wrapper type,
  // whose base part is initialised from the result.
  if (kind == "sse" || kind == "http") {
    auto remote = parse_mcp_remote_server_config(server, context);
    if (!remote) return tl::make_unexpected(remote.error());
    if (kind == "sse") return McpServerConfig(McpSseServerConfig{std::move(*remote)});
    return McpServerConfig(McpHttpServerConfig{std::move(*remote)});
  }
  if (kind == "ws") return as_server(parse_ws(server, context));
  if (kind == "sdk") {
    // This is the definition's own `name` field, not its key under `mcpServers`, and the two may
    // differ.
    auto sdk_name = required_config_string(server, "name", context);
    if (!sdk_name) return tl::make_unexpected(sdk_name.error());
    return McpServerConfig(McpSdkServerConfig{std::move(*sdk_name)});
  }
  if (kind == "tarvik-proxy") return as_server(parse_managed_proxy(server, context));
  // `context` already ends with the server name, so it appears twice: "/w/.tarvik.json:
  // mcpServers.db: unsupported MCP server type for db: grpc".
  return tl::make_unexpected(ConfigError{
      fmt::format("{}: unsupported MCP server type for {}: {}", context, name, kind)});
}

}  // namespace

tl::expected<McpRemoteServerConfig, ConfigError> parse_mcp_remote_server_config(
    const JsonObject& server, std::string_view context) {
  McpRemoteServerConfig out;
  auto url = required_config_string(server, "url", context);
  if (!url) return tl::make_unexpected(url.error());
  out.url = std::move(*url);
  auto headers = optional_string_map(server, "headers", context);
  if (!headers) return tl::make_unexpected(headers.error());
  out.headers = std::move(*headers).value_or(StringMap{});
  auto helper = optional_string(server, "headersHelper", context);
  if (!helper) return tl::make_unexpected(helper.error());
  out.headers_helper = std::move(*helper);

  const auto it = server.find("oauth");
  if (it == server.end()) return out;
  const JsonObject* oauth = it->second.as_object();
  // A present `oauth` of another kind is an error, not treated as absent.
  if (oauth == nullptr) return expected_object(fmt::format("{}.oauth", context));
  // The OAuth fields are reported under the server's own context.
  auto parsed = parse_mcp_oauth(*oauth, context);
  if (!parsed) return tl::make_unexpected(parsed.error());
  out.oauth = std::move(*parsed);
  return out;
}

tl::expected<void, ConfigError> collect_mcp_servers(const JsonObject& layer,
                                                    const ConfigEntry& entry,
                                                    McpConfigCollection& servers) {
  const auto it = layer.find(config_keys::kMcpServers);
  // A layer without the key succeeds and leaves the servers of earlier layers as they are.
  if (it == layer.end()) return {};
  const std::string path = entry.path.string();
  const JsonObject* definitions = it->second.as_object();
  if (definitions == nullptr) return expected_object(fmt::format("{}: mcpServers", path));

  for (const auto& [name, value] : *definitions) {
    const std::string context = fmt::format("{}: mcpServers.{}", path, name);
    const JsonObject* server = value.as_object();
    if (server == nullptr) return expected_object(context);
    auto config = parse_server(*server, name, context);
    if (!config) return tl::make_unexpected(config.error());
    // Nothing is rolled back on failure: servers stored before a broken definition stay in the
    // map. Replacement also changes the scope and joins no fields: if User gives `db` an `env` and
    // Local redefines `db` without one, the result is tagged Local with an empty `env`.
    servers.insert_or_assign(name, ScopedMcpServerConfig{entry.source, std::move(*config)});
  }
  return {};
}

}  // namespace runtime
