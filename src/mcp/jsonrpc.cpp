/*
 * Builds the JSON-RPC messages an MCP client sends and turns what a server sends back into
 * replies, tool lists and tool outcomes. Stream bytes enter FrameDecoder through feed() and leave
 * next() as a parsed object or an UnreadableMessage, and take_reply then decides whether that item
 * answers the awaited id. An event-stream body goes to parse_sse_jsonrpc_response instead, which
 * needs the whole body at once. Both paths match replies with is_reply_to. The functions that
 * interpret a reply treat a missing or mistyped member as absent.
 */
#include "mcp/jsonrpc.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "mcp/mcp.hpp"
#include "support/json_parse.hpp"
#include "support/json_write.hpp"
#include "support/sse.hpp"

namespace runtime::mcp_bridge {

namespace {

using nlohmann::json;

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A message, or why it can't be read together with the id it seems to
// carry: the reader of that id must hear of it instead of waiting on.
Incoming read_message(std::string_view text) {
  auto value = support::parse_json_bounded(text);
  if (value && value->is_object()) return std::move(*value);
  // An array or a bare value parses but is refused here, and it gets no id because top_level_id
  // gives up unless the text opens with "{".
  return UnreadableMessage{top_level_id(text), value ? std::string("not a JSON object") : value.error().message};
}

std::string too_large(std::size_t limit) {
  return fmt::format("MCP server sent a message larger than the limit of {} bytes", limit);
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

json initialize_message(std::int64_t id, std::string_view client_version) {
  // A braced list becomes a JSON object only while each element is a pair that starts with a
  // string; one stray element would turn that level into an array.
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", kProtocolVersion},
                {"capabilities", json::object()},
                {"clientInfo", {{"name", "tarvik-cli"}, {"version", client_version}}}}}};
}

// It carries no "id", which is what makes it a notification: no reply follows, so there is none to
// wait for.
json initialized_notification() { return json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}; }

json tools_list_message(std::int64_t id) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}, {"params", json::object()}};
}

json tool_call_message(std::int64_t id, std::string_view tool_name, json arguments) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool_name}, {"arguments", std::move(arguments)}}}};
}

std::string agreed_protocol_version(const json& reply) {
  const auto result = reply.find("result");
  if (result != reply.end() && result->is_object()) {
    const auto version = result->find("protocolVersion");
    // An empty version counts as none, so the result is never an empty string.
    if (version != result->end() && version->is_string() && !version->get_ref<const std::string&>().empty()) {
      return version->get<std::string>();
    }
  }
  return std::string(kProtocolVersion);
}

std::string serialize_message(const json& message) { return support::to_compact(message); }

bool is_reply_to(const json& message, std::int64_t id) {
  // A server's own request may carry an id equal to one of ours; its "method" member is what tells
  // it from a reply.
  if (!message.is_object() || message.contains("method")) return false;
  const auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return false;
  // The library stores parsed non-negative integers as unsigned, hence two comparisons. Without
  // the id >= 0 test, an id of -1 would be cast to 18446744073709551615 and match a message
  // carrying that number.
  return it->is_number_unsigned() ? it->get<std::uint64_t>() == static_cast<std::uint64_t>(id) && id >= 0
                                  : it->get<std::int64_t>() == id;
}

// Both lambdas move the one cursor `i`. In {"a":{"id":9},"id":7} the nested 9 is passed over with
// the value of "a", and 7 is returned. Wherever the text stops looking like an object the answer
// is none, since a wrong id would fail somebody else's request.
std::optional<std::int64_t> top_level_id(std::string_view text) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  };
  // The end of the string that opens at `i`, just past its closing quote.
  const auto skip_string = [&] {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (text[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  // Walks the outer object member by member; a nested value is skipped by
  // counting brackets, never parsed, so no depth can exhaust anything.
  while (true) {
    skip_space();
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const std::size_t key_start = i;
    if (!skip_string()) return std::nullopt;
    const bool is_id = text.substr(key_start, i - key_start) == "\"id\"";
    skip_space();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skip_space();
    if (is_id) {
      const std::size_t start = i;
      if (i < text.size() && text[i] == '-') ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      std::int64_t id = 0;
      const auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, id);
      // Also refuses an id that is a string, which leaves no digits to convert, and one too large
      // for 64 bits.
      if (ec != std::errc{} || end != text.data() + i) return std::nullopt;
      skip_space();
      // Requires the delimiter, because a text cut off after {"id":12 may have lost further
      // digits. What follows the delimiter is not looked at, so damage later in the message does
      // not hide the id.
      if (i < text.size() && (text[i] == ',' || text[i] == '}')) return id;
      return std::nullopt;  // a fraction or an exponent: not an integer id
    }
    // Only a comma at depth 0 ends the value: for [1,{"a":2}], the depth runs 1, 2, 1, 0 and the
    // last comma stops the loop.
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        // Strings are skipped whole, so brackets and commas inside them are not counted. The
        // cursor is then already past the closing quote, and the `continue` avoids stepping once
        // more.
        if (!skip_string()) return std::nullopt;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return std::nullopt;  // the outer object ended
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i;
    }
    if (i >= text.size()) return std::nullopt;
    ++i;  // the comma before the next member
  }
}

std::optional<tl::expected<json, std::string>> take_reply(Incoming incoming, std::int64_t id) {
  if (auto* message = std::get_if<json>(&incoming)) {
    if (is_reply_to(*message, id)) return std::move(*message);
    return std::nullopt;
  }
  auto& unreadable = std::get<UnreadableMessage>(incoming);
  // An empty id differs from every integer, so an unreadable message without a visible id is
  // skipped and the wait goes on.
  if (unreadable.id != id) return std::nullopt;
  return tl::make_unexpected(fmt::format("MCP server sent a reply that cannot be read: {}", unreadable.reason));
}

// All progress is kept in the members, so a message may be split anywhere between two feeds. The
// order of the steps matters: the rest of a refused message goes first, then an awaited body is
// read, and only then is a line looked for, or body bytes would be taken for lines. An empty
// optional asks for more bytes.
tl::expected<std::optional<Incoming>, std::string> FrameDecoder::next() {
  while (true) {
    // What is left of a refused message goes as it comes, never held.
    if (skip_body_ > 0) {
      // With 100 bytes left to drop and 40 pending, all 40 go, 60 remain, and the buffer is
      // emptied before returning.
      const std::size_t take = std::min(pending(), skip_body_);
      pos_ += take;
      skip_body_ -= take;
      if (skip_body_ > 0) {
        drop_consumed();
        return std::nullopt;
      }
    }
    if (skip_line_) {
      const auto end = buffer_.find('\n', pos_);
      if (end == std::string::npos) {
        pos_ = buffer_.size();
        drop_consumed();
        return std::nullopt;
      }
      pos_ = end + 1;
      skip_line_ = false;
    }
    if (body_) {
      // A body is taken by its count alone, untrimmed, and line ends inside it have no meaning.
      if (pending() < *body_) return std::nullopt;
      const std::string_view bytes(buffer_.data() + pos_, *body_);
      pos_ += *body_;
      body_.reset();
      return read_message(bytes);
    }
    // Consumed bytes are dropped once they outweigh what is left, so the
    // buffer stays about the size of one message.
    if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
      // Erasing moves the unread bytes down only after at least as many were consumed, so copying
      // stays in proportion to the input. It must come before `line` is made, since that is a view
      // into this buffer.
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const auto newline = buffer_.find('\n', pos_);
    if (newline == std::string::npos) {
      // Without this check a line that never ends would grow the buffer without bound. Setting
      // skip_line_ makes later calls drop the remainder, so the failure is reported once.
      if (pending() > max_bytes_) {
        skip_line_ = true;
        pos_ = buffer_.size();
        drop_consumed();
        return tl::make_unexpected(too_large(max_bytes_));
      }
      return std::nullopt;
    }
    // Trimming removes the "\r" of "\r\n", so the blank line that closes a header block comes out
    // empty with either line ending.
    const std::string_view line = trim(std::string_view(buffer_).substr(pos_, newline - pos_));
    pos_ = newline + 1;
    // The whole line, newline included, has already been consumed, so no skip flag is needed.
    if (line.size() > max_bytes_) return tl::make_unexpected(too_large(max_bytes_));

    if (!line.empty() && (line.front() == '{' || line.front() == '[')) {
      // A JSON line is a message of its own, also where a header block was
      // begun by a line that only looked like a header.
      in_headers_ = false;
      // Otherwise a later header block without a length of its own would inherit this one.
      length_.reset();
      return read_message(line);
    }
    if (!in_headers_) {
      if (line.empty()) continue;
      // Any other line opens a block, a log line included, so a Content-Length line right after a
      // log line still counts.
      in_headers_ = true;
    }
    if (line.empty()) {
      in_headers_ = false;
      if (!length_) continue;  // a header block without a length says nothing
      if (*length_ > max_bytes_) {
        skip_body_ = *std::exchange(length_, std::nullopt);
        return tl::make_unexpected(too_large(max_bytes_));
      }
      // Moving the length to body_ switches the next round to counted bytes and leaves length_
      // empty for the following block.
      body_ = std::exchange(length_, std::nullopt);
      continue;
    }
    constexpr std::string_view kLength = "Content-Length:";
    if (line.substr(0, kLength.size()) == kLength) {
      const std::string_view digits = trim(line.substr(kLength.size()));
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The digits must fill the whole value: "12" is accepted, while "12x", "-5" or nothing
      // clears any length given earlier in the block.
      if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) {
        length_ = n;
      } else if (ec == std::errc::result_out_of_range) {
        // A number too big for size_t stands as the largest one, so it is refused as too large
        // instead of being ignored.
        length_ = std::numeric_limits<std::size_t>::max();
      } else {
        length_.reset();
      }
    }
  }
}

// Does nothing while unread bytes remain; next() calls it after moving pos_ to the end.
void FrameDecoder::drop_consumed() {
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
}

std::optional<json> parse_sse_jsonrpc_response(std::string_view body, std::int64_t id) {
  support::SseDecoder decoder;
  decoder.push(body);
  const auto reply_in = [id](std::string_view frame) -> std::optional<json> {
    const auto fields = support::read_sse_fields(frame);
    if (!fields.data) return std::nullopt;
    auto value = support::parse_json_bounded(*fields.data);
    if (value && is_reply_to(*value, id)) return std::move(*value);
    return std::nullopt;
  };
  while (const auto frame = decoder.next_frame()) {
    if (auto reply = reply_in(*frame)) return reply;
  }
  // The body is complete, so whatever the decoder still holds is tried as one last event.
  if (const auto rest = decoder.take_rest()) return reply_in(*rest);
  return std::nullopt;
}

std::vector<McpToolDef> parse_tools_list(const std::string& server_name, const json& reply) {
  std::vector<McpToolDef> out;
  if (!reply.is_object()) return out;
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return out;
  const auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return out;
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    const auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) continue;
    McpToolDef def;
    def.name = name->get<std::string>();
    // Both names are kept because normalizing cannot be undone: "read file" and "read.file" both
    // become "read_file".
    def.qualified_name = mcp::mcp_tool_name(server_name, def.name);
    if (const auto d = tool.find("description"); d != tool.end() && d->is_string()) def.description = d->get<std::string>();
    // The schema is copied whatever its JSON kind; without one the empty object stays.
    if (const auto s = tool.find("inputSchema"); s != tool.end()) def.input_schema = *s;
    out.push_back(std::move(def));
  }
  return out;
}

tl::expected<std::string, std::string> extract_mcp_result(const json& reply) {
  if (!reply.is_object()) return std::string();
  // When a reply carries both members, "result" wins and "error" is not looked at.
  if (const auto result = reply.find("result"); result != reply.end()) {
    const json* content = nullptr;
    if (result->is_object()) {
      if (const auto c = result->find("content"); c != result->end()) content = &*c;
    }
    if (content == nullptr || !content->is_array()) return support::to_compact(*result);
    std::string text;
    bool first = true;
    for (const auto& element : *content) {
      if (!element.is_object()) continue;
      const auto t = element.find("text");
      if (t == element.end() || !t->is_string()) continue;
      // Tests a flag, not whether `text` is empty, so an empty first element still gets its
      // separator: "" and "a" give "\na".
      if (!first) text.push_back('\n');
      text += t->get_ref<const std::string&>();
      first = false;
    }
    // The server ran the tool and says it failed: the model must see a
    // failure, not a result.
    const auto is_error = result->find("isError");
    // Only the boolean true counts, not the string "true". `result` is known to be an object here,
    // since `content` was found in it.
    if (is_error != result->end() && is_error->is_boolean() && is_error->get<bool>()) {
      return tl::make_unexpected(std::move(text));
    }
    return text;
  }
  if (const auto error = reply.find("error"); error != reply.end()) {
    return tl::make_unexpected(support::to_compact(*error));
  }
  return std::string();
}

}  // namespace runtime::mcp_bridge
