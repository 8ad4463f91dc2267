#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gateway/script.hpp"

// The bytes the stand-in gateway sends for a reply, and the built-in demo
// conversation. Kept apart from the server so they can be checked without
// a socket.
namespace gateway {

/// Who the answer is: the message id and the model named in the request.
struct AnswerIdentity {
  std::string message_id;
  std::string model;
};

/// The server-sent-event frames of `turn`, each "event: <type>\ndata: <json>\n\n":
/// message_start, an optional ping, start / one delta per piece / stop for
/// each block, message_delta with the stop reason and usage, message_stop.
std::vector<std::string> stream_frames(const Turn& turn, const AnswerIdentity& who);

/// The whole answer to a non-streamed request as compact JSON: texts and
/// tool inputs with their pieces joined.
std::string whole_answer(const Turn& turn, const AnswerIdentity& who);

/// The body of an error reply: its own `body` when given, else the envelope
/// {"type":"error","error":{"type":...,"message":...}}.
std::string error_body(const ErrorReply& reply);

/// The model list of GET {prefix}/ai/models: {"data":[{"id":"tarvik-beta",...}]}.
std::string model_list();

/// A status and a JSON body.
struct Answer {
  int status = 200;
  std::string body;
};

/// The token endpoint's answer to a form-encoded refresh: a fresh token set
/// numbered `serial` (access_token, refresh_token, token_type, expires_in 3600,
/// expires_at from `now_seconds`, scopes from the form's "scope"); 400 with
/// the error envelope when grant_type is not "refresh_token" or the refresh
/// token is missing or empty.
Answer refresh_answer(std::string_view form_body, std::size_t serial, std::int64_t now_seconds);

/// The text of the last tool_result block among the request's messages
/// (its text parts joined by newlines, JSON parts as compact JSON); none
/// when the request holds no tool result.
std::optional<std::string> last_tool_result_text(const nlohmann::json& request);

/// The demo's answer to its `request_number`-th request (from 1): first a
/// call of the `bash` tool that lists the working directory, then an answer
/// quoting the tool's result, then a short closing text.
Turn demo_turn(std::size_t request_number, const nlohmann::json& request);

}  // namespace gateway
