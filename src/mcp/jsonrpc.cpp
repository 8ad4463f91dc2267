#include "mcp/jsonrpc.hpp"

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

std::optional<json> parse_object(std::string_view text) {
  auto value = support::parse_json_bounded(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::string too_large(std::size_t limit) {
  return fmt::format("MCP server sent a message larger than the limit of {} bytes", limit);
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

json initialize_message(std::string_view client_version) {
  return json{{"jsonrpc", "2.0"},
              {"id", kInitializeId},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", "2024-11-05"},
                {"capabilities", json::object()},
                {"clientInfo", {{"name", "tarvik-cli"}, {"version", client_version}}}}}};
}

json initialized_notification() { return json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}; }

json tools_list_message() {
  return json{{"jsonrpc", "2.0"}, {"id", kToolsListId}, {"method", "tools/list"}, {"params", json::object()}};
}

json tool_call_message(std::string_view tool_name, json arguments) {
  return json{{"jsonrpc", "2.0"},
              {"id", kToolCallId},
              {"method", "tools/call"},
              {"params", {{"name", tool_name}, {"arguments", std::move(arguments)}}}};
}

std::string serialize_message(const json& message) { return support::to_compact(message); }

bool is_reply_to(const json& message, std::int64_t id) {
  if (!message.is_object() || message.contains("method")) return false;
  const auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return false;
  return it->is_number_unsigned() ? it->get<std::uint64_t>() == static_cast<std::uint64_t>(id) && id >= 0
                                  : it->get<std::int64_t>() == id;
}

tl::expected<std::optional<json>, std::string> FrameDecoder::next() {
  while (true) {
    if (body_) {
      if (pending() < *body_) return std::nullopt;
      const std::string_view bytes(buffer_.data() + pos_, *body_);
      pos_ += *body_;
      body_.reset();
      if (auto value = parse_object(bytes)) return value;
      continue;
    }
    // Consumed bytes are dropped once they outweigh what is left, so the
    // buffer stays about the size of one message.
    if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const auto newline = buffer_.find('\n', pos_);
    if (newline == std::string::npos) {
      if (pending() > max_bytes_) return tl::make_unexpected(too_large(max_bytes_));
      return std::nullopt;
    }
    const std::string_view line = trim(std::string_view(buffer_).substr(pos_, newline - pos_));
    pos_ = newline + 1;
    if (line.size() > max_bytes_) return tl::make_unexpected(too_large(max_bytes_));

    if (!line.empty() && (line.front() == '{' || line.front() == '[')) {
      // A JSON line is a message of its own, also where a header block was
      // begun by a line that only looked like a header.
      in_headers_ = false;
      length_.reset();
      if (auto value = parse_object(line)) return value;
      continue;
    }
    if (!in_headers_) {
      if (line.empty()) continue;
      in_headers_ = true;
    }
    if (line.empty()) {
      in_headers_ = false;
      if (!length_) continue;  // a header block without a length says nothing
      if (*length_ > max_bytes_) return tl::make_unexpected(too_large(max_bytes_));
      body_ = std::exchange(length_, std::nullopt);
      continue;
    }
    constexpr std::string_view kLength = "Content-Length:";
    if (line.substr(0, kLength.size()) == kLength) {
      const std::string_view digits = trim(line.substr(kLength.size()));
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) {
        length_ = n;
      } else if (ec == std::errc::result_out_of_range) {
        length_ = std::numeric_limits<std::size_t>::max();
      } else {
        length_.reset();
      }
    }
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
    def.qualified_name = mcp::mcp_tool_name(server_name, def.name);
    if (const auto d = tool.find("description"); d != tool.end() && d->is_string()) def.description = d->get<std::string>();
    if (const auto s = tool.find("inputSchema"); s != tool.end()) def.input_schema = *s;
    out.push_back(std::move(def));
  }
  return out;
}

tl::expected<std::string, std::string> extract_mcp_result(const json& reply) {
  if (!reply.is_object()) return std::string();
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
      if (!first) text.push_back('\n');
      text += t->get_ref<const std::string&>();
      first = false;
    }
    // The server ran the tool and says it failed: the model must see a
    // failure, not a result.
    const auto is_error = result->find("isError");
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
