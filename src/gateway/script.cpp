/*
 * Turns hand-written JSON scripts into typed Script values and refuses those that would misbehave.
 * load_script reads a file and passes its text to parse_script; script_from_json starts from a
 * tree that is already parsed. Both decode through the decode_json overloads, then go through
 * checked, which looks for unknown keys in the raw tree and for bad values in the typed script.
 * The first problem found ends the work and comes back as a ScriptError. joined_input and
 * effective_stop_reason derive what a decoded turn finally says, so that defaults are settled in
 * one place.
 */
#include "gateway/script.hpp"

#include <initializer_list>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gateway/account.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"

namespace gateway {

using support::DecodeStatus;
using support::JsonSource;

namespace {

// Either one string or a list of strings: the pieces of a text or an input.
DecodeStatus read_pieces(JsonSource& src, std::vector<std::string>& out) {
  // Two readers are offered, one for a lone string and one for a list. Either way the caller gets
  // a vector, so later code never has to ask which form the script used.
  return support::read_untagged<std::vector<std::string>>(
      src, out, "Pieces",
      {[](JsonSource& s, std::vector<std::string>& pieces) -> DecodeStatus {
         std::string one;
         auto status = support::read_value(s, one);
         // A lone string becomes a one-element list: "ls" gives {"ls"}. On failure the output is
         // left untouched and only the status goes back.
         if (status) pieces = {std::move(one)};
         return status;
       },
       [](JsonSource& s, std::vector<std::string>& pieces) { return support::read_value(s, pieces); }});
}

}  // namespace

DecodeStatus decode_json(JsonSource& src, TextPart& out) {
  return support::read_record(src, out, "TextPart", support::field("text", &TextPart::pieces).read_with(read_pieces));
}

// A call without "input" gets an empty piece list, which joined_input later renders as {}. Whether
// the pieces make valid JSON is not looked at here; check_script does that.
DecodeStatus decode_json(JsonSource& src, ToolCall& out) {
  return support::read_record(src, out, "ToolCall", support::field("id", &ToolCall::id),
                              support::field("name", &ToolCall::name),
                              support::field("input", &ToolCall::input_pieces).read_with(read_pieces).or_default());
}

DecodeStatus decode_json(JsonSource& src, TurnBlock& out) {
  return support::read_tagged(src, out, "TurnBlock", "type",
                              {{"text", support::read_as<TextPart, TurnBlock>},
                               {"tool_use", support::read_as<ToolCall, TurnBlock>}});
}

// Each count may be left out on its own: {"output_tokens": 7} leaves the other three at 0.
DecodeStatus decode_json(JsonSource& src, Usage& out) {
  return support::read_record(src, out, "Usage", support::field("input_tokens", &Usage::input_tokens).or_default(),
                              support::field("cache_creation_input_tokens", &Usage::cache_creation_input_tokens)
                                  .or_default(),
                              support::field("cache_read_input_tokens", &Usage::cache_read_input_tokens).or_default(),
                              support::field("output_tokens", &Usage::output_tokens).or_default());
}

// The keys named here are listed again in find_unknown_key. A field added only here would decode,
// and then every script using it would be refused as having an unknown field.
DecodeStatus decode_json(JsonSource& src, Turn& out) {
  return support::read_record(src, out, "Turn", support::field("content", &Turn::content),
                              support::field("stop_reason", &Turn::stop_reason),
                              support::field("usage", &Turn::usage).or_default(),
                              support::field("split_usage", &Turn::split_usage).or_default(),
                              support::field("delay_ms", &Turn::delay_ms).or_default(),
                              support::field("ping", &Turn::ping).or_default(),
                              support::field("cut_after", &Turn::cut_after),
                              support::field("headers", &Turn::headers).or_default());
}

// The range of the status is not tested during decoding: 200 is read like any other integer and
// refused afterwards by check_script.
DecodeStatus decode_json(JsonSource& src, ErrorReply& out) {
  return support::read_record(src, out, "ErrorReply", support::field("status", &ErrorReply::status),
                              support::field("error_type", &ErrorReply::error_type),
                              support::field("message", &ErrorReply::message),
                              support::field("body", &ErrorReply::body),
                              support::field("headers", &ErrorReply::headers).or_default());
}

DecodeStatus decode_json(JsonSource& src, Stall& out) {
  return support::read_record(src, out, "Stall", support::field("ms", &Stall::ms),
                              support::field("headers", &Stall::headers).or_default());
}

// "kind" selects the variant's alternative. find_unknown_key branches on the same three strings,
// so a kind added only here would be accepted with its misspelt keys unnoticed.
DecodeStatus decode_json(JsonSource& src, Reply& out) {
  return support::read_tagged(src, out, "Reply", "kind",
                              {{"turn", support::read_as<Turn, Reply>},
                               {"error", support::read_as<ErrorReply, Reply>},
                               {"stall", support::read_as<Stall, Reply>}});
}

DecodeStatus decode_json(JsonSource& src, AccountReply& out) {
  return support::read_record(src, out, "AccountReply", support::field("status", &AccountReply::status).or_default(),
                              support::field("body", &AccountReply::body).or_default(),
                              support::field("text", &AccountReply::text),
                              support::field("headers", &AccountReply::headers).or_default(),
                              support::field("cookies", &AccountReply::cookies).or_default());
}

DecodeStatus decode_json(JsonSource& src, Script& out) {
  return support::read_record(src, out, "Script", support::field("replies", &Script::replies),
                              support::field("account", &Script::account).or_default());
}

namespace {

using KeyList = std::initializer_list<std::string_view>;

// The strict reader skips keys it does not know; a script is written by hand,
// so a misspelt option must fail instead of silently doing nothing.
std::optional<std::string> unknown_key(const nlohmann::json& object, KeyList known, const std::string& where) {
  // A value of another type has no keys to judge; its shape is the typed decoder's concern.
  if (!object.is_object()) return std::nullopt;
  for (const auto& [key, value] : object.items()) {
    bool listed = false;
    for (auto k : known) listed = listed || k == key;
    if (!listed) return fmt::format("unknown field `{}` in {}", key, where);
  }
  return std::nullopt;
}

// Walks the raw tree because the typed Script no longer holds the keys that were skipped. Account
// routes are looked at before replies, so with a mistake in both, the account one is reported.
std::optional<std::string> find_unknown_key(const nlohmann::json& script) {
  if (auto bad = unknown_key(script, {"replies", "account"}, "the script")) return bad;
  if (auto account = script.find("account"); account != script.end() && account->is_object()) {
    for (const auto& [route, replies] : account->items()) {
      if (!is_account_route(route)) return fmt::format("unknown account route `{}`", route);
      if (!replies.is_array()) continue;
      for (std::size_t i = 0; i < replies.size(); ++i) {
        // The position is part of the message: a misspelt key in a route's second reply is
        // reported with index [1] after the route's name.
        if (auto bad = unknown_key(replies[i], {"status", "body", "text", "headers", "cookies"},
                                   fmt::format("account[\"{}\"][{}]", route, i))) {
          return bad;
        }
      }
    }
  }
  const auto replies = script.find("replies");
  if (replies == script.end() || !replies->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < replies->size(); ++i) {
    const auto& reply = (*replies)[i];
    const std::string where = fmt::format("replies[{}]", i);
    // value() throws on anything but an object, hence the test before it. An empty kind matches
    // none of the branches below, so such an entry passes here without a key check.
    const std::string kind = reply.is_object() ? reply.value("kind", "") : "";
    if (kind == "turn") {
      if (auto bad = unknown_key(
              reply,
              {"kind", "content", "stop_reason", "usage", "split_usage", "delay_ms", "ping", "cut_after", "headers"},
              where)) {
        return bad;
      }
      if (auto usage = reply.find("usage"); usage != reply.end()) {
        if (auto bad = unknown_key(*usage,
                                   {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
                                    "output_tokens"},
                                   where + ".usage")) {
          return bad;
        }
      }
      const auto content = reply.find("content");
      // This moves on to the next reply, so any further check of a turn has to stand before this
      // point.
      if (content == reply.end() || !content->is_array()) continue;
      for (std::size_t b = 0; b < content->size(); ++b) {
        const auto& block = (*content)[b];
        const std::string block_where = fmt::format("{}.content[{}]", where, b);
        const std::string type = block.is_object() ? block.value("type", "") : "";
        // The lists are named because a braced list cannot be an operand of ?:. Being locals, they
        // also keep the arrays behind them alive through the unknown_key call.
        const KeyList text_keys{"type", "text"};
        const KeyList tool_keys{"type", "id", "name", "input"};
        if (auto bad = unknown_key(block, type == "tool_use" ? tool_keys : text_keys, block_where)) return bad;
      }
    } else if (kind == "error") {
      if (auto bad = unknown_key(reply, {"kind", "status", "error_type", "message", "body", "headers"}, where)) {
        return bad;
      }
    } else if (kind == "stall") {
      if (auto bad = unknown_key(reply, {"kind", "ms", "headers"}, where)) return bad;
    }
  }
  return std::nullopt;
}

// Expects the script and the tree to come from the same input. Keys go first, so a misspelt name
// is reported ahead of a bad value.
tl::expected<Script, ScriptError> checked(Script script, const nlohmann::json& value) {
  if (auto bad = find_unknown_key(value)) return tl::make_unexpected(ScriptError{std::move(*bad)});
  if (auto good = check_script(script); !good) return tl::make_unexpected(std::move(good.error()));
  return script;
}

}  // namespace

tl::expected<Script, ScriptError> parse_script(std::string_view text) {
  auto script = support::decode_text<Script>(text);
  if (!script) return tl::make_unexpected(ScriptError{script.error().message});
  // The typed read above gives positions for its errors; the key check needs
  // the tree, and by now the text is known to be valid JSON.
  auto value = support::parse_value(text);
  // parse_value can refuse even valid JSON, as check_script allows for with deep nesting, so the
  // result is tested before it is dereferenced.
  if (!value) return tl::make_unexpected(ScriptError{value.error().message});
  return checked(std::move(*script), *value);
}

// One tree serves both the decoding and the key check, so nothing is parsed twice.
tl::expected<Script, ScriptError> script_from_json(const nlohmann::json& value) {
  auto script = support::decode_value<Script>(value);
  if (!script) return tl::make_unexpected(ScriptError{script.error().message});
  return checked(std::move(*script), value);
}

tl::expected<Script, ScriptError> load_script(const std::filesystem::path& path) {
  constexpr std::size_t kMaxScriptBytes = 16 * 1024 * 1024;
  // The result has two layers: an error when reading failed, and an empty optional inside a
  // success when the file does not exist. Both must be tested before the text is reached through
  // **text.
  auto text = support::read_file(path, kMaxScriptBytes);
  if (!text) return tl::make_unexpected(ScriptError{text.error().message});
  if (!*text) return tl::make_unexpected(ScriptError{fmt::format("{}: no such file", path.string())});
  auto script = parse_script(**text);
  if (!script) return tl::make_unexpected(ScriptError{fmt::format("{}: {}", path.string(), script.error().message)});
  return script;
}

// Works on the typed values alone, so it also serves scripts built in code. That is why the route
// test of find_unknown_key is repeated here.
tl::expected<void, ScriptError> check_script(const Script& script) {
  for (const auto& [route, replies] : script.account) {
    if (!is_account_route(route)) return tl::make_unexpected(ScriptError{fmt::format("unknown account route `{}`", route)});
    for (std::size_t i = 0; i < replies.size(); ++i) {
      // Both ends are allowed: 100 and 599 pass, 99 and 600 do not.
      if (replies[i].status < 100 || replies[i].status > 599) {
        return tl::make_unexpected(
            ScriptError{fmt::format("account[\"{}\"][{}]: status {} is not an HTTP status", route, i, replies[i].status)});
      }
    }
  }
  for (std::size_t i = 0; i < script.replies.size(); ++i) {
    if (const auto* error = std::get_if<ErrorReply>(&script.replies[i])) {
      if (error->status < 400 || error->status > 599) {
        return tl::make_unexpected(ScriptError{fmt::format("replies[{}]: status {} is not an error status (400-599)", i, error->status)});
      }
    }
    const auto* turn = std::get_if<Turn>(&script.replies[i]);
    if (!turn) continue;
    for (std::size_t b = 0; b < turn->content.size(); ++b) {
      const auto* call = std::get_if<ToolCall>(&turn->content[b]);
      if (!call) continue;
      // Only the syntax counts: a model can stream input nested deeper than
      // any reader takes, and that is what such a script is for. Checking
      // the syntax builds no value, so any depth is safe here.
      const std::string text = joined_input(*call);
      // Pieces are judged only once joined: {"command": and "ls"} are each invalid alone but make
      // one object together. The parsed value is not kept; a failed parse supplies the error text,
      // and accept() then decides whether the syntax itself was at fault.
      auto input = support::parse_value(text);
      if (!input && !nlohmann::json::accept(text)) {
        return tl::make_unexpected(ScriptError{fmt::format("replies[{}].content[{}]: the input pieces do not join into one JSON value: {}", i, b,
                           input.error().message)});
      }
    }
  }
  return {};
}

std::string joined_input(const ToolCall& call) {
  // The test is on the number of pieces, not on the length of the joined text. Pieces are
  // otherwise joined with nothing between them, so a split may fall inside a string or a number.
  if (call.input_pieces.empty()) return "{}";
  std::string text;
  for (const auto& piece : call.input_pieces) text += piece;
  return text;
}

// A reason given in the script wins even when it contradicts the content. Otherwise one tool call
// at any position is enough: text, call, text still gives "tool_use", while a turn with no content
// gives "end_turn".
std::string effective_stop_reason(const Turn& turn) {
  if (turn.stop_reason) return *turn.stop_reason;
  for (const auto& block : turn.content) {
    if (std::holds_alternative<ToolCall>(block)) return "tool_use";
  }
  return "end_turn";
}

}  // namespace gateway
