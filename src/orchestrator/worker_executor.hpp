#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/tool_runner.hpp"
#include "events/records.hpp"
#include "orchestrator/worker_link.hpp"
#include "tools/registry.hpp"

// The tool executor of a worker turn: routes each call (shell, AskUser, MCP,
// the registry), reports it to the front end, masks secrets in its output,
// attaches the diff of file edits and marks the tool boundary at which a
// queued follow-up may take over.
namespace orchestrator::worker {

/// The change a file tool reports in its JSON output ("filePath",
/// "structuredPatch"); none when the output is not such JSON or a hunk has
/// no "lines" array.
std::optional<events::DiffInfo> extract_diff(const support::SharedText& output);

/// Appended when a file was changed again right after the tool wrote it.
inline constexpr std::string_view kReformatNote = "\n[Note: file was reformatted by an external tool after write]";

/// The front end's side of a worker turn's tool calls: the calls pass the
/// shared gate (allowed set, input JSON, loop guard, masking; a batch runs
/// side by side), and this sink reports each to the front end and routes it.
class ChannelToolExecutor : public host::GatedToolExecutor {
 public:
  /// `allowed_tools` is the --allowedTools set (none: every tool). `cwd` is
  /// where shell commands run unless their input names a directory.
  ChannelToolExecutor(WorkerLink link, std::shared_ptr<const tools::GlobalToolRegistry> tools,
                      std::optional<std::set<std::string>> allowed_tools, std::filesystem::path cwd);

  /// The id for the events of a call the turn engine gave no id: the oldest
  /// announced id (removed), else "tool-{agent}-{ms}-{n}".
  std::string pop_call_id();

 protected:
  /// Reports the call as running, and settles the id its events carry: the
  /// model's id (struck from the announced ids), else `pop_call_id()`.
  void on_call_started(host::ToolCallView& call) override;
  runtime::ToolOutcome run_admitted(const host::ToolCallView& call, nlohmann::json input) override;
  /// Sends tool_call_end (with the diff of a file edit) and marks the tool
  /// boundary at which a queued follow-up may take over.
  runtime::ToolAnswer on_call_finished(const host::ToolCallView& call, runtime::ToolOutcome outcome,
                                        host::CallFate fate) override;

 private:
  WorkerLink link_;
  std::shared_ptr<const tools::GlobalToolRegistry> tools_;
  std::filesystem::path cwd_;
};

}  // namespace orchestrator::worker
