/*
 * Answers one client's requests, a line of JSON at a time, until the input ends, a read or write
 * fails, or `shutdown` is answered. `serve_connection` owns the loop: it reads a line, parses it,
 * checks that the client has authenticated, and hands the parameters to `list`, `load_session` or
 * `spawn`. Those return either a result or a `MethodError`, and the loop turns both into one reply
 * line through `send_result` or `send_error`. A failed method therefore leaves the connection
 * open, while a failed write ends it.
 */
#include "control/connection.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/token.hpp"
#include "store/session_json.hpp"
#include "support/json_decode.hpp"
#include "support/line_reader.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace control_socket {
namespace {

using json = nlohmann::json;

constexpr std::uint32_t kDefaultListLimit = 100;
// Kept in 64 bits so that a request is capped before it is narrowed to the 32 bits the store call
// takes.
constexpr std::uint64_t kMaxListLimit = 1000;

constexpr std::int32_t kParseError = -32700;
constexpr std::int32_t kUnauthorized = -32099;
constexpr std::int32_t kMethodNotFound = -32601;
constexpr std::int32_t kInvalidParams = -32602;
constexpr std::int32_t kStoreError = -32001;
constexpr std::int32_t kNoSuchSession = -32004;

tl::unexpected<support::IoError> io_failure(int code) {
  return tl::make_unexpected(support::IoError{support::os_error_text(code), code});
}

// Serialises without indentation, so the only raw line feed is the one appended here; line feeds
// inside strings are escaped and cannot split a reply.
tl::expected<void, support::IoError> write_line(int fd, const json& envelope) {
  // Stored text is not always valid UTF-8; a reply must still go out.
  std::string bytes = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  bytes += '\n';
  std::string_view rest = bytes;
  // A write may take only part of the buffer: if 100 of 250 bytes go out, the next round sends the
  // remaining 150. An interrupted call is repeated with nothing removed.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_failure(errno);
    // Without this exit, a write that takes nothing would repeat forever.
    if (n == 0) return tl::make_unexpected(support::IoError{"failed to write whole buffer"});
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The result points into `params`, so it is valid only while that value lives unchanged.
// Parameters that are not an object, such as an array, read as if every key were absent.
const json* param(const json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A value of another type counts as absent and is not converted, so a numeric `sessionId` is
// treated as missing.
std::optional<std::string> string_param(const json& params, const char* key) {
  const json* value = param(params, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// 20 stays 20 and 5000 becomes 1000; a missing, negative, fractional or text limit gives 100.
// Capping comes before the cast, because 4294967297 would otherwise wrap to 1.
std::uint32_t list_limit(const json& params) {
  const json* value = param(params, "limit");
  if (!value || !value->is_number_unsigned()) return kDefaultListLimit;
  return static_cast<std::uint32_t>(std::min(value->get<std::uint64_t>(), kMaxListLimit));
}

json summary_object(const session_store::SessionSummary& s) {
  return json{{"sessionId", s.session_id}, {"conversationId", s.conversation_id}, {"createdAt", s.created_at},
              {"updatedAt", s.updated_at},  {"model", s.model},                   {"cwd", s.cwd},
              {"status", s.status},         {"messageCount", s.message_count}};
}

using Reply = tl::expected<json, MethodError>;

tl::unexpected<MethodError> error(std::int32_t code, std::string message) {
  return tl::make_unexpected(MethodError{code, std::move(message)});
}

Reply list(const json& params, const ConnectionContext& context) {
  auto sessions = context.store.list_sessions(list_limit(params));
  if (!sessions) return error(kStoreError, fmt::format("list: {}", sessions.error().message));
  json out = json::array();
  for (const auto& s : *sessions) out.push_back(summary_object(s));
  return json{{"sessions", std::move(out)}};
}

Reply load_session(const json& params, const ConnectionContext& context) {
  const auto id = string_param(params, "sessionId");
  if (!id || id->empty()) return error(kInvalidParams, "missing sessionId");
  auto stored = context.store.load_session(*id);
  if (!stored) return error(kStoreError, fmt::format("load: {}", stored.error().message));
  // The store answers on two levels: the outer check above is a failed lookup, this one a lookup
  // that worked but found nothing. Clients tell them apart by code, -32001 against -32004.
  if (!*stored) return error(kNoSuchSession, "no such session");
  return session_store::stored_session_detail(**stored);
}

Reply spawn(const json& params, const ConnectionContext& context) {
  SpawnRequest request;
  auto conversation_id = string_param(params, "conversationId");
  request.conversation_id = conversation_id ? std::move(*conversation_id) : generate_token();
  // Must follow the line above, since a missing session id takes the conversation id, whether
  // given or just generated. With neither given, both ids are the same new token.
  request.session_id = string_param(params, "sessionId").value_or(request.conversation_id);
  request.model = string_param(params, "model");
  auto child = context.spawn(request);
  if (!child) return tl::make_unexpected(std::move(child.error()));
  return json{{"sessionId", request.session_id},
              {"conversationId", request.conversation_id},
              {"pid", child->pid},
              {"binary", child->binary.string()}};
}

}  // namespace

tl::expected<void, support::IoError> send_result(int fd, const json& id, const json& result) {
  return write_line(fd, json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

tl::expected<void, support::IoError> send_error(int fd, const json& id, std::int32_t code, std::string_view message) {
  return write_line(fd, json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

tl::expected<void, support::IoError> serve_connection(int in_fd, int out_fd, const ConnectionContext& context) {
  // Writing to a peer that has gone would otherwise raise SIGPIPE and end the whole process;
  // ignored, it comes back as a write error.
  support::ignore_sigpipe();
  support::LineReader reader({in_fd, context.max_line_bytes, -1});
  bool authenticated = false;
  for (;;) {
    // A peer that stops halfway through a line, or never writes, would
    // otherwise hold this connection and its thread for ever.
    auto next = reader.next(std::chrono::steady_clock::now() + context.idle_timeout);
    if (std::holds_alternative<support::EndOfInput>(next)) return {};
    if (std::holds_alternative<support::ReadTimedOut>(next)) {
      return tl::make_unexpected(support::IoError{
          fmt::format("no complete request line within {} ms", context.idle_timeout.count()), ETIMEDOUT});
    }
    if (std::holds_alternative<support::LineTooLong>(next)) {
      return tl::make_unexpected(
          support::IoError{fmt::format("request line longer than {} bytes", context.max_line_bytes)});
    }
    if (std::holds_alternative<support::LineNotUtf8>(next)) {
      return tl::make_unexpected(support::IoError{"stream did not contain valid UTF-8", EILSEQ});
    }
    if (const auto* failed = std::get_if<support::ReadFailed>(&next)) return io_failure(failed->code);
    if (std::holds_alternative<support::ReadStopped>(next)) return {};
    const std::string_view text = support::trim_unicode(std::get<support::Line>(next).text);
    // Blank lines get no reply, but the next read starts with a fresh deadline.
    if (text.empty()) continue;

    auto request = support::parse_value(text);
    if (!request) {
      // The id cannot be known here, so the reply carries null. The line itself was complete, so
      // reading goes on with the next one.
      if (auto sent = send_error(out_fd, nullptr, kParseError, fmt::format("parse: {}", request.error().message));
          !sent) {
        return sent;
      }
      continue;
    }
    // These defaults stand for whatever the request lacks. Valid JSON that is not an object, such
    // as `[1]`, keeps an empty method and falls through to an error reply with a null id.
    json id = nullptr;
    std::string method;
    json params = json::object();
    if (request->is_object()) {
      if (auto it = request->find("id"); it != request->end()) id = *it;
      if (auto it = request->find("method"); it != request->end() && it->is_string()) method = it->get<std::string>();
      if (auto it = request->find("params"); it != request->end()) params = *it;
    }

    if (!authenticated && method != "authenticate") {
      if (auto sent = send_error(out_fd, id, kUnauthorized, "unauthorized: call `authenticate` first"); !sent) {
        return sent;
      }
      continue;
    }

    Reply reply;
    bool last = false;
    if (method == "authenticate") {
      // A wrong token leaves `authenticated` as it was and the connection open for another try.
      if (constant_time_eq(string_param(params, "token").value_or(""), context.token)) {
        authenticated = true;
        reply = json{{"ok", true}};
      } else {
        reply = error(kUnauthorized, "invalid token");
      }
    } else if (method == "list") {
      reply = list(params, context);
    } else if (method == "loadSession") {
      reply = load_session(params, context);
    } else if (method == "spawn") {
      reply = spawn(params, context);
    } else if (method == "shutdown") {
      reply = json{{"ok", true}};
      // Leaving is put off until the reply has been written. Only this connection ends; the server
      // goes on accepting others.
      last = true;
    } else {
      reply = error(kMethodNotFound, fmt::format("method not found: {}", method));
    }

    auto sent = reply ? send_result(out_fd, id, *reply) : send_error(out_fd, id, reply.error().code, reply.error().message);
    if (!sent) return sent;
    if (last) return {};
  }
}

}  // namespace control_socket
