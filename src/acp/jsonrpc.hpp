#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "support/files.hpp"
#include "support/json_decode.hpp"

// The wire of the Agent Client Protocol server: JSON-RPC 2.0 requests read
// from one line each, and response lines written back.
namespace runtime::acp_server {

/// One request line. An absent and a null id are the same; absent params
/// are null.
struct JsonRpcRequest {
  std::optional<std::string> jsonrpc;
  std::optional<nlohmann::json> id;
  std::string method;
  nlohmann::json params;
};

/// The request on one line: exactly one object (or an array of three or
/// four values in member order) and nothing but white space after it. A
/// member given twice, a missing `method` or a non-string `jsonrpc` fail,
/// with the reader's text.
support::Decoded<JsonRpcRequest> read_request(std::string_view line);

/// A block of prompt content; text is the only kind.
struct PromptContentBlock {
  std::string text;
};

/// The parameters of `prompt`. The session key is `session_id`, unlike the
/// rest of the protocol.
struct PromptParams {
  std::string session_id;
  std::vector<PromptContentBlock> content;
  std::optional<std::string> text;
};

/// `params` of a prompt request; a block of any kind but "text" fails with a
/// text naming it.
support::Decoded<PromptParams> read_prompt_params(const nlohmann::json& params);

/// The blocks' texts and then `text`, joined by "\n" where the text so far
/// is not empty.
std::string prompt_text(const PromptParams& params);

/// {"jsonrpc":"2.0","id":…,"result":…}, compact, without a line end.
std::string response_line(const nlohmann::json& id, const nlohmann::json& result);
/// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}.
std::string error_line(const nlohmann::json& id, std::int32_t code, std::string_view message);
/// A value as one compact line; text that is not UTF-8 is written with
/// U+FFFD in place of each bad sequence.
std::string compact(const nlohmann::json& value);

/// Writes whole lines to a descriptor the caller keeps open; each line goes
/// out at once, in pieces the descriptor has room for, so that no write
/// blocks where `closing` could not be seen.
class LineWriter {
 public:
  /// Once `*closing` is set (the peer has said it is done), a write that
  /// makes no progress for `stall_limit` is given up.
  explicit LineWriter(int fd, const std::atomic<bool>* closing = nullptr,
                      std::chrono::milliseconds stall_limit = std::chrono::seconds(1))
      : fd_(fd), closing_(closing), stall_limit_(stall_limit) {}

  /// Writes `line` and "\n"; fails with the system's reason (a closed pipe
  /// is EPIPE: SIGPIPE is ignored by the engine), or with ETIMEDOUT and
  /// "the client took no output for N ms" once closing.
  tl::expected<void, support::IoError> write_line(std::string_view line);

 private:
  int fd_;
  const std::atomic<bool>* closing_;
  std::chrono::milliseconds stall_limit_;
  std::string buffer_;
};

/// Writes the result response for `id`.
tl::expected<void, support::IoError> send_result(LineWriter& out, const nlohmann::json& id,
                                                 const nlohmann::json& result);
/// Writes the error response for `id`.
tl::expected<void, support::IoError> send_error(LineWriter& out, const nlohmann::json& id, std::int32_t code,
                                                std::string_view message);

}  // namespace runtime::acp_server
