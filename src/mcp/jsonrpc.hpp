#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// The JSON-RPC side of the MCP client, shared by every transport: the four
// messages it sends, the reading of framed and event-stream replies, and the
// meaning of a tools/list or tools/call reply.
namespace runtime::mcp_bridge {

/// The client version sent over stdio and HTTP, and over WebSocket.
inline constexpr std::string_view kClientVersion = "1.0.89";
inline constexpr std::string_view kWebSocketClientVersion = "2.0.44";

/// Fixed request ids: every initialize is 1, every tool list 2, every call 3.
inline constexpr std::int64_t kInitializeId = 1;
inline constexpr std::int64_t kToolsListId = 2;
inline constexpr std::int64_t kToolCallId = 3;

/// The largest message read from a server; a longer one is refused, since
/// its announced size would otherwise be allocated as given.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

/// "30 s" for whole seconds, else "1500 ms": how waits are named in texts.
std::string duration_text(std::chrono::milliseconds d);

nlohmann::json initialize_message(std::string_view client_version);
nlohmann::json initialized_notification();
nlohmann::json tools_list_message();
nlohmann::json tool_call_message(std::string_view tool_name, nlohmann::json arguments);

/// Compact JSON, keys in ascending byte order.
std::string serialize_message(const nlohmann::json& message);

/// True for a reply (not a request or notification) whose "id" is the
/// integer `id`; ids given as strings or fractions never match.
bool is_reply_to(const nlohmann::json& message, std::int64_t id);

/// Splits the bytes a stdio server writes into messages. Both framings are
/// read: one JSON value per line, and header blocks with "Content-Length"
/// (case-sensitive, last one wins) followed by that many bytes. Lines that
/// are neither (a server's log line) and bodies that are not JSON are
/// skipped.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_bytes = kMaxMessageBytes) : max_bytes_(max_bytes) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }

  /// The next whole message; none until more bytes are fed. Fails when a
  /// frame announces, or a line grows, past the size limit: the stream can
  /// then no longer be followed.
  tl::expected<std::optional<nlohmann::json>, std::string> next();

  /// Bytes fed but not yet consumed.
  std::size_t pending() const { return buffer_.size() - pos_; }

 private:
  std::size_t max_bytes_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool in_headers_ = false;
  std::optional<std::size_t> length_;
  std::optional<std::size_t> body_;
};

/// The reply with `id` among the events of an event-stream body (data lines
/// joined with "\n" per event); none when no event holds it.
std::optional<nlohmann::json> parse_sse_jsonrpc_response(std::string_view body, std::int64_t id);

/// One tool a server offers.
struct McpToolDef {
  std::string qualified_name;  // mcp_tool_name(server, name): what the model calls
  std::string name;            // the server's own name, sent back in calls
  std::string description;     // empty when the server gave none
  nlohmann::json input_schema = nlohmann::json::object();

  bool operator==(const McpToolDef&) const = default;
};

/// The tools of a tools/list reply in reply order; elements without a
/// string "name" are skipped; none when "result.tools" is not an array.
std::vector<McpToolDef> parse_tools_list(const std::string& server_name, const nlohmann::json& reply);

/// A tools/call reply as the tool's outcome: the "text" of each content
/// element joined with "\n" (the compact result when it has no content
/// array); an error when the result says "isError": true (the same joined
/// text) or the reply carries an "error" (its compact JSON); empty
/// otherwise.
tl::expected<std::string, std::string> extract_mcp_result(const nlohmann::json& reply);

}  // namespace runtime::mcp_bridge
