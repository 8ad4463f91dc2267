#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

// The names the model sees for MCP tools and the identity of a configured
// server. Pure functions: no input or output, no failure.
namespace runtime::mcp {

/// Every character but ASCII letters, digits and "-" becomes "_", runs of
/// "_" collapse to one and a trailing "_" is dropped. Empty for an empty name
/// or one made only of such characters.
std::string normalize_name_for_mcp(std::string_view name);

/// "mcp__{server}__{tool}" with both parts normalized.
std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name);

/// The parts escaped ("\" doubled, "|" as "\|"), joined with "|" and wrapped
/// in "[...]".
std::string render_command_signature(const std::vector<std::string>& parts);

/// "stdio:[command|args...]" for a stdio server, "url:{unwrapped url}" for
/// the remote, WebSocket and proxy kinds, none for an SDK server. Two equal
/// signatures start the same command line or reach the same endpoint.
std::optional<std::string> mcp_server_signature(const McpServerConfig& config);

/// The decoded `mcp_url` query value of a session-proxy URL; any other URL
/// (or a proxy URL without that pair) unchanged.
std::string unwrap_ccr_proxy_url(std::string_view url);

/// Form decoding: "+" is a space, "%XX" the byte it names, a "%" that
/// starts no valid escape stays; ill-formed UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

/// True when `url` is plain http or ws to a host other than loopback, so a
/// secret sent there would cross the network readable.
bool is_cleartext_remote(std::string_view url);

/// `headers` less any "Authorization" entry (any case) when `url` is such a
/// clear-text remote; whether one was dropped goes to `dropped`.
std::map<std::string, std::string> without_cleartext_credentials(std::string_view url,
                                                                 std::map<std::string, std::string> headers,
                                                                 bool& dropped);

}  // namespace runtime::mcp
