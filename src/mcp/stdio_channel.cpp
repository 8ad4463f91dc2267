/*
 * Talks to an MCP server running as a child process: messages are written to its input, and its
 * output is fed to a decoder until the reply with the wanted id turns up. The decoder belongs to
 * the channel, so bytes read beyond one reply serve the next call. Nothing here locks the exchange
 * mutex; callers hold it across a send and its await_reply.
 */
#include "mcp/stdio_channel.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/os_error.hpp"

namespace runtime::mcp_bridge {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

tl::expected<std::unique_ptr<StdioChannel>, std::string> StdioChannel::start(
    const mcp_client::McpStdioCommand& command) {
  support::Command cmd;
  cmd.argv.push_back(command.command);
  cmd.argv.insert(cmd.argv.end(), command.args.begin(), command.args.end());
  cmd.env.set = command.env;
  if (command.cwd) {
    // A working directory that can't be used is reported here, before any process is started.
    if (auto in = support::start_in(cmd, *command.cwd); !in) return tl::make_unexpected(in.error().message);
  }
  auto child = support::Child::spawn(cmd, support::ChildInput::pipe, support::ChildErrors::null);
  if (!child) return tl::make_unexpected(child.error().message);
  return std::unique_ptr<StdioChannel>(new StdioChannel(std::move(*child)));
}

tl::expected<void, std::string> StdioChannel::send(const nlohmann::json& message, milliseconds timeout) {
  if (!child_) return tl::make_unexpected(std::string("MCP server not running"));
  std::string line = serialize_message(message);
  line.push_back('\n');
  auto written = child_->write_all(line, timeout);
  if (!written) {
    // A code of zero means there is no system error to put into words, so the failure's own
    // message is used.
    if (written.error().code != 0) return tl::make_unexpected(support::os_error_text(written.error().code));
    return tl::make_unexpected(written.error().message);
  }
  return {};
}

tl::expected<nlohmann::json, std::string> StdioChannel::await_reply(std::int64_t id, milliseconds timeout,
                                                                    const std::function<bool()>& cancelled) {
  if (!child_) return tl::make_unexpected(std::string("MCP server not running"));
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // A message past the size limit fails this call only: the decoder
    // drops the rest of it, and the server stays for the next call.
    auto next = decoder_.next();
    if (!next) return tl::make_unexpected(std::move(next.error()));
    // Messages already buffered are used up before the cancel and the deadline are looked at, so a
    // reply that has been read is returned even when time is up.
    if (*next) {
      if (auto reply = take_reply(std::move(**next), id)) return std::move(*reply);
      continue;
    }
    if (cancelled && cancelled()) return tl::make_unexpected(std::string("MCP tool call cancelled"));
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) {
      return tl::make_unexpected(fmt::format("No response from MCP server within {}", duration_text(timeout)));
    }
    // Short slices, so a server that died while something it started
    // still holds its output open is noticed without waiting out the limit.
    auto got = child_->read_some(std::min(left, milliseconds{100}));
    if (!got) return tl::make_unexpected(std::move(got.error().message));
    // The exit is asked about only after a read that brought nothing, so output the server wrote
    // before it died is taken first.
    if (got->out.empty() && !got->out_closed && child_->exited()) {
      return tl::make_unexpected(std::string("No response from MCP server"));
    }
    decoder_.feed(got->out);
    if (got->out_closed && got->out.empty() && decoder_.pending() == 0) {
      return tl::make_unexpected(std::string("No response from MCP server"));
    }
    if (got->out_closed && got->out.empty()) {
      // Whatever is left can't grow any more: take what it holds.
      auto last = decoder_.next();
      if (!last || !*last) return tl::make_unexpected(std::string("No response from MCP server"));
      // If this is not the wanted reply, the loop goes on with whatever the decoder still holds.
      if (auto reply = take_reply(std::move(**last), id)) return std::move(*reply);
    }
  }
}

void StdioChannel::close() { child_.reset(); }

}  // namespace runtime::mcp_bridge
