#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tool_executor.hpp"
#include "events/records.hpp"
#include "orchestrator/loop_detection.hpp"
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
std::optional<events::DiffInfo> extract_diff(std::string_view output);

/// Appended when a file was changed again right after the tool wrote it.
inline constexpr std::string_view kReformatNote = "\n[Note: file was reformatted by an external tool after write]";

class ChannelToolExecutor : public runtime::ToolExecutor {
 public:
  /// `cwd` is where shell commands run unless their input names a
  /// directory.
  ChannelToolExecutor(WorkerLink link, std::shared_ptr<const tools::GlobalToolRegistry> tools,
                      Shared<loop_detection::LoopDetectionService> loop_guard, std::filesystem::path cwd);

  runtime::ToolOutcome execute(const std::string& tool_name, const std::string& input) override;
  /// Runs the call tagged with the model's id.
  runtime::ToolOutcome execute_with_id(const std::string& id, const std::string& tool_name,
                                       const std::string& input) override;
  /// Two or more calls run at once, one thread each; results in call order.
  std::vector<runtime::ToolOutcome> execute_batch_with_ids(const std::vector<runtime::ToolCallRequest>& calls) override;

  /// Strikes `id` from the announced ids and runs the call with it as this
  /// thread's call id.
  runtime::ToolOutcome execute_with_call_id_hint(const std::string& id, const std::string& tool_name,
                                                 const std::string& input);

  /// The id for this call's events: this thread's call id (taken), else the
  /// oldest announced id (removed), else "tool-{agent}-{ms}-{n}".
  std::string pop_call_id();
  /// As pop_call_id, but leaves the id where it is: the shell's progress
  /// events carry it before the end event takes it.
  std::string peek_call_id() const;

 private:
  WorkerLink link_;
  std::shared_ptr<const tools::GlobalToolRegistry> tools_;
  Shared<loop_detection::LoopDetectionService> loop_guard_;
  std::filesystem::path cwd_;
};

}  // namespace orchestrator::worker
