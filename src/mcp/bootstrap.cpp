/*
 * Starts the configured MCP servers and returns a connection, with its tool list, for each start
 * that succeeded. Every server gets a task of its own, in which `start_server` picks the start
 * routine by transport; the routine hands back a `ServerStart` holding the connection, if any, and
 * the lines to print. Each task fills its own slot, and merging waits until the tasks have ended:
 * connections are collected in the map's order, tools with clashing names are dropped, servers
 * without tools are reported, and the lines are printed last. A server that cannot be started adds
 * a line and leaves the others untouched.
 */
#include "mcp/bootstrap.hpp"

#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "mcp/http_transport.hpp"
#include "mcp/mcp.hpp"
#include "mcp/sse_session.hpp"
#include "mcp/ws_transport.hpp"
#include "support/http_status.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"
#include "support/thread_pool.hpp"

namespace runtime::mcp_bridge {

namespace {

namespace transport = mcp_client::transport;

// More servers than this start in rounds.
constexpr std::size_t kMaxParallelStarts = 16;

void say(std::FILE* out, const std::string& line) {
  fmt::print(out, "{}\n", line);
  std::fflush(out);
}

// A stream in memory for what a start step prints, so the lines can be
// printed later with the rest of their server's.
class CapturedLines {
 public:
  // `open_memstream` keeps the addresses of `data_` and `size_` and updates both when the stream
  // is flushed or closed, so they must stay in place as long as the stream is open.
  CapturedLines() : file_(::open_memstream(&data_, &size_)) {}
  ~CapturedLines() {
    // Close before free: `fclose` flushes once more and may still move the buffer, so `data_` is
    // final only afterwards. When the stream never opened, `data_` is null and freeing it does
    // nothing.
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  // A copy would close the same stream and free the same buffer a second time.
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // If the memory stream could not be opened, the output goes straight to stderr: it is not lost,
  // but it appears at once instead of in its server's place, and `take` returns nothing.
  std::FILE* file() const { return file_ != nullptr ? file_ : stderr; }

  // Splits what has been written so far into lines without their newlines. "a\nb" and "a\nb\n"
  // both give "a" and "b", and an empty line in the middle is kept. The buffer is not cleared, so
  // a second call would return the same lines again.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    if (file_ == nullptr) return lines;
    // Without the flush `data_` and `size_` may lag behind what was printed.
    std::fflush(file_);
    std::string_view text(data_ == nullptr ? "" : data_, size_);
    while (!text.empty()) {
      const auto newline = text.find('\n');
      // With no newline left, `newline` is npos and `substr` takes the rest, so an unfinished last
      // line is kept too.
      lines.emplace_back(text.substr(0, newline));
      text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    }
    return lines;
  }

 private:
  // Declared ahead of `file_` because members are initialised in declaration order: the other way
  // round, these defaults would be written after `open_memstream` had been given the addresses.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Credentials never travel in clear text to another machine: the header is
// dropped (and said so) rather than the whole server left out, since many
// servers answer without it.
std::map<std::string, std::string> without_credentials(const std::string& server_name, const std::string& url,
                                                       std::map<std::string, std::string> headers,
                                                       std::vector<std::string>& lines) {
  bool dropped = false;
  // `dropped` is an out parameter: it tells whether a header was removed, which the returned map
  // alone would not show.
  headers = mcp::without_cleartext_credentials(url, std::move(headers), dropped);
  if (dropped) {
    lines.push_back(
        fmt::format("[mcp] Authorization header not sent to {}: plain http to a host other than loopback", server_name));
  }
  return headers;
}

// What starting one server came to: the connection, if any, and the lines
// to print for it. Servers start side by side; their lines are printed
// afterwards in the map's order, so the output doesn't depend on timing.
struct ServerStart {
  // Empty when the start failed; the server is then missing from the result, but its lines are
  // still printed.
  std::optional<McpConnection> connection;
  std::vector<std::string> lines;
  /// Why a connected server lists no tools, when its reply said.
  std::optional<std::string> no_tools_reason = std::nullopt;
};

ServerStart failed(std::string line) { return ServerStart{std::nullopt, {std::move(line)}}; }

std::string failure_line(const std::string& server_name, const std::string& why) {
  return fmt::format("[mcp] {}: {}", server_name, why);
}

// Bodies of error pages can be long; the line names the failure.
std::string body_excerpt(const std::string& body) {
  // The limit counts bytes, and the cut moves back while it would fall inside a UTF-8 character.
  // If a three-byte character fills bytes 199 to 201, byte 200 is a continuation byte, so the cut
  // goes to 199 and the whole character is left out. A body of exactly 200 bytes is returned
  // unchanged.
  constexpr std::size_t kMax = 200;
  if (body.size() <= kMax) return body;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return body.substr(0, cut) + "...";
}

// Takes the plan by value because it may write the working directory into it: `stdio_cwd`, when
// set, replaces the directory the command came with.
ServerStart start_stdio(mcp_client::McpClientBootstrap plan, const BootstrapOptions& options) {
  if (auto* stdio = std::get_if<transport::Stdio>(&plan.transport); stdio && options.stdio_cwd) {
    stdio->command.cwd = options.stdio_cwd;
  }
  CapturedLines capture;
  auto connection = connect_stdio(plan, options.timeouts, capture.file());
  // Collected before the result is looked at, so whatever was printed during a failed start comes
  // ahead of the line that names the failure.
  auto lines = capture.take();
  if (!connection) {
    lines.push_back(failure_line(plan.server_name, connection.error()));
    return ServerStart{std::nullopt, std::move(lines)};
  }
  return ServerStart{std::move(*connection), std::move(lines)};
}

// A server of the older transport: the event stream, then initialize and
// the tool list through the endpoint it names.
tl::expected<McpConnection, std::string> start_legacy_sse(const mcp_client::McpClientBootstrap& plan,
                                                          const std::string& url,
                                                          const std::map<std::string, std::string>& headers,
                                                          std::vector<std::string>& lines,
                                                          const BootstrapOptions& options) {
  const auto timeout = options.timeouts.http_bootstrap;
  auto session = LegacySseSession::open(url, headers, timeout);
  if (!session) return tl::make_unexpected(std::move(session.error()));
  // One counter numbers both requests here and then moves into the connection, so later requests
  // go on from it and do not reuse an id.
  RequestIds ids;
  const auto initialize_id = ids.next();
  auto init = (*session)->request(initialize_message(initialize_id, kClientVersion), initialize_id, timeout);
  if (!init) return tl::make_unexpected(std::move(init.error()));
  // A failed notification is only noted; the tool list request that follows decides whether the
  // server is usable.
  if (!(*session)->notify(initialized_notification(), timeout)) {
    lines.push_back(fmt::format("[mcp-http] Failed to send initialized notification to {}", plan.server_name));
  }
  const auto list_id = ids.next();
  auto listed = (*session)->request(tools_list_message(list_id), list_id, timeout);
  if (!listed) return tl::make_unexpected(std::move(listed.error()));

  McpConnection connection;
  connection.server_name = plan.server_name;
  connection.tool_prefix = plan.tool_prefix;
  connection.tools = parse_tools_list(plan.server_name, *listed);
  connection.http_url = url;
  connection.http_headers = headers;
  connection.http_protocol_version = agreed_protocol_version(*init);
  // The connection takes over the open session. On the error returns above, the session is a local
  // and goes with the function.
  connection.sse = std::move(*session);
  connection.timeouts = options.timeouts;
  connection.request_ids = std::move(ids);
  return connection;
}

ServerStart start_remote(const mcp_client::McpClientBootstrap& plan, const mcp_client::McpRemoteEndpoint& endpoint,
                         const mcp_oauth::McpOAuthRegistry* registry, const BootstrapOptions& options) {
  std::vector<std::string> lines;
  std::map<std::string, std::string> headers;
  const bool cleartext = mcp::is_cleartext_remote(endpoint.url);
  // For a cleartext remote the registry is not even asked, as `without_credentials` would drop the
  // Authorization header anyway.
  if (registry != nullptr && !cleartext) {
    auto oauth = registry->resolve_headers(plan.server_name, endpoint.auth);
    if (!oauth) {
      return failed(fmt::format("[mcp-http] OAuth resolve failed for {}: {}", plan.server_name, oauth.error().display()));
    }
    if (*oauth) headers = std::move(**oauth);
  }
  // Configured headers come after the OAuth ones and replace those of the same name, while the
  // default Content-Type gives way to a configured one. The credentials check has to follow this
  // merge, so that it also covers an Authorization header from the configuration.
  for (const auto& [name, value] : endpoint.headers) headers[name] = value;
  headers.try_emplace("Content-Type", "application/json");
  headers = without_credentials(plan.server_name, endpoint.url, std::move(headers), lines);

  // Moves `lines` out, so the caller must return its result at once and not touch `lines`
  // afterwards.
  const auto give_up = [&](const std::string& why) {
    lines.push_back(failure_line(plan.server_name, why));
    return ServerStart{std::nullopt, std::move(lines)};
  };
  const auto timeout = options.timeouts.http_bootstrap;
  McpConnection connection;
  // The id comes from the connection's own counter, which therefore already stands past the
  // startup requests when the connection is handed out.
  const auto initialize_id = connection.request_ids.next();
  auto init = post_jsonrpc(endpoint.url, headers, initialize_message(initialize_id, kClientVersion), true, timeout);
  if (!init) return give_up(fmt::format("MCP HTTP request failed: {}", init.error().message));
  // A server of the older transport takes no POST at its URL; it is asked
  // for its event stream instead, as the transport's own rules for
  // talking to older servers say.
  if (init->status == 400 || init->status == 404 || init->status == 405) {
    // `lines` is shared with the fallback, so a notice it adds is printed whether it succeeds or
    // not. If it fails, the message carries both the POST's status and the fallback's error.
    auto legacy = start_legacy_sse(plan, endpoint.url, headers, lines, options);
    if (legacy) return ServerStart{std::move(*legacy), std::move(lines)};
    return give_up(fmt::format("MCP HTTP {}: {}; as an event-stream server: {}",
                               support::status_line_text(init->status), body_excerpt(init->body), legacy.error()));
  }
  if (init->status < 200 || init->status > 299) {
    return give_up(fmt::format("MCP HTTP {}: {}", support::status_line_text(init->status), body_excerpt(init->body)));
  }
  auto init_reply = reply_message(*init, initialize_id);
  if (!init_reply) return give_up(init_reply.error());

  connection.server_name = plan.server_name;
  connection.tool_prefix = plan.tool_prefix;
  connection.http_url = endpoint.url;
  // The connection must hold the headers, session id and protocol version before the next two
  // posts, since `session_headers` builds their headers from it; the local `headers` is moved from
  // here on.
  connection.http_headers = std::move(headers);
  connection.http_session_id = init->session_id;
  connection.http_protocol_version = agreed_protocol_version(*init_reply);
  connection.timeouts = options.timeouts;
  if (!post_jsonrpc(endpoint.url, session_headers(connection), initialized_notification(), false, timeout)) {
    lines.push_back(fmt::format("[mcp-http] Failed to send initialized notification to {}", plan.server_name));
  }
  const auto list_id = connection.request_ids.next();
  auto listed = post_jsonrpc(endpoint.url, session_headers(connection), tools_list_message(list_id), true, timeout);
  if (!listed) return give_up(fmt::format("MCP HTTP request failed: {}", listed.error().message));
  auto reply = reply_message(*listed, list_id);
  if (!reply) return give_up(reply.error());
  connection.tools = parse_tools_list(plan.server_name, *reply);
  std::optional<std::string> no_tools_reason;
  // An error reply to the tool list does not fail the start: the connection is kept, and the
  // reason is saved for the line that reports a server without tools.
  if (const auto error = reply->find("error"); error != reply->end()) {
    no_tools_reason = "tools/list failed: " + support::to_compact(*error);
  }
  return ServerStart{std::move(connection), std::move(lines), std::move(no_tools_reason)};
}

ServerStart start_websocket(const mcp_client::McpClientBootstrap& plan, const mcp_client::McpRemoteEndpoint& endpoint,
                            const BootstrapOptions& options) {
  std::vector<std::string> lines;
  const auto timeout = options.timeouts.handshake;
  const auto headers = without_credentials(plan.server_name, endpoint.url, endpoint.headers, lines);
  RequestIds ids;
  // The socket belongs to this lambda and is not put in the connection, which keeps the URL, the
  // headers and the id counter instead. Any step that fails leaves the lambda early with its
  // error.
  auto listed = [&]() -> tl::expected<nlohmann::json, std::string> {
    auto socket = open_websocket(endpoint.url, headers, timeout);
    if (!socket) return tl::make_unexpected(socket.error());
    if (auto ready = initialize_websocket_session(**socket, ids, timeout); !ready) {
      return tl::make_unexpected(ready.error());
    }
    const auto list_id = ids.next();
    if (auto sent = send_ws_jsonrpc(**socket, tools_list_message(list_id), timeout); !sent) {
      return tl::make_unexpected(sent.error());
    }
    return read_ws_jsonrpc_response(**socket, list_id, timeout);
  }();
  if (!listed) {
    lines.push_back(fmt::format("[mcp] WebSocket connection failed for {}", plan.server_name));
    return ServerStart{std::nullopt, std::move(lines)};
  }
  McpConnection connection;
  connection.server_name = plan.server_name;
  connection.tool_prefix = plan.tool_prefix;
  connection.tools = parse_tools_list(plan.server_name, *listed);
  connection.ws_url = endpoint.url;
  connection.ws_headers = headers;
  connection.timeouts = options.timeouts;
  connection.request_ids = std::move(ids);
  return ServerStart{std::move(connection), std::move(lines)};
}

ServerStart start_server(const std::string& name, const ScopedMcpServerConfig& scoped,
                         const mcp_oauth::McpOAuthRegistry* registry, const BootstrapOptions& options) {
  // `plan` outlives the visit, since `std::visit` runs the chosen lambda before it returns. Sse
  // and Http share `start_remote`, which tries a POST first and falls back to the event stream by
  // the status it gets.
  const auto plan = mcp_client::McpClientBootstrap::from_scoped_config(name, scoped);
  return std::visit(
      support::overloaded{
          [&](const transport::Stdio&) { return start_stdio(plan, options); },
          [&](const transport::Sse& t) { return start_remote(plan, t.endpoint, registry, options); },
          [&](const transport::Http& t) { return start_remote(plan, t.endpoint, registry, options); },
          [&](const transport::WebSocket& t) { return start_websocket(plan, t.endpoint, options); },
          [&](const transport::Sdk&) {
            return failed(fmt::format("[mcp] SDK transport is not yet supported for {}", name));
          },
          [&](const transport::ManagedProxy&) {
            return failed(fmt::format("[mcp] ManagedProxy transport is not yet supported for {}", name));
          },
      },
      plan.transport);
}

// A model request must not carry two tools of one name, and a call must
// reach the tool the model saw: where qualified names meet (servers or
// tools whose names normalise alike), the first keeps the name and the
// later tool is left out.
void drop_clashing_tools(std::vector<McpConnection>& connections, std::vector<std::string>& lines) {
  // Spans all connections, so names are compared across servers as well as within one. If servers
  // A and B both bring a tool with the qualified name `x`, A's is stored first and kept; B's
  // `emplace` changes nothing, and `it->second` names A in the line.
  std::map<std::string, std::string> owner;  // qualified name -> server
  for (auto& connection : connections) {
    std::vector<McpToolDef> kept;
    for (auto& tool : connection.tools) {
      const auto [it, fresh] = owner.emplace(tool.qualified_name, connection.server_name);
      if (fresh) {
        kept.push_back(std::move(tool));
        continue;
      }
      lines.push_back(fmt::format("[mcp] {}: tool `{}` left out: `{}` is already the name of a tool of {}",
                                  connection.server_name, tool.name, tool.qualified_name, it->second));
    }
    // The kept tools were moved out of the old list, so the list has to be replaced as a whole.
    connection.tools = std::move(kept);
  }
}

}  // namespace

std::vector<McpConnection> bootstrap_mcp_servers(const McpConfigCollection& servers, const BootstrapOptions& options) {
  return bootstrap_mcp_servers_with_oauth(servers, nullptr, options);
}

std::vector<McpConnection> bootstrap_mcp_servers_with_oauth(const McpConfigCollection& servers,
                                                            const mcp_oauth::McpOAuthRegistry* registry,
                                                            const BootstrapOptions& options) {
  std::vector<McpConnection> out;
  if (servers.empty()) return out;
  std::vector<ServerStart> starts;
  {
    // Each start mostly waits on its server, so the starts run side by side
    // on the shared pool (up to a bound): silent servers cost one handshake
    // time together, not one each.
    std::vector<std::optional<ServerStart>> started(servers.size());
    std::vector<std::function<void()>> tasks;
    std::size_t slot = 0;
    for (const auto& entry : servers) {
      // `slot++` is evaluated as the task is created, in this loop, so each task is bound to its
      // own element and needs no lock. `started` has its full size beforehand: growing it would
      // break the references the tasks hold.
      tasks.push_back([&entry, &start = started[slot++], registry, &options] {
        start = start_server(entry.first, entry.second, registry, options);
      });
    }
    support::run_parallel(std::move(tasks), kMaxParallelStarts);
    // A slot no task filled becomes an empty `ServerStart`, which adds neither a connection nor a
    // line.
    for (auto& start : started) starts.push_back(start ? std::move(*start) : ServerStart{});
  }
  std::vector<std::string> lines;
  std::map<std::string, std::string> no_tools_reasons;
  for (auto& start : starts) {
    // Copied before the connection is checked, so the lines of failed servers are printed as well.
    lines.insert(lines.end(), start.lines.begin(), start.lines.end());
    if (!start.connection) continue;
    if (start.no_tools_reason) no_tools_reasons[start.connection->server_name] = *start.no_tools_reason;
    out.push_back(std::move(*start.connection));
  }
  // Needs the full list in its final order, because the earlier connection keeps a contested name.
  drop_clashing_tools(out, lines);
  // Said once per server: otherwise a server that offers nothing looks the
  // same to the user as one that was never configured.
  for (const auto& connection : out) {
    if (!connection.tools.empty()) continue;
    const auto reason = no_tools_reasons.find(connection.server_name);
    lines.push_back(failure_line(connection.server_name,
                                 reason == no_tools_reasons.end()
                                     ? std::string("the server offers no tools")
                                     : fmt::format("the server offers no tools ({})", reason->second)));
  }
  // Printed only now, from the calling thread, so lines of different servers cannot mix.
  for (const auto& line : lines) say(options.diagnostics, line);
  return out;
}

}  // namespace runtime::mcp_bridge
