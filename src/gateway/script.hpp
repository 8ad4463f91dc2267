#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "gateway/account.hpp"

// The replies the stand-in gateway gives to POST {prefix}/v1/messages, in
// order, one per request. As JSON:
//
//   {"replies": [
//     {"kind": "turn",
//      "content": [
//        {"type": "text", "text": ["Let me ", "look."]},
//        {"type": "tool_use", "id": "toolu_1", "name": "bash",
//         "input": ["{\"command\":", "\"ls\"}"]}],
//      "stop_reason": "tool_use",          // default: "tool_use" when a tool
//                                          // call is present, else "end_turn"
//      "usage": {"input_tokens": 12, "output_tokens": 7},  // missing counts: 0
//      "split_usage": true,                // a stream reports the input counts
//                                          // only in message_start and the
//                                          // output count alone in message_delta
//      "delay_ms": 50,                     // before every stream frame, or once
//                                          // before a whole answer
//      "ping": true,                       // a ping frame after message_start
//      "cut_after": 3,                     // close the connection after 3 stream
//                                          // frames (a whole answer: 3 bytes)
//      "headers": {"request-id": "req_1"}},
//     {"kind": "error", "status": 429, "error_type": "rate_limit_error",
//      "message": "slow down", "headers": {"retry-after": "2"}},
//     {"kind": "error", "status": 502, "body": "<html>bad gateway</html>"},
//     {"kind": "stall", "ms": 8000},          // accept, answer nothing
//     {"kind": "stall", "ms": 8000, "headers": true}]}  // 200 headers, no body
//
// The account service's routes (see gateway/account.hpp) answer from
// "account", by route, one reply per request in order; a route without a
// reply left gives the stand-in's own answer:
//
//   "account": {
//     "POST /v2/auth/passwordless/start": [
//       {"status": 429, "text": "slow down"}],
//     "POST /v2/auth/passwordless/confirm": [
//       {"body": {"tarVik": {"accessToken": "a.b.c", "expiresIn": 3600}},
//        "cookies": ["_h2p_xinzq_dutubwc=r1; Path=/; HttpOnly"],
//        "headers": {"x-request-id": "1"}}]}
//
// "status" defaults to 200; "text" is sent verbatim in place of the JSON
// "body" (default {}); each of "cookies" is one set-cookie header.
//
// Text and tool input are given as the pieces a stream sends (a single
// string is one piece). The pieces of a tool call's input joined must be one
// JSON value (none at all means {}); a whole answer carries that value.
// Unknown keys are refused, so a misspelt option fails loudly.
namespace gateway {

struct ScriptError {
  std::string message;
};

// Extra response headers, by name.
using HeaderList = std::map<std::string, std::string>;

struct TextPart {
  std::vector<std::string> pieces;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::vector<std::string> input_pieces;  // joined: one JSON value, or empty for {}
};

using TurnBlock = std::variant<TextPart, ToolCall>;

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

/// A model answer, streamed or whole as the request asks.
struct Turn {
  std::vector<TurnBlock> content;
  std::optional<std::string> stop_reason;  // none: from the content
  Usage usage;
  bool split_usage = false;
  std::uint32_t delay_ms = 0;
  bool ping = false;
  std::optional<std::uint32_t> cut_after;  // stream frames, or bytes of a whole body
  HeaderList headers;
};

/// A non-success status with the error envelope, or with `body` verbatim.
struct ErrorReply {
  int status = 500;
  std::optional<std::string> error_type;  // none: "api_error"
  std::optional<std::string> message;     // none: the reason phrase
  std::optional<std::string> body;        // replaces the envelope when given
  HeaderList headers;
};

/// A request held for `ms` and then dropped. Without `headers` nothing is
/// sent meanwhile; with them a 200 status and headers go out first. The HTTP
/// library always writes a status line before it closes, so a client that
/// waits out a header-less stall still sees a bare 200 and a cut body.
struct Stall {
  std::uint32_t ms = 0;
  bool headers = false;
};

using Reply = std::variant<Turn, ErrorReply, Stall>;

struct Script {
  std::vector<Reply> replies;
  // By route, "METHOD /path" as listed in gateway/account.hpp.
  std::map<std::string, std::vector<AccountReply>> account;
};

/// The script in `text` (the JSON above), or the first problem found with
/// its position.
tl::expected<Script, ScriptError> parse_script(std::string_view text);

/// The script held by a JSON value, or the first problem found.
tl::expected<Script, ScriptError> script_from_json(const nlohmann::json& value);

/// The script in the file at `path`; a missing or unreadable file is an
/// error naming the path.
tl::expected<Script, ScriptError> load_script(const std::filesystem::path& path);

/// Fails on what the types cannot rule out: an error reply whose status is
/// not 400-599, or tool input pieces that do not join into one JSON value
/// (of any nesting depth).
/// The parsers run it; a script built in code should pass it too.
tl::expected<void, ScriptError> check_script(const Script& script);

/// The JSON text that the pieces of a tool call's input make: "{}" when
/// there are none.
std::string joined_input(const ToolCall& call);

/// The stop reason a turn reports: its own, else "tool_use" when it calls a
/// tool, else "end_turn".
std::string effective_stop_reason(const Turn& turn);

}  // namespace gateway
