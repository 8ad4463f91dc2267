/*
 * Turns a scripted or demo turn into the bytes of an answer, either as a list of event frames or
 * as one JSON message, and builds the error, model list and token refresh bodies. Both forms of an
 * answer share message_json and the same turn, so they differ in how the content is delivered
 * rather than in what it says. The demo reads the request's last tool result to quote it in its
 * second answer. No state is held here: the request number, the token serial and the time come in
 * from the caller.
 */
#include "gateway/replies.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/http_status.hpp"
#include "support/json_decode.hpp"
#include "support/json_parse.hpp"
#include "support/json_write.hpp"
#include "support/url.hpp"
#include "support/overloaded.hpp"

namespace gateway {

namespace {

using support::overloaded;

// Members go out in the order they are set, as the real gateway writes them.
using OJson = nlohmann::ordered_json;

OJson usage_json(const Usage& usage) {
  OJson out = OJson::object();
  out["input_tokens"] = usage.input_tokens;
  out["cache_creation_input_tokens"] = usage.cache_creation_input_tokens;
  out["cache_read_input_tokens"] = usage.cache_read_input_tokens;
  out["output_tokens"] = usage.output_tokens;
  return out;
}

// The tool input as a value. The script check has made sure the pieces join
// into JSON; input nested too deep to read as a value, or an unchecked
// script's, goes as a string rather than as an invented value.
OJson input_value(const ToolCall& call) {
  const std::string text = joined_input(call);
  auto value = support::parse_value(text);
  if (!value) return OJson(text);
  return OJson(*value);
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

// Serves both forms of an answer. stop_reason is a JSON value and not a string so that
// message_start can pass null while the answer is still open.
OJson message_json(const AnswerIdentity& who, OJson content, const OJson& stop_reason, const Usage& usage) {
  OJson out = OJson::object();
  out["id"] = who.message_id;
  out["type"] = "message";
  out["role"] = "assistant";
  out["content"] = std::move(content);
  out["model"] = who.model;
  out["stop_reason"] = stop_reason;
  out["stop_sequence"] = nullptr;
  out["usage"] = usage_json(usage);
  return out;
}

// The blank line ends the event for the client. One data line is enough because JSON escapes
// newlines inside strings, so compact output does not break across lines.
std::string frame(std::string_view type, const OJson& data) {
  std::string out = "event: ";
  out += type;
  out += "\ndata: ";
  out += support::to_compact(data);
  out += "\n\n";
  return out;
}

// Sets "type" first, which the ordered JSON keeps as the first member. The name given to frame
// must be the same one, as the event line and the data both carry it.
OJson event(std::string_view type) {
  OJson out = OJson::object();
  out["type"] = type;
  return out;
}

// Appends the frames of one block: a start with empty content, one delta per piece, a stop. All
// carry the same index, by which a client matches deltas to their block. A block without pieces
// gives just start and stop.
void add_block_frames(std::vector<std::string>& frames, std::size_t index, const TurnBlock& block) {
  OJson start = event("content_block_start");
  start["index"] = index;
  OJson content_block = OJson::object();
  std::visit(overloaded{[&](const TextPart&) {
                          content_block["type"] = "text";
                          content_block["text"] = "";
                        },
                        [&](const ToolCall& call) {
                          content_block["type"] = "tool_use";
                          content_block["id"] = call.id;
                          content_block["name"] = call.name;
                          // The input starts as an empty object; the real one arrives as text in
                          // the deltas and can be parsed only after the last piece.
                          content_block["input"] = OJson::object();
                        }},
             block);
  start["content_block"] = std::move(content_block);
  frames.push_back(frame("content_block_start", start));

  // Text and tool input differ only in the delta's type and in the member that holds the piece, so
  // both kinds of block go through here.
  const auto add_delta = [&](const char* delta_type, const char* key, const std::string& piece) {
    OJson delta_event = event("content_block_delta");
    delta_event["index"] = index;
    OJson delta = OJson::object();
    delta["type"] = delta_type;
    delta[key] = piece;
    delta_event["delta"] = std::move(delta);
    frames.push_back(frame("content_block_delta", delta_event));
  };
  std::visit(overloaded{[&](const TextPart& text) {
                          for (const auto& piece : text.pieces) add_delta("text_delta", "text", piece);
                        },
                        [&](const ToolCall& call) {
                          for (const auto& piece : call.input_pieces) {
                            add_delta("input_json_delta", "partial_json", piece);
                          }
                        }},
             block);

  OJson stop = event("content_block_stop");
  stop["index"] = index;
  frames.push_back(frame("content_block_stop", stop));
}

// Line by line, so no piece splits a UTF-8 sequence.
std::vector<std::string> line_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The newline stays with its line, so the pieces join back to the exact text: "a\nb" gives
    // "a\n" and "b". The length is at least 1, which keeps the loop moving; an empty text gives no
    // pieces.
    const auto length = end == std::string_view::npos ? text.size() : end + 1;
    pieces.emplace_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return pieces;
}

// An application/x-www-form-urlencoded body.
std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    const auto amp = body.find('&');
    // When no "&" is left, amp is npos and substr takes the whole rest. Splitting comes before
    // decoding, so an encoded "&" or "=" inside a value does not act as a separator.
    const auto pair = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = support::form_decode(pair.substr(0, eq));
    const auto value = eq == std::string_view::npos ? std::string() : support::form_decode(pair.substr(eq + 1));
    // emplace keeps the first value when a key is repeated. A key without "=" is stored with an
    // empty value.
    form.emplace(key, value);
  }
  return form;
}

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    // min turns npos into the text's length, so the last word needs no case of its own. Two blanks
    // in a row give end equal to start, and no empty word is added.
    const auto end = std::min(text.find(' ', start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// A rough count (four bytes a token) so the demo's cost display moves.
std::uint32_t rough_tokens(std::size_t bytes) { return static_cast<std::uint32_t>(bytes / 4 + 1); }

}  // namespace

// The order is fixed: message_start, then the blocks one after another, each closed before the
// next opens, then message_delta and message_stop. Block indexes are positions in turn.content,
// from 0.
std::vector<std::string> stream_frames(const Turn& turn, const AnswerIdentity& who) {
  std::vector<std::string> frames;
  Usage start_usage = turn.usage;
  // Output is counted once the answer is done, in message_delta.
  start_usage.output_tokens = 0;
  OJson start = event("message_start");
  start["message"] = message_json(who, OJson::array(), nullptr, start_usage);
  frames.push_back(frame("message_start", start));
  if (turn.ping) frames.push_back(frame("ping", event("ping")));

  for (std::size_t i = 0; i < turn.content.size(); ++i) add_block_frames(frames, i, turn.content[i]);

  OJson delta_event = event("message_delta");
  OJson delta = OJson::object();
  delta["stop_reason"] = effective_stop_reason(turn);
  delta["stop_sequence"] = nullptr;
  delta_event["delta"] = std::move(delta);
  // With split_usage the closing event carries the output count alone, and the client must keep
  // the input and cache counts from message_start. Otherwise all four counts are sent again.
  if (turn.split_usage) {
    OJson output = OJson::object();
    output["output_tokens"] = turn.usage.output_tokens;
    delta_event["usage"] = std::move(output);
  } else {
    delta_event["usage"] = usage_json(turn.usage);
  }
  frames.push_back(frame("message_delta", delta_event));
  frames.push_back(frame("message_stop", event("message_stop")));
  return frames;
}

// Unlike the stream, this gives the final stop reason and the full usage at once; the turn's ping
// and split_usage have no effect here.
std::string whole_answer(const Turn& turn, const AnswerIdentity& who) {
  OJson content = OJson::array();
  for (const auto& block : turn.content) {
    OJson item = OJson::object();
    std::visit(overloaded{[&](const TextPart& text) {
                            item["type"] = "text";
                            item["text"] = joined(text.pieces);
                          },
                          [&](const ToolCall& call) {
                            item["type"] = "tool_use";
                            item["id"] = call.id;
                            item["name"] = call.name;
                            item["input"] = input_value(call);
                          }},
               block);
    content.push_back(std::move(item));
  }
  return support::to_compact(message_json(who, std::move(content), effective_stop_reason(turn), turn.usage));
}

// A body given by the script goes out unchanged, even if it is not JSON. Otherwise the type falls
// back to "api_error" and the message to the status's reason phrase.
std::string error_body(const ErrorReply& reply) {
  if (reply.body) return *reply.body;
  OJson error = OJson::object();
  error["type"] = reply.error_type.value_or("api_error");
  std::string message = reply.message.value_or(std::string(support::reason_phrase(reply.status)));
  // Reached both when the status has no reason phrase and when the reply gives an empty message,
  // so the envelope gets the status text in either case.
  if (message.empty()) message = support::status_line_text(reply.status);
  error["message"] = std::move(message);
  OJson envelope = event("error");
  envelope["error"] = std::move(error);
  return support::to_compact(envelope);
}

std::string model_list() {
  OJson model = OJson::object();
  model["id"] = "tarvik-beta";
  model["type"] = "model";
  model["display_name"] = "Tarvik Beta";
  OJson out = OJson::object();
  out["data"] = OJson::array({model});
  return support::to_compact(out);
}

Answer refresh_answer(std::string_view form_body, std::size_t serial, std::int64_t now_seconds) {
  const auto form = parse_form(form_body);
  // A field that is absent reads as empty, so the checks below treat an absent and an empty
  // refresh token alike.
  const auto field = [&](const char* name) -> std::string {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  const auto refusal = [](const char* message) {
    ErrorReply error{400, "invalid_request_error", message, std::nullopt, {}};
    return Answer{400, error_body(error)};
  };
  if (field("grant_type") != "refresh_token") return refusal("grant_type must be refresh_token");
  if (field("refresh_token").empty()) return refusal("refresh_token is missing");

  constexpr std::int64_t kLifetimeSeconds = 3600;
  OJson scopes = OJson::array();
  // Blank-separated scopes become an array: "a b" gives ["a","b"], and a form without scope gives
  // an empty array.
  for (const auto& scope : split_blanks(field("scope"))) scopes.push_back(scope);
  OJson out = OJson::object();
  out["token_type"] = "Bearer";
  out["access_token"] = "standin-access-" + std::to_string(serial);
  out["refresh_token"] = "standin-refresh-" + std::to_string(serial);
  out["expires_in"] = kLifetimeSeconds;
  // now_seconds and the lifetime are both in seconds: at 1000 the token expires at 4600.
  out["expires_at"] = now_seconds + kLifetimeSeconds;
  out["scopes"] = std::move(scopes);
  return Answer{200, support::to_compact(out)};
}

std::optional<std::string> last_tool_result_text(const nlohmann::json& request) {
  const nlohmann::json* found = nullptr;
  // find gives end() on a value that is not an object, so it may run ahead of the is_object test.
  const auto messages = request.find("messages");
  if (!request.is_object() || messages == request.end() || !messages->is_array()) return std::nullopt;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const auto& block : *content) {
      // Later matches overwrite earlier ones, so the scan ends on the last tool_result across all
      // messages. found points into request, which outlives its use here. The null default for a
      // block without a type compares unequal to the string.
      if (block.is_object() && block.value("type", nlohmann::json()) == "tool_result") found = &block;
    }
  }
  if (!found) return std::nullopt;

  const auto parts = found->find("content");
  // A tool result without content gives an empty string rather than none, so the caller can still
  // tell that a tool has answered.
  if (parts == found->end()) return std::string();
  if (parts->is_string()) return parts->get<std::string>();
  std::string text;
  if (!parts->is_array()) return text;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    const auto type = part.value("type", nlohmann::json());
    std::string piece;
    if (type == "text" && part.contains("text") && part["text"].is_string()) {
      piece = part["text"].get<std::string>();
    } else if (type == "json" && part.contains("value")) {
      piece = support::to_compact(part["value"]);
    } else {
      continue;
    }
    // The newline goes in only when text has already been gathered, so an empty first part leaves
    // no blank line at the top.
    if (!text.empty()) text += '\n';
    text += piece;
  }
  return text;
}

namespace {

// The shell tool answers with a record of the run (its streams, exit and
// sandbox facts); a person quoting it shows what the command printed.
// Anything that is not such a record is quoted as it came.
std::string command_output(const std::string& result) {
  auto record = support::parse_json_bounded(result).value_or(nlohmann::json());
  if (!record.is_object()) return result;
  const auto out = record.find("stdout");
  if (out == record.end() || !out->is_string()) return result;
  std::string text = out->get<std::string>();
  const auto err = record.find("stderr");
  // Error output follows the standard output on a line of its own: "a" and "b" give "a\nb". When
  // there is none, stdout is returned as it is.
  if (err != record.end() && err->is_string() && !err->get<std::string>().empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += err->get<std::string>();
  }
  return text;
}

}  // namespace

// Picks the answer by request number alone, except that the second request must also hold a tool
// result; without one it gets the closing text, as do requests from the third on.
Turn demo_turn(std::size_t request_number, const nlohmann::json& request) {
  Turn turn;
  // The replace handler puts a substitute character where the request holds invalid UTF-8; the
  // default handler would throw from dump.
  turn.usage.input_tokens =
      rough_tokens(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size());
  std::string said;
  if (request_number == 1) {
    said = "I'll list the files in the working directory.";
    // No piece is JSON by itself. Joined they read {"command":"ls -la"}, so a client has to gather
    // them before parsing.
    ToolCall call{"toolu_demo_" + std::to_string(request_number), "bash", {"{\"comm", "and\":\"ls", " -la\"}"}};
    turn.content.emplace_back(TextPart{{said}});
    turn.content.emplace_back(std::move(call));
  } else if (auto result = last_tool_result_text(request); request_number == 2 && result) {
    std::string shown = command_output(*result);
    // Drops one trailing newline, as the closing fence brings its own; without this the quoted
    // block would end in an empty line.
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    said = "Here is what I found in the working directory:\n\n```\n" + shown + "\n```";
    turn.content.emplace_back(TextPart{line_pieces(said)});
  } else {
    said = "That is all this demo gateway has to show.";
    turn.content.emplace_back(TextPart{{said}});
  }
  // Counts the spoken text only, not the tool call's input. The 42 bytes of the closing text give
  // 42 / 4 + 1 = 11 tokens.
  turn.usage.output_tokens = rough_tokens(said.size());
  return turn;
}

}  // namespace gateway
