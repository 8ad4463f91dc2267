/*
 * Reads an editor's announcement of its local MCP server and turns it into a server entry or a
 * one-line summary. IdeCompanion::from_env decides whether there is a usable companion;
 * inject_if_present and diagnostic_summary each call it afresh and do nothing further without one.
 */
#include "engine/ide_companion.hpp"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "config/process_settings.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

// A decimal port: an optional "+" then digits only, 1-65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // std::from_chars does not accept a leading "+", so it is removed first. The digit check below
  // then refuses a second sign, as in "++80".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // A value above 65535, such as 70000, does not fit the 16-bit port and comes back as a range
  // error; zero parses and is refused separately.
  if (error != std::errc{} || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

}  // namespace

std::optional<IdeCompanion> IdeCompanion::from_env() {
  auto vars = runtime::ide_companion_variables();
  if (!vars.server_port) return std::nullopt;
  const auto port = parse_port(support::trim_unicode(*vars.server_port));
  if (!port) return std::nullopt;
  if (!vars.auth_token || support::trim_unicode(*vars.auth_token).empty()) return std::nullopt;
  return IdeCompanion{*port, std::move(*vars.auth_token), std::move(vars.workspace_path)};
}

ScopedMcpServerConfig IdeCompanion::to_scoped_config() const {
  McpHttpServerConfig server;
  server.url = fmt::format("http://127.0.0.1:{}/mcp", port);
  server.headers.emplace("Authorization", "Bearer " + auth_token);
  return ScopedMcpServerConfig{ConfigSource::User, std::move(server)};
}

bool inject_if_present(McpConfigCollection& servers) {
  if (servers.count(kIdeCompanionServerName) != 0) return false;
  const auto companion = IdeCompanion::from_env();
  if (!companion) return false;
  servers.emplace(kIdeCompanionServerName, companion->to_scoped_config());
  return true;
}

std::optional<std::string> diagnostic_summary() {
  const auto companion = IdeCompanion::from_env();
  if (!companion) return std::nullopt;
  const std::string_view token = companion->auth_token;
  // Counted in characters, not bytes, so that neither end cuts through a multi-byte character.
  const std::size_t chars = support::utf8_char_count(token);
  const std::string_view head = token.substr(0, support::utf8_prefix_bytes_for_chars(token, 4));
  // A token of ten characters skips seven and shows the last three. The comparison keeps the
  // unsigned subtraction from wrapping around for shorter ones.
  const std::string_view tail =
      token.substr(support::utf8_prefix_bytes_for_chars(token, chars > 3 ? chars - 3 : 0));
  return fmt::format("IDE companion: port {} | workspace {} | token {}...{}", companion->port,
                     companion->workspace_path.value_or("<no folder open>"), head, tail);
}

}  // namespace runtime
