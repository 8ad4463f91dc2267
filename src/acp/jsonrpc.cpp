/*
 * Turns request lines into structs, turns results and errors into reply lines, and pushes those
 * lines out through a descriptor. Decoding goes from `read_request` and `read_prompt_params`
 * through the `decode_json` overloads, which only name the members and leave the checking to the
 * support layer. Replies are built as strings and handed to `LineWriter`, whose poll loop writes
 * bounded pieces so that it can keep an eye on `closing`. A writer reuses one buffer without a
 * lock, so calls on the same `LineWriter` must not overlap.
 */
#include "acp/jsonrpc.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "support/os_error.hpp"

namespace runtime::acp_server {
namespace {

using support::field;

}  // namespace

support::DecodeStatus decode_json(support::JsonSource& src, JsonRpcRequest& out) {
  // `params` may be left out at the end of the array form; `jsonrpc` and
  // `id` are optional in the object form only.
  return support::read_record(src, out, "JsonRpcRequest", field("jsonrpc", &JsonRpcRequest::jsonrpc),
                              field("id", &JsonRpcRequest::id), field("method", &JsonRpcRequest::method),
                              field("params", &JsonRpcRequest::params).or_default());
}

support::DecodeStatus decode_json(support::JsonSource& src, PromptContentBlock& out) {
  // The `type` member picks which reader takes the remaining members, so a new kind of block needs
  // its own entry in this list.
  return support::read_tagged<PromptContentBlock>(
      src, out, "PromptContentBlock", "type",
      {{"text", [](support::JsonSource& rest, PromptContentBlock& block) {
          return support::read_object_record(rest, block, "variant PromptContentBlock::Text",
                                             field("text", &PromptContentBlock::text));
        }}});
}

support::DecodeStatus decode_json(support::JsonSource& src, PromptParams& out) {
  return support::read_record(src, out, "PromptParams", field("session_id", &PromptParams::session_id).or_default(),
                              field("content", &PromptParams::content).or_default(),
                              field("text", &PromptParams::text));
}

support::Decoded<JsonRpcRequest> read_request(std::string_view line) {
  return support::decode_text<JsonRpcRequest>(line);
}

support::Decoded<PromptParams> read_prompt_params(const nlohmann::json& params) {
  return support::decode_value<PromptParams>(params);
}

std::string prompt_text(const PromptParams& params) {
  std::string text;
  const auto append = [&text](const std::string& part) {
    // The test is on the text so far, not on the part: "a", "", "b" give "a\n\nb", while "", "a"
    // give just "a".
    if (!text.empty()) text += '\n';
    text += part;
  };
  for (const auto& block : params.content) append(block.text);
  if (params.text) append(*params.text);
  return text;
}

std::string compact(const nlohmann::json& value) {
  // An indent of -1 keeps the value on one line, and line ends inside strings are escaped, so a
  // reply can't be split in two. With the default error handler, `dump` would throw on text that
  // is not UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string response_line(const nlohmann::json& id, const nlohmann::json& result) {
  // The envelope keeps the protocol's member order; the result inside is a
  // sorted map.
  return "{\"jsonrpc\":\"2.0\",\"id\":" + compact(id) + ",\"result\":" + compact(result) + "}";
}

std::string error_line(const nlohmann::json& id, std::int32_t code, std::string_view message) {
  // The message is dumped as a JSON string, so quotes and control characters in it are escaped and
  // can't break the envelope.
  return "{\"jsonrpc\":\"2.0\",\"id\":" + compact(id) + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":" + compact(nlohmann::json(std::string(message))) + "}}";
}

tl::expected<void, support::IoError> LineWriter::write_line(std::string_view line) {
  // How often a write that waits for room looks at `closing`.
  constexpr int kLookMs = 100;
  buffer_.assign(line);
  buffer_ += '\n';
  // A view into `buffer_`, which therefore must not change until the loop is done.
  std::string_view rest = buffer_;
  // The stall is timed from the last progress, not from the moment `closing` is set. With a limit
  // of 1000 ms, a write already stuck for 5 s is given up at the first look that finds the flag
  // set.
  auto progress = std::chrono::steady_clock::now();
  while (!rest.empty()) {
    pollfd fds{fd_, POLLOUT, 0};
    const int ready = ::poll(&fds, 1, kLookMs);
    // An interrupted poll is treated like one that timed out: it goes through the `closing` check
    // below and then polls again.
    if (ready < 0 && errno != EINTR) {
      // Saved first, since building the text may change `errno`.
      const int code = errno;
      return tl::make_unexpected(support::IoError{support::os_error_text(code), code});
    }
    if (ready <= 0) {
      if (closing_ && closing_->load() && std::chrono::steady_clock::now() - progress >= stall_limit_) {
        return tl::make_unexpected(support::IoError{
            fmt::format("the client took no output for {} ms", stall_limit_.count()), ETIMEDOUT});
      }
      continue;
    }
    // Room for at least PIPE_BUF bytes is what POLLOUT promises on a pipe;
    // an error or hang-up is reported by the write itself.
    const ssize_t n = ::write(fd_, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
    if (n < 0) {
      // Nothing was written, so `rest` and `progress` stay as they are and the poll decides when
      // to try again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      const int code = errno;
      return tl::make_unexpected(support::IoError{support::os_error_text(code), code});
    }
    // A write may take less than it was offered. With a PIPE_BUF of 4096, 10000 bytes need at
    // least three rounds: 4096, 4096 and 1808.
    rest.remove_prefix(static_cast<std::size_t>(n));
    progress = std::chrono::steady_clock::now();
  }
  // A very long line should not stay allocated for the rest of the run.
  if (buffer_.capacity() > 8192) std::string().swap(buffer_);
  return {};
}

tl::expected<void, support::IoError> send_result(LineWriter& out, const nlohmann::json& id,
                                                 const nlohmann::json& result) {
  return out.write_line(response_line(id, result));
}

tl::expected<void, support::IoError> send_error(LineWriter& out, const nlohmann::json& id, std::int32_t code,
                                                std::string_view message) {
  return out.write_line(error_line(id, code, message));
}

}  // namespace runtime::acp_server
