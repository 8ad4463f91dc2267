#include "host/tool_runner.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/execution_context.hpp"
#include "engine/output_masking.hpp"
#include "support/json_decode.hpp"
#include "support/thread_pool.hpp"

namespace host {
namespace {

tl::unexpected<runtime::ToolError> tool_error(std::string text) {
  return tl::make_unexpected(runtime::ToolError{std::move(text)});
}

std::string masked(std::string text) {
  if (!runtime::may_need_masking(text)) return text;
  return runtime::mask_tool_output(std::move(text)).text;
}

runtime::ToolOutcome masked(runtime::ToolOutcome outcome) {
  if (outcome) return masked(std::move(*outcome));
  return tool_error(masked(std::move(outcome.error().message)));
}

// The text an outcome carries, success or error.
const std::string& text_of(const runtime::ToolOutcome& outcome) {
  return outcome ? *outcome : outcome.error().message;
}
const std::string& text_of(const runtime::ToolAnswer& answer) {
  return answer ? answer->str() : answer.error().message;
}

runtime::ToolAnswer masked(runtime::ToolAnswer answer) {
  if (!answer) return tool_error(masked(std::move(answer.error().message)));
  if (!runtime::may_need_masking(answer->view())) return answer;
  return masked(answer->take());
}

}  // namespace

std::string out_of_memory_text(std::string_view tool_name) {
  return fmt::format("tool `{}` ran out of memory; the call was ended", tool_name);
}

std::string not_enabled_text(std::string_view tool_name, std::string_view reason) {
  return fmt::format("tool `{}` is not enabled {}", tool_name, reason);
}

GatedToolExecutor::GatedToolExecutor(ToolGate gate)
    : gate_(std::move(gate)),
      loop_guard_(gate_.loop_detector ? gate_.loop_detector
                                      : std::make_shared<runtime::loop_detection::SharedLoopDetector>()) {}

std::optional<std::string> GatedToolExecutor::refusal(const ToolCallView& call) {
  if (gate_.allowed_tools && !gate_.allowed_tools->contains(call.name)) {
    return not_enabled_text(call.name, gate_.refusal_reason);
  }
  return std::nullopt;
}

runtime::ToolAnswer GatedToolExecutor::finish(const ToolCallView& call, runtime::ToolOutcome outcome, CallFate fate) {
  // Everything this executor answers is masked, so the turn need not mask
  // it again: a refusal's text here (it is short), a tool's before it gets
  // here. A sink hands the outcome back by moving it, which keeps the masked
  // text's buffer; a text of its own it answers instead (its display
  // failed) has another buffer and is masked now. A result of megabytes is
  // so scanned once.
  if (fate != CallFate::Ran) outcome = masked(std::move(outcome));
  const bool succeeded = outcome.has_value();
  const char* const data = text_of(outcome).data();
  const std::size_t size = text_of(outcome).size();
  auto result = on_call_finished(call, std::move(outcome), fate);
  const std::string& text = text_of(result);
  if (result.has_value() == succeeded && text.data() == data && text.size() == size) return result;
  return masked(std::move(result));
}

runtime::ToolAnswer GatedToolExecutor::run_one(ToolCallView call) {
  on_call_started(call);
  if (auto refused = refuse_first(call)) return finish(call, tool_error(std::move(*refused)), CallFate::Refused);
  if (gate_.loop_guard) {
    const auto check = loop_guard_->check_tool_call(call.name, call.input);
    if (check.stop()) {
      return finish(call, tool_error(runtime::loop_detection::loop_error_text(check)), CallFate::LoopStopped);
    }
  }
  if (auto refused = refusal(call)) return finish(call, tool_error(std::move(*refused)), CallFate::Refused);
  // The engine's own reader: bounded nesting, and the error says where.
  auto parsed = support::decode_text<nlohmann::json>(call.input);
  if (!parsed) {
    return finish(call, tool_error(fmt::format("invalid tool input JSON: {}", parsed.error().message)),
                  CallFate::Refused);
  }
  runtime::ToolOutcome outcome;
  try {
    outcome = masked(run_admitted(call, std::move(*parsed)));
  } catch (const std::bad_alloc&) {
    // A tool that could not get the memory it asked for (a file larger than
    // memory, an answer that grew past it) fails its call; the engine, and
    // the other calls of the turn, live on.
    outcome = tool_error(out_of_memory_text(call.name));
  }
  // The input read as a document (as large as the model's input) was the
  // tool's to let go; whatever a sink kept of it goes before the answer is
  // shown.
  parsed = {};
  return finish(call, std::move(outcome), CallFate::Ran);
}

runtime::ToolAnswer GatedToolExecutor::execute(const std::string& tool_name, const std::string& input) {
  return run_one(ToolCallView{{}, tool_name, input});
}

runtime::ToolAnswer GatedToolExecutor::execute_with_id(const std::string& id, const std::string& tool_name,
                                                       const std::string& input) {
  return run_one(ToolCallView{id, tool_name, input});
}

std::vector<runtime::ToolAnswer> GatedToolExecutor::execute_batch_with_ids(
    const std::vector<runtime::ToolCallRequest>& calls) {
  std::vector<runtime::ToolAnswer> results;
  results.reserve(calls.size());
  if (!gate_.parallel || calls.size() < 2) {
    for (const auto& call : calls) results.push_back(run_one(ToolCallView{call.id, call.name, call.input}));
    return results;
  }

  // A hosted turn's calls act for its user: each call enters the asking
  // thread's context for its length, whichever thread runs it.
  const auto context = runtime::current_hosted_execution_context();
  std::vector<std::optional<runtime::ToolAnswer>> outcomes(calls.size());
  std::vector<std::function<void()>> tasks;
  tasks.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    tasks.emplace_back([this, &call = calls[i], &outcome = outcomes[i], &context] {
      const auto run = [&]() -> runtime::ToolAnswer {
        try {
          return run_one(ToolCallView{call.id, call.name, call.input});
        } catch (const std::exception& e) {
          return tool_error(fmt::format("tool worker thread panicked: {:?}", e.what()));
        } catch (...) {
          return tool_error("tool worker thread panicked: \"unknown\"");
        }
      };
      if (!context) {
        outcome = run();
        return;
      }
      const auto guard = runtime::enter_hosted_execution_context(*context);
      outcome = run();
    });
  }
  // Returns once every call has ended, so none outlives this executor.
  support::run_parallel(std::move(tasks), kMaxParallelToolCalls);
  for (auto& outcome : outcomes) {
    results.push_back(outcome ? std::move(*outcome) : tool_error("tool worker thread panicked: \"unknown\""));
  }
  return results;
}

}  // namespace host
