/*
 * Derives the names a model calls MCP tools by, gives each configured server a signature to
 * compare it by, and strips Authorization headers bound for clear-text remote hosts. Tool names
 * pass through normalize_name_for_mcp. Signatures are built from a command line or a URL, and a
 * proxy URL is first reduced to the address in its query, so a server configured directly and
 * through the proxy can compare equal. No state is shared, so calls may come in any order.
 */
#include "mcp/mcp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/overloaded.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace runtime::mcp {

namespace {

// "_" is left out on purpose: it takes the replacement path, where runs of it collapse.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string normalize_name_for_mcp(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // A multi-byte character is one "_", however many bytes it takes.
    std::size_t width = 1;
    if (byte >= 0xF0) width = 4;
    else if (byte >= 0xE0) width = 3;
    else if (byte >= 0xC0) width = 2;
    const char c = (width == 1 && is_name_char(name[i])) ? name[i] : '_';
    // A "_" is added only when the last character kept is not one, so "a. b" gives "a_b". A
    // normalized part therefore never contains the "__" that mcp_tool_name puts between parts.
    if (c != '_' || out.empty() || out.back() != '_') out.push_back(c);
    i += std::min(width, name.size() - i);
  }
  // Runs are already collapsed, so removing one is enough.
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name) {
  return fmt::format("mcp__{}__{}", normalize_name_for_mcp(server_name), normalize_name_for_mcp(tool_name));
}

// Escaping keeps different command lines apart: the parts "a" and "b" give [a|b], while the single
// part "a|b" gives [a\|b].
std::string render_command_signature(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('|');
    for (const char c : parts[i]) {
      if (c == '\\') out += "\\\\";
      else if (c == '|') out += "\\|";
      else out.push_back(c);
    }
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> mcp_server_signature(const McpServerConfig& config) {
  // The kind of remote server is not part of the text, so an SSE and an HTTP server at the same
  // URL share a signature.
  const auto url = [](const std::string& u) { return std::optional<std::string>("url:" + unwrap_ccr_proxy_url(u)); };
  return std::visit(
      support::overloaded{
          [](const McpStdioServerConfig& c) {
            // Only the command and its arguments count, in order; servers that differ in
            // environment alone get the same signature.
            std::vector<std::string> parts{c.command};
            parts.insert(parts.end(), c.args.begin(), c.args.end());
            return std::optional<std::string>("stdio:" + render_command_signature(parts));
          },
          [&](const McpSseServerConfig& c) { return url(c.url); },
          [&](const McpHttpServerConfig& c) { return url(c.url); },
          [&](const McpWebSocketServerConfig& c) { return url(c.url); },
          [](const McpSdkServerConfig&) { return std::optional<std::string>(); },
          [&](const McpManagedProxyServerConfig& c) { return url(c.url); },
      },
      config);
}

std::string unwrap_ccr_proxy_url(std::string_view url) {
  // Without one of these path markers the URL is returned as it is, even if its query has an
  // "mcp_url".
  if (url.find("/v2/session_ingress/shttp/mcp/") == std::string_view::npos &&
      url.find("/v2/ccr-sessions/") == std::string_view::npos) {
    return std::string(url);
  }
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string_view query = url.substr(question + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // The first "mcp_url" pair wins, and a name without "=" is passed over.
    if (eq != std::string_view::npos && pair.substr(0, eq) == "mcp_url") return percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::string(url);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte of "/".
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repair waits until all bytes are decoded, because one character may span several escapes, as
  // "%C3%A9" does.
  return support::utf8_lossy(bytes);
}

bool is_cleartext_remote(std::string_view url) {
  auto parsed = support::parse_url(url);
  if (!parsed) return false;
  return (parsed->scheme == "http" || parsed->scheme == "ws") && !support::is_loopback_host(parsed->host);
}

std::map<std::string, std::string> without_cleartext_credentials(std::string_view url,
                                                                 std::map<std::string, std::string> headers,
                                                                 bool& dropped) {
  // Set before the early return, so the caller's flag is defined on either path.
  dropped = false;
  if (!is_cleartext_remote(url)) return headers;
  for (auto it = headers.begin(); it != headers.end();) {
    // Map keys differ by case, so several spellings may be present; the loop goes on after the
    // first match.
    if (support::ascii_lower(it->first) == "authorization") {
      it = headers.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  return headers;
}

}  // namespace runtime::mcp
