#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "store/session_store.hpp"
#include "support/files.hpp"

// One client of the control socket: JSON-RPC-shaped request lines in, one
// reply line for each, served strictly in order. Nothing but `authenticate`
// is served before the client has shown the token.
namespace control_socket {

/// The longest request line a client may send; a longer one ends its
/// connection, since the stream can no longer be followed line by line.
inline constexpr std::size_t kMaxRequestLine = 1 << 20;

/// How long a connection may go without sending a complete request line
/// before it is closed.
inline constexpr std::chrono::milliseconds kIdleTimeout{std::chrono::seconds{30}};

/// A request's failure as the client sees it.
struct MethodError {
  std::int32_t code = 0;
  std::string message;
};

/// What `spawn` asks for: the ids and model of a new engine child.
struct SpawnRequest {
  std::string session_id;
  std::string conversation_id;
  std::optional<std::string> model;
};

/// A started child: its process id (0 when unknown) and the program run.
struct SpawnedChild {
  pid_t pid = 0;
  std::filesystem::path binary;
};

/// Starts an engine child for `spawn`; fails with the reply's error
/// (-32002 with "current_exe failed: ..." or "spawn failed: ...").
using SpawnChild = std::function<tl::expected<SpawnedChild, MethodError>(const SpawnRequest&)>;

/// What a connection serves with; copied into each connection.
struct ConnectionContext {
  std::string token;
  session_store::SessionStore store;
  SpawnChild spawn;
  std::size_t max_line_bytes = kMaxRequestLine;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
};

/// Serves requests read from `in_fd` with replies on `out_fd` until the
/// input ends or after `shutdown` (success). Fails with the read's error
/// (input that is not UTF-8, an over-long line and no complete line within
/// the idle timeout included) or the write's error, which ends the
/// connection.
tl::expected<void, support::IoError> serve_connection(int in_fd, int out_fd, const ConnectionContext& context);

/// One result line: {"id","jsonrpc":"2.0","result"}, compact, keys sorted,
/// then a line feed, written whole.
tl::expected<void, support::IoError> send_result(int fd, const nlohmann::json& id, const nlohmann::json& result);

/// One error line: {"error":{"code","message"},"id","jsonrpc":"2.0"}.
tl::expected<void, support::IoError> send_error(int fd, const nlohmann::json& id, std::int32_t code,
                                                std::string_view message);

}  // namespace control_socket
