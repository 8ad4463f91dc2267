#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/loop_detection.hpp"
#include "engine/tool_executor.hpp"

// The one way a tool call runs, whatever front end asked for it. Every tool
// executor derives from `GatedToolExecutor` and supplies only its sink: how
// an admitted call runs and where its activity is shown (terminal, UI
// events, a sub-agent's silence). What must hold in every front end lives
// here, once:
//
//  - the loop guard, when the front end asks for one: it sees every call,
//    refused ones too, so a model repeating a refused call is stopped;
//  - the allowed set: a call outside it is refused as an error result, in
//    every permission mode, before anything runs;
//  - one bounded parse of the input text: input that is not JSON is refused;
//  - masking of secrets in what the tool answers, before a sink shows it or
//    the model is sent it;
//  - calls of one batch run side by side on a task pool, each on a thread
//    that carries the hosted execution context of the thread that asked.
//
// A new front end (the HTTP server, say) writes a sink of a few lines and
// gets all of that. A front end with a question channel of its own answers
// AskUser in its sink; one without runs it through the engine's registry,
// which refuses it when the engine was built for a protocol front end.
namespace host {

/// One call as the gate hands it to a sink.
struct ToolCallView {
  /// The model's tool-use id; empty when the turn engine gave none.
  std::string id;
  std::string name;
  /// The input text as the model sent it (after hooks), held by the caller
  /// for the call's length: it may be megabytes, and is not copied.
  std::string_view input;
  /// When the executor took the call.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

/// How a call ended at the gate.
enum class CallFate {
  /// The sink ran it.
  Ran,
  /// Refused before it ran: by the sink itself, outside the allowed set, or
  /// its input not JSON.
  Refused,
  /// Stopped by the loop guard; nothing else is to happen for it.
  LoopStopped,
};

/// What holds for every call of one executor.
struct ToolGate {
  /// When present, the only tools that run; a present empty set refuses
  /// every tool.
  std::optional<std::set<std::string>> allowed_tools;
  /// Completes "tool `NAME` is not enabled " in the refusal text: who set the
  /// limit ("by the current --allowedTools setting", "for this sub-agent").
  std::string refusal_reason = "by the current --allowedTools setting";
  /// Refuse the fifth identical call in a row, and every call after it.
  bool loop_guard = false;
  /// Run the calls of a batch side by side; otherwise one after another.
  bool parallel = false;
  /// With `loop_guard`: the detector to check calls with, when the turn's
  /// model client watches the same one; none gives the executor its own.
  std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop_detector;
};

/// The refusal reasons of the front ends that set an allowed set.
inline constexpr std::string_view kAllowedToolsFlagReason = "by the current --allowedTools setting";
inline constexpr std::string_view kAllowedToolsSettingReason = "by the current allowed tools setting";
inline constexpr std::string_view kSubagentReason = "for this sub-agent";

/// The most calls of one batch that run at the same time.
inline constexpr std::size_t kMaxParallelToolCalls = 16;

class GatedToolExecutor : public runtime::ToolExecutor {
 public:
  explicit GatedToolExecutor(ToolGate gate);

  runtime::ToolAnswer execute(const std::string& tool_name, const std::string& input) final;
  runtime::ToolAnswer execute_with_id(const std::string& id, const std::string& tool_name,
                                      const std::string& input) final;
  /// One result per call, in call order; side by side when the gate says so.
  std::vector<runtime::ToolAnswer> execute_batch_with_ids(const std::vector<runtime::ToolCallRequest>& calls) final;

  const ToolGate& gate() const { return gate_; }
  /// Every text answered, refusals and a sink's own failures too, has been
  /// masked here.
  bool masks_secrets() const final { return true; }

 protected:
  /// Told of every call before the gate looks at it; a sink may settle the
  /// id of a call the turn engine gave none.
  virtual void on_call_started(ToolCallView& /*call*/) {}
  /// A refusal of the sink's own that comes before every check of the gate
  /// (a front end whose request was cancelled); none lets the call on.
  virtual std::optional<std::string> refuse_first(const ToolCallView& /*call*/) { return std::nullopt; }
  /// Runs a call the gate admitted, with its parsed input, which is its own
  /// to hand on (to the tool, which lets it go once read).
  virtual runtime::ToolOutcome run_admitted(const ToolCallView& call, nlohmann::json input) = 0;
  /// Told of every call's outcome, its text already masked, and how it
  /// ended. What it returns is the call's result (a sink whose display
  /// failed may answer that failure instead); a sink that keeps the text
  /// (in an event of the call) shares it with the result rather than
  /// copying it.
  virtual runtime::ToolAnswer on_call_finished(const ToolCallView& /*call*/, runtime::ToolOutcome outcome,
                                               CallFate /*fate*/) {
    return outcome;
  }

 private:
  runtime::ToolAnswer run_one(ToolCallView call);
  runtime::ToolAnswer finish(const ToolCallView& call, runtime::ToolOutcome outcome, CallFate fate);
  std::optional<std::string> refusal(const ToolCallView& call);

  ToolGate gate_;
  std::shared_ptr<runtime::loop_detection::SharedLoopDetector> loop_guard_;
};

/// The error of a call whose tool ran out of memory.
std::string out_of_memory_text(std::string_view tool_name);

/// The text of a call refused for being outside the allowed set.
std::string not_enabled_text(std::string_view tool_name, std::string_view reason);

}  // namespace host
