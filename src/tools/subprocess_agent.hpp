#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "support/line_reader.hpp"
#include "support/process.hpp"
#include "tools/agent_store.hpp"
#include "tools/subagent_stop.hpp"

// A process-isolated sub-agent: a child of the engine's own executable in
// Agent Client Protocol mode, driven over its standard input and output as
// that protocol's client. The child is a whole engine with its own
// configuration and tools; it is told only the agent id, the model and the
// task, and what it streams back while working is the agent's answer.
namespace tools {

/// Bounds on one process-isolated sub-agent. The task itself has no time
/// limit (a long task looks like a stalled one); the engine's shutdown
/// still ends it.
struct SubprocessAgentLimits {
  /// How long the child may take to answer `initialize` and `newSession`,
  /// and to take each request from its input.
  std::chrono::milliseconds handshake{std::chrono::seconds{60}};
  /// The longest protocol line read from the child.
  std::size_t max_line_bytes = 16u << 20;
  /// The most text kept from the child's answer.
  std::size_t max_text_bytes = 4u << 20;
  /// How long the child may take to end after `shutdown`.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds{5}};
};

/// Lines of a child's standard output, read in the pieces it writes them.
class ChildLineReader {
 public:
  /// `child` and `stop` must outlive the reader.
  ChildLineReader(support::Child& child, const StopFlag& stop, std::size_t max_line_bytes);

  /// The next line without its line feed; none at the end of the output.
  /// Fails with "read line: " and the reason: the system's, "stream did
  /// not contain valid UTF-8", an over-long line, or "no answer within N s"
  /// once `deadline` passes. Fails with the stop text once `stop` is set.
  tl::expected<std::optional<std::string>, std::string> next(
      std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  const StopFlag& stop_;
  std::size_t max_line_;
  support::LineReader lines_;
};

/// Reads until the reply to `id` and returns it whole (a result or an
/// error reply alike). Lines that are blank, not JSON or for other ids are
/// skipped; with a `sink`, the text of each "agent_message_chunk" update
/// met on the way is appended to it, up to `sink_limit` bytes (a line is
/// added once the limit cuts the text). Fails with the reader's error, or
/// "child closed stdout before response id N".
tl::expected<nlohmann::json, std::string> drain_until_response(
    ChildLineReader& reader, std::int64_t id, std::string* sink, std::size_t sink_limit = SIZE_MAX,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

/// Runs `job` in a child `executable --acp --session-id ID
/// --conversation-id ID [--model MODEL]` with its standard error discarded:
/// initialize, newSession, the prompt, then shutdown. Returns the text the
/// child streamed while it worked on the prompt; fails with "failed to
/// spawn sub-agent process: ...", "write initialize: ...", "write
/// newSession: ...", "write prompt: ...", the reading errors above, the stop
/// text, or "sub-agent produced no output". A child stopped while it works
/// on the prompt is first asked to end (`cancel`, `shutdown`, end of
/// input) and given `shutdown_grace`, so that it stops the processes its
/// tools started. A child that fails, or does not end in time, is killed
/// with its process group and reaped; none is left.
tl::expected<std::string, std::string> run_subprocess_agent(const std::filesystem::path& executable,
                                                            const AgentJob& job, const StopFlag& stop,
                                                            const SubprocessAgentLimits& limits = {});

}  // namespace tools
