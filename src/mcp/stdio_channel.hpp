#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_client.hpp"
#include "support/process.hpp"

// The pipes of one stdio MCP server. Messages go out one per line, as MCP
// servers read them; replies are read with either framing. One decoder per
// channel keeps the bytes read past a message for the next read.
namespace runtime::mcp_bridge {

class StdioChannel {
 public:
  /// Starts the server in its own process group with stderr discarded and
  /// `env` over the engine's environment. Fails with the spawn error.
  static tl::expected<std::unique_ptr<StdioChannel>, std::string> start(const mcp_client::McpStdioCommand& command);

  StdioChannel(const StdioChannel&) = delete;
  StdioChannel& operator=(const StdioChannel&) = delete;
  /// Kills the server's whole group and reaps it.
  ~StdioChannel() = default;

  /// Writes one message and a line feed, waiting at most `timeout` for the
  /// pipe. Fails with the system's text ("Broken pipe (os error 32)"), or
  /// "MCP server not running" once the channel was closed.
  tl::expected<void, std::string> send(const nlohmann::json& message, std::chrono::milliseconds timeout);

  /// Reads until the reply to `id` arrives, skipping notifications, the
  /// server's own requests and replies to other ids. Fails with "No response
  /// from MCP server" when its output ends, "No response from MCP server
  /// within {} s" when the time runs out, or the decoder's size text (the
  /// rest of that message is dropped and the server stays usable).
  /// `cancelled` answering true ends the wait with "MCP tool call
  /// cancelled"; the reply, when it comes, is skipped as another id's.
  tl::expected<nlohmann::json, std::string> await_reply(std::int64_t id, std::chrono::milliseconds timeout,
                                                        const std::function<bool()>& cancelled = {});

  /// Stops the server now (group killed, child reaped); later sends fail.
  void close();

  bool running() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  /// Held by whoever runs one exchange, so two calls never mix their
  /// messages on the pipes.
  std::mutex& exchange_mutex() { return mutex_; }

 private:
  explicit StdioChannel(support::Child child) : child_(std::move(child)) {}

  std::optional<support::Child> child_;
  FrameDecoder decoder_;
  std::mutex mutex_;
};

}  // namespace runtime::mcp_bridge
