#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
/// The protocol version asked for at initialize.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

/// The ids of one connection's requests, from 1 up, each handed out once.
/// A reply is matched to its request by id, so a late reply to a call that
/// gave up waiting can never be taken for a later call's. Moving a counter
/// is only for building the connection that owns it.
class RequestIds {
 public:
  RequestIds() = default;
  RequestIds(RequestIds&& other) noexcept : next_(other.next_.load()) {}
  RequestIds& operator=(RequestIds&& other) noexcept {
    next_.store(other.next_.load());
    return *this;
  }
  std::int64_t next() { return next_.fetch_add(1); }

 private:
  std::atomic<std::int64_t> next_{1};
};

/// The largest message read from a server; a longer one is refused, since
/// its announced size would otherwise be allocated as given.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

/// "30 s" for whole seconds, else "1500 ms": how waits are named in texts.
std::string duration_text(std::chrono::milliseconds d);

nlohmann::json initialize_message(std::int64_t id, std::string_view client_version);
nlohmann::json initialized_notification();
nlohmann::json tools_list_message(std::int64_t id);
nlohmann::json tool_call_message(std::int64_t id, std::string_view tool_name, nlohmann::json arguments);

/// The protocol version an initialize reply agreed to; the one asked for
/// when it names none.
std::string agreed_protocol_version(const nlohmann::json& reply);

/// Compact JSON, keys in ascending byte order.
std::string serialize_message(const nlohmann::json& message);

/// True for a reply (not a request or notification) whose "id" is the
/// integer `id`; ids given as strings or fractions never match.
bool is_reply_to(const nlohmann::json& message, std::int64_t id);

/// The integer "id" member of the outermost object of `text`, found without
/// parsing the rest: a reply too deep or too odd to read can still be told
/// apart from the others. None when the text is no object or has no such id.
std::optional<std::int64_t> top_level_id(std::string_view text);

/// A message a server sent that could not be read (nested too deep, not
/// JSON): the id it carries, if that much can be seen, and why.
struct UnreadableMessage {
  std::optional<std::int64_t> id;
  std::string reason;
};

/// What a reader takes from a server: a message, or one it could not read.
using Incoming = std::variant<nlohmann::json, UnreadableMessage>;

/// What `incoming` means to whoever awaits the reply to `id`: that reply,
/// the failure of a reply to `id` that can't be read, or none (another
/// message, to be skipped).
std::optional<tl::expected<nlohmann::json, std::string>> take_reply(Incoming incoming, std::int64_t id);

/// Splits the bytes a stdio server writes into messages. Both framings are
/// read: one JSON value per line, and header blocks with "Content-Length"
/// (case-sensitive, last one wins) followed by that many bytes. Lines that
/// are neither (a server's log line) are skipped; a JSON line or a framed
/// body that does not parse as an object comes out as unreadable.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_bytes = kMaxMessageBytes) : max_bytes_(max_bytes) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }

  /// The next whole message; none until more bytes are fed. Fails once
  /// for a message past the size limit (a frame that announces more, a line
  /// that grows longer); the rest of that message is dropped as it arrives,
  /// unheld, and the messages after it are read as usual.
  tl::expected<std::optional<Incoming>, std::string> next();

  /// Bytes fed but not yet consumed.
  std::size_t pending() const { return buffer_.size() - pos_; }

 private:
  std::size_t max_bytes_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool in_headers_ = false;
  std::optional<std::size_t> length_;
  std::optional<std::size_t> body_;
  // Bytes of a refused frame's body still to drop.
  std::size_t skip_body_ = 0;
  // Dropping the rest of a refused line, up to its end.
  bool skip_line_ = false;

  void drop_consumed();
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
