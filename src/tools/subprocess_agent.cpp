#include "tools/subprocess_agent.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_decode.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace tools {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Short enough that the engine's shutdown reaches a waiting supervisor at
// once.
constexpr std::chrono::milliseconds kReadSlice{100};

constexpr std::string_view kTruncated = "\n[sub-agent output truncated]";

std::string request_line(std::int64_t id, std::string_view method, json params) {
  // A json object keeps its keys sorted, as the child expects them.
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
}

void append_bounded(std::string& sink, std::string_view text, std::size_t limit) {
  if (sink.size() >= limit) return;
  if (sink.size() + text.size() <= limit) {
    sink.append(text);
    return;
  }
  sink.append(support::utf8_prefix(text, limit - sink.size()));
  sink.append(kTruncated);
}

void collect_chunk(const json& message, std::string& sink, std::size_t limit) {
  const auto method = message.find("method");
  if (method == message.end() || *method != "session_update") return;
  const json* update = message.contains(json::json_pointer("/params/update"))
                           ? &message.at(json::json_pointer("/params/update"))
                           : nullptr;
  if (!update || !update->is_object()) return;
  const auto type = update->find("type");
  if (type == update->end() || *type != "agent_message_chunk") return;
  const json::json_pointer text_at("/content/0/text");
  if (!update->contains(text_at) || !update->at(text_at).is_string()) return;
  append_bounded(sink, update->at(text_at).get_ref<const std::string&>(), limit);
}

// Asks the child to end and gives it `grace` to do so: a child killed
// outright leaves the processes its tools started running (they are in
// groups of their own), while a child that ends itself stops them. A
// `cancel` first ends the prompt it is working on, since it takes no other
// request before that prompt is answered. The output is read on meanwhile so
// a child still writing never blocks on it; past `grace` it is killed.
void ask_child_to_end(support::Child& child, bool cancel_first, std::chrono::milliseconds grace) {
  const auto end = Clock::now() + grace;
  if (cancel_first) (void)child.write_all(request_line(5, "cancel", json::object()), grace);
  (void)child.write_all(request_line(4, "shutdown", json::object()), grace);
  child.close_stdin();
  while (!child.exited() && Clock::now() < end) {
    auto got = child.read_some(kReadSlice);
    if (!got || (got->out_closed && got->err_closed)) break;
  }
  if (!child.wait_for(std::max(std::chrono::milliseconds{0},
                               std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))) {
    child.terminate(std::chrono::milliseconds{500});
  }
  child.wait();
}

}  // namespace

ChildLineReader::ChildLineReader(support::Child& child, const StopFlag& stop, std::size_t max_line_bytes)
    : stop_(stop), max_line_(max_line_bytes), lines_({child.stdout_fd(), max_line_bytes, -1}) {}

tl::expected<std::optional<std::string>, std::string> ChildLineReader::next(
    std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (stop_.load()) return tl::make_unexpected(std::string(kSubagentStoppedText));
    // The stop flag is looked at between short waits.
    auto slice_end = Clock::now() + kReadSlice;
    if (deadline) slice_end = std::min(slice_end, *deadline);
    auto next = lines_.next(slice_end);
    if (auto* line = std::get_if<support::Line>(&next)) return std::optional<std::string>(std::move(line->text));
    if (std::holds_alternative<support::EndOfInput>(next)) return std::optional<std::string>{};
    if (std::holds_alternative<support::LineTooLong>(next)) {
      return tl::make_unexpected(fmt::format("read line: line longer than {} bytes", max_line_));
    }
    if (std::holds_alternative<support::LineNotUtf8>(next)) {
      return tl::make_unexpected(std::string("read line: stream did not contain valid UTF-8"));
    }
    if (const auto* failed = std::get_if<support::ReadFailed>(&next)) {
      return tl::make_unexpected(fmt::format("read line: {}", support::os_error_text(failed->code)));
    }
    if (deadline && Clock::now() >= *deadline) return tl::make_unexpected(std::string("read line: no answer in time"));
  }
}

tl::expected<json, std::string> drain_until_response(ChildLineReader& reader, std::int64_t id, std::string* sink,
                                                     std::size_t sink_limit,
                                                     std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto line = reader.next(deadline);
    if (!line) return tl::make_unexpected(std::move(line.error()));
    if (!*line) return tl::make_unexpected(fmt::format("child closed stdout before response id {}", id));
    const std::string_view text = support::trim_unicode(**line);
    if (text.empty()) continue;
    auto message = support::parse_value(text);
    if (!message || !message->is_object()) continue;
    if (const auto it = message->find("id"); it != message->end() && it->is_number_integer() &&
                                             it->get<std::int64_t>() == id) {
      return std::move(*message);
    }
    if (sink) collect_chunk(*message, *sink, sink_limit);
  }
}

tl::expected<std::string, std::string> run_subprocess_agent(const std::filesystem::path& executable,
                                                            const AgentJob& job, const StopFlag& stop,
                                                            const SubprocessAgentLimits& limits) {
  const std::string& agent_id = job.output.agent_id;
  support::Command command;
  command.argv = {executable.string(), "--acp", "--session-id", agent_id, "--conversation-id", agent_id};
  if (job.output.model) {
    command.argv.push_back("--model");
    command.argv.push_back(*job.output.model);
  }
  // A child that fails or is stopped is killed with its group and reaped
  // when `child` goes out of scope.
  auto child = support::Child::spawn(command, support::ChildInput::pipe, support::ChildErrors::null);
  if (!child) return tl::make_unexpected(fmt::format("failed to spawn sub-agent process: {}", child.error().message));
  if (child->stdin_fd() < 0) return tl::make_unexpected(std::string("child has no stdin"));
  if (child->stdout_fd() < 0) return tl::make_unexpected(std::string("child has no stdout"));

  ChildLineReader reader(*child, stop, limits.max_line_bytes);
  const auto handshake_deadline = Clock::now() + limits.handshake;
  const auto exchange = [&](std::int64_t id, std::string_view method, json params, std::string* sink,
                            std::optional<Clock::time_point> deadline) -> tl::expected<void, std::string> {
    // A child that stops reading its input must not hold the supervisor.
    if (auto written = child->write_all(request_line(id, method, std::move(params)), limits.handshake); !written) {
      return tl::make_unexpected(fmt::format("write {}: {}", method, written.error().message));
    }
    auto reply = drain_until_response(reader, id, sink, limits.max_text_bytes, deadline);
    if (!reply) return tl::make_unexpected(std::move(reply.error()));
    return {};
  };

  if (auto done = exchange(1, "initialize", json::object(), nullptr, handshake_deadline); !done) {
    return tl::make_unexpected(done.error());
  }
  if (auto done = exchange(2, "newSession", json::object(), nullptr, handshake_deadline); !done) {
    return tl::make_unexpected(done.error());
  }
  std::string text;
  const json prompt{{"content", json::array({json{{"text", job.prompt}, {"type", "text"}}})}, {"sessionId", agent_id}};
  if (auto done = exchange(3, "prompt", prompt, &text, std::nullopt); !done) {
    // Stopped while the child works: it is asked to give up its prompt and
    // end before it is killed.
    if (stop.load()) ask_child_to_end(*child, true, limits.shutdown_grace);
    return tl::make_unexpected(done.error());
  }

  // The reply to shutdown is not waited for.
  ask_child_to_end(*child, false, limits.shutdown_grace);

  if (text.empty()) return tl::make_unexpected(std::string("sub-agent produced no output"));
  return text;
}

}  // namespace tools
