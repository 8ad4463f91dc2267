/*
 * Runs the shell commands and in-process hooks attached to an event and folds their answers into
 * one HookRunResult. The public run_ methods describe their event as a tool name, an input text
 * and an optional output, then hand over to run_commands. That builds one JSON payload, runs the
 * commands in list order and then the in-process hooks, and stops at the first denial. For a
 * command, run_command turns exit status and output into a verdict, and merge_specific collects
 * what structured output asks for. The results are only reported: applying an override, a
 * follow-up call or a denial is left to the caller.
 */
#include "engine/hooks.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "engine/tool_input.hpp"
#include "support/beneath.hpp"
#include "support/env.hpp"
#include "support/json_decode.hpp"
#include "support/json_parse.hpp"
#include "support/process.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

// Indexed by the numeric value of HookEvent, in both directions of the name lookup, so the order
// here must follow the enum exactly. A swapped pair would still compile and would give both events
// the wrong name in the payload, the environment and the messages.
constexpr std::string_view kEventNames[kHookEventCount] = {
    "PreToolUse",  "PostToolUse",         "BeforeModel", "AfterModel",   "BeforeAgent",
    "AfterAgent",  "PreCompress",         "BeforeToolSelection", "CwdChanged", "FileChanged",
    "SessionStart", "SessionEnd",         "TaskCreated", "Notification", "Stop"};

// Only Deny changes the flow in run_commands. Allow and Warn both let the next hook run, and a
// Warn differs just in the text it brings along.
enum class Verdict { Allow, Deny, Warn };

// A large tool input or output would make every hook fail to start: the
// variables carry a prefix, the payload on standard input the whole text.
std::string env_value(std::string_view text) { return support::env_value_prefix(text); }

// What one command contributed. A Deny may come without a message, in which case run_commands
// supplies a standard one.
struct CommandOutcome {
  Verdict verdict = Verdict::Allow;
  std::optional<std::string> message;
  std::optional<StructuredHookOutput> structured;
};

// The input goes in twice: parsed under "tool_input" and as the untouched text under
// "tool_input_json". Text that does not parse is wrapped, so an input of ls gives {"raw":"ls"} and
// a hook still finds a JSON value there. The output is null when the event has none, which keeps
// that case apart from an empty output.
std::string build_payload(const HookFolder& folder, HookEvent event, std::string_view tool_name,
                          std::string_view tool_input, std::optional<std::string_view> tool_output, bool is_error) {
  auto parsed = support::parse_json_bounded(tool_input);
  nlohmann::json input = parsed ? std::move(*parsed) : nlohmann::json{{"raw", std::string(tool_input)}};
  nlohmann::json payload = {
      {"hook_event_name", std::string(hook_event_name(event))},
      {"tool_input", std::move(input)},
      {"tool_input_json", std::string(tool_input)},
      {"tool_name", std::string(tool_name)},
      {"tool_output", tool_output ? nlohmann::json(std::string(*tool_output)) : nlohmann::json(nullptr)},
      {"tool_result_is_error", is_error},
  };
  // A command that starts outside the turn's folder learns it here; one
  // that starts in it is told nothing more than where it is.
  if (folder.turn) payload["cwd"] = support::utf8_lossy(folder.turn->string());
  return render_compact(payload);
}

// "{...}" output read as the structured record; anything that fails to read
// (or reads with every member absent) stays plain text.
std::optional<StructuredHookOutput> read_structured(const std::string& text) {
  auto parsed = decode_structured_hook_output(text);
  // A read failure is not reported: the caller falls back to showing the output as an ordinary
  // message.
  if (!parsed) return std::nullopt;
  const StructuredHookOutput& out = *parsed;
  if (!out.message && !out.tool_input_override && !out.tail_tool_call && !out.additional_context) {
    return std::nullopt;
  }
  return parsed.value();
}

// Exit status 0 allows, 2 denies, and everything else warns and lets the work go on, including a
// command that cannot be started or dies from a signal. Standard output is the main source of the
// message; standard error is used just for the warning of an unexpected status.
CommandOutcome run_command(const HookFolder& folder, HookEvent event, const std::string& command,
                           std::string_view tool_name, std::string_view tool_input,
                           std::optional<std::string_view> tool_output, bool is_error, const std::string& payload) {
  const std::string_view event_name = hook_event_name(event);
  // Shared by each step that can fail before there is an exit status to judge: opening the folder,
  // starting the process and feeding its input. The result is a Warn, so a broken hook command
  // does not block the tool.
  auto start_failure = [&](std::string_view reason) {
    return CommandOutcome{Verdict::Warn,
                          fmt::format("{} hook `{}` failed to start for `{}`: {}", event_name, command,
                                      tool_name, reason),
                          std::nullopt};
  };
  support::Command cmd = support::shell_command(command);
  // Never in the folder the calling thread holds for a turn: a server
  // turn's folder is what a tenant or its model wrote, and a repository
  // planted there (`core.fsmonitor`, say) would run its own commands
  // through the operator's `git status`. The folder is reached by its
  // descriptor, whatever its name leads to by now.
  const auto start = folder.start ? folder.start : support::process_held_folder();
  // With neither a configured nor a process-held folder, cmd.folder stays unset and no start
  // folder is imposed.
  if (start) {
    auto fd = start->descriptor();
    if (!fd) return start_failure(fd.error().message);
    // The descriptor moves into shared ownership, so it stays open for as long as the command
    // description needs it.
    cmd.folder = std::make_shared<const support::UniqueFd>(std::move(*fd));
  }
  cmd.env.set["HOOK_EVENT"] = std::string(event_name);
  cmd.env.set["HOOK_TOOL_NAME"] = std::string(tool_name);
  cmd.env.set["HOOK_TOOL_INPUT"] = env_value(tool_input);
  cmd.env.set["HOOK_TOOL_IS_ERROR"] = std::string(1, is_error ? '1' : '0');
  // Set just for events that carry an output; an empty output still sets it, to an empty value.
  if (tool_output) cmd.env.set["HOOK_TOOL_OUTPUT"] = env_value(*tool_output);

  support::RunOptions options;
  options.input = payload;
  // Under the watcher, as a tool's command: whatever the hook starts, in a
  // session of its own too, ends with the engine and with a stop of it.
  options.end_with_engine = true;
  auto result = support::run_process(cmd, options);
  if (!result) return start_failure(result.error().message);
  if (result->input_error) return start_failure(*result->input_error);

  // Output made up of blanks alone trims to nothing and so counts as no message at all.
  const std::string out(support::trim_unicode(support::utf8_lossy(result->out)));
  const std::string err(support::trim_unicode(support::utf8_lossy(result->err)));

  std::optional<std::string> message;
  std::optional<StructuredHookOutput> structured;
  // Structured output replaces the raw text: {"additionalContext":"x"} yields a context and no
  // message, while {oops is not readable and becomes the message as it stands. Output that starts
  // with anything but a brace is not tried as a record, so the array form is plain text here.
  if (!out.empty()) {
    if (out.front() == '{') structured = read_structured(out);
    if (structured) message = structured->message;
    else message = out;
  }

  // No exit code means the command was ended by a signal. Whatever it printed before that is
  // dropped, since it may be incomplete.
  if (!result->exit_code) {
    return CommandOutcome{
        Verdict::Warn,
        fmt::format("{} hook `{}` terminated by signal while handling `{}`", event_name, command, tool_name),
        std::nullopt};
  }
  const int status = *result->exit_code;
  if (status == 0) return CommandOutcome{Verdict::Allow, std::move(message), std::move(structured)};
  // The structured record is dropped on a denial, but its message has already been taken out:
  // {"message":"no"} with status 2 denies with the text "no".
  if (status == 2) return CommandOutcome{Verdict::Deny, std::move(message), std::nullopt};
  std::string warning =
      fmt::format("Hook `{}` exited with status {}; allowing tool execution to continue", command, status);
  // Standard output wins over standard error. With status 1, no standard output and "boom" on
  // standard error, the warning ends in "to continue: boom".
  if (message && !message->empty()) warning += ": " + *message;
  else if (!err.empty()) warning += ": " + err;
  // The structured record is kept here, so a command that exits with status 1 can still override
  // the input or add context.
  return CommandOutcome{Verdict::Warn, std::move(warning), std::move(structured)};
}

// Each member has its own rule when several commands answer: the first input override wins, the
// last tail call wins, and contexts add up in order. If A and B both send an override and a tail
// call, the result has A's override and B's tail call.
void merge_specific(std::optional<StructuredHookOutput> output, std::optional<nlohmann::json>& override_input,
                    std::optional<TailToolCallRequest>& tail, std::vector<std::string>& contexts) {
  if (!output) return;
  if (!override_input && output->tool_input_override) override_input = std::move(output->tool_input_override);
  if (output->tail_tool_call) tail = std::move(output->tail_tool_call);
  // Blank contexts are skipped so that the later join leaves no empty paragraphs; the others are
  // kept untrimmed.
  if (output->additional_context && !support::trim_unicode(*output->additional_context).empty()) {
    contexts.push_back(std::move(*output->additional_context));
  }
}

// A denial carries messages alone. Overrides, tail calls and contexts gathered from earlier hooks
// are discarded with it.
HookRunResult denied_result(std::vector<std::string> messages) {
  HookRunResult result;
  result.messages = std::move(messages);
  result.denied = true;
  return result;
}

}  // namespace

support::DecodeStatus decode_json(support::JsonSource& src, TailToolCallRequest& out) {
  // An absent "input" (or a one-element array) leaves the null default.
  return support::read_record(src, out, "TailToolCallRequest", support::field("name", &TailToolCallRequest::name),
                              support::field("input", &TailToolCallRequest::input).or_default());
}

// The order of the fields matters as well as their names, because the array form is read by
// position.
support::DecodeStatus decode_json(support::JsonSource& src, StructuredHookOutput& out) {
  return support::read_record(src, out, "StructuredHookOutput", support::field("message", &StructuredHookOutput::message),
                              support::field("toolInputOverride", &StructuredHookOutput::tool_input_override),
                              support::field("tailToolCall", &StructuredHookOutput::tail_tool_call),
                              support::field("additionalContext", &StructuredHookOutput::additional_context));
}

tl::expected<StructuredHookOutput, std::string> decode_structured_hook_output(std::string_view text) {
  auto decoded = support::decode_text<StructuredHookOutput>(text);
  if (!decoded) return tl::make_unexpected(decoded.error().message);
  return std::move(*decoded);
}

// The value must be one of the enumerators, as the index is not checked.
std::string_view hook_event_name(HookEvent event) { return kEventNames[static_cast<std::size_t>(event)]; }

// The match is exact, including case; the position found is the enum value.
std::optional<HookEvent> hook_event_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kHookEventCount; ++i) {
    if (kEventNames[i] == name) return static_cast<HookEvent>(i);
  }
  return std::nullopt;
}

std::string merge_hook_messages(const std::vector<std::string>& messages, const std::string& output,
                                bool denied) {
  if (messages.empty()) return output;
  const std::string joined = support::join(messages, "\n");
  // Tested before the empty-output case, so messages "a" and "b" with an empty output give
  // "a\nb\n" when denied, but "a\nb" otherwise.
  if (denied) return joined + "\n" + output;
  if (output.empty()) return joined;
  return output + "\n\n" + joined;
}

HookRunner HookRunner::from_feature_config(const RuntimeFeatureConfig& config) {
  const RuntimeHookConfig& h = config.hooks;
  // Filled by position in HookEvent order. All the lists have the same type, so a misplaced one
  // would compile and run its commands at the wrong event.
  return HookRunner(HookCommandLists{h.pre_tool_use, h.post_tool_use, h.before_model, h.after_model,
                                     h.before_agent, h.after_agent, h.pre_compress, h.before_tool_selection,
                                     h.cwd_changed, h.file_changed, h.session_start, h.session_end,
                                     h.task_created, h.notification, h.stop});
}

void HookRunner::add_runtime_hook(std::shared_ptr<RuntimeHook> hook) {
  // Copy-on-write: runners copied earlier keep the list they were built with.
  auto next = std::make_shared<std::vector<std::shared_ptr<RuntimeHook>>>(*runtime_hooks_);
  // Just the list is copied; the hook objects themselves stay shared between the runners that hold
  // them.
  next->push_back(std::move(hook));
  runtime_hooks_ = std::move(next);
}

// An absent tool_output and an empty one are different here: the first becomes null in the
// payload, the second an empty string.
HookRunResult HookRunner::run_commands(HookEvent event, std::string_view tool_name, std::string_view tool_input,
                                       std::optional<std::string_view> tool_output, bool is_error) const {
  const auto& commands = commands_[static_cast<std::size_t>(event)];
  std::vector<std::shared_ptr<RuntimeHook>> selected;
  for (const auto& hook : *runtime_hooks_) {
    if (hook->event() == event) selected.push_back(hook);
  }
  // Without a hook for the event, the payload is not built and the default result, not denied and
  // without messages, comes back.
  if (commands.empty() && selected.empty()) return {};

  // Built once and given to each hook unchanged, so a later hook sees the original input and not
  // an override that an earlier one returned.
  const std::string payload = build_payload(folder_, event, tool_name, tool_input, tool_output, is_error);
  std::vector<std::string> messages;
  std::optional<nlohmann::json> override_input;
  std::optional<TailToolCallRequest> tail;
  std::vector<std::string> contexts;

  for (const auto& command : commands) {
    CommandOutcome outcome =
        run_command(folder_, event, command, tool_name, tool_input, tool_output, is_error, payload);
    // The rest of the commands and all in-process hooks are skipped. Messages of earlier commands
    // stay in front of the reason for the denial.
    if (outcome.verdict == Verdict::Deny) {
      messages.push_back(outcome.message ? std::move(*outcome.message)
                                         : fmt::format("{} hook denied tool `{}`", hook_event_name(event), tool_name));
      return denied_result(std::move(messages));
    }
    if (outcome.message) messages.push_back(std::move(*outcome.message));
    merge_specific(std::move(outcome.structured), override_input, tail, contexts);
  }

  for (const auto& hook : selected) {
    // The invocation holds views of the caller's texts and of the local payload, so a hook must
    // copy what it wants to keep after run returns.
    HookRunResult r = hook->run(HookInvocation{event, tool_name, tool_input, tool_output, is_error, payload});
    messages.insert(messages.end(), r.messages.begin(), r.messages.end());
    // Commands have been merged by now, so an override from a command takes precedence over one
    // from an in-process hook, whereas a later tail call replaces the command's.
    if (!override_input && r.tool_input_override) override_input = r.tool_input_override;
    if (r.tail_tool_call) tail = r.tail_tool_call;
    if (r.additional_context) contexts.push_back(*r.additional_context);
    if (r.denied) {
      std::string text = fmt::format("{} runtime hook `{}` denied tool `{}`", hook_event_name(event), hook->name(),
                                     tool_name);
      // The standard denial text follows the hook's own messages, and is left out if the same text
      // is already among them.
      if (std::find(messages.begin(), messages.end(), text) == messages.end()) messages.push_back(std::move(text));
      return denied_result(std::move(messages));
    }
  }

  HookRunResult result;
  result.messages = std::move(messages);
  result.tool_input_override = std::move(override_input);
  result.tail_tool_call = std::move(tail);
  // Stays unset when no hook gave a context, so the caller can tell that from an empty text.
  if (!contexts.empty()) result.additional_context = support::join(contexts, "\n\n");
  return result;
}

HookRunResult HookRunner::run_pre_tool_use(const std::string& tool_name, const std::string& input) const {
  return run_commands(HookEvent::PreToolUse, tool_name, input, std::nullopt, false);
}

HookRunResult HookRunner::run_post_tool_use(const std::string& tool_name, const std::string& input,
                                            const std::string& output, bool is_error) const {
  return run_commands(HookEvent::PostToolUse, tool_name, input, std::string_view(output), is_error);
}

HookRunResult HookRunner::run_before_model(const std::string& system_prompt, std::uint32_t iteration) const {
  if (commands_[static_cast<std::size_t>(HookEvent::BeforeModel)].empty()) return {};
  // Model events have no tool, so their data travels as the tool input, a JSON object, under the
  // fixed tool name "model".
  const std::string input = render_compact({{"iteration", iteration}, {"system_prompt", system_prompt}});
  return run_commands(HookEvent::BeforeModel, "model", input, std::nullopt, false);
}

HookRunResult HookRunner::run_after_model(const std::string& assistant_text, std::uint32_t input_tokens,
                                          std::uint32_t output_tokens) const {
  if (commands_[static_cast<std::size_t>(HookEvent::AfterModel)].empty()) return {};
  const std::string input = render_compact(
      {{"assistant_text", assistant_text}, {"input_tokens", input_tokens}, {"output_tokens", output_tokens}});
  // The reply text is passed twice, inside the input object and as the output, so a command can
  // also read its beginning from HOOK_TOOL_OUTPUT.
  return run_commands(HookEvent::AfterModel, "model", input, std::string_view(assistant_text), false);
}

HookRunResult HookRunner::run_session_start(const std::string& session_id) const {
  if (commands_[static_cast<std::size_t>(HookEvent::SessionStart)].empty()) return {};
  // Session events use the fixed tool name "session" and have no output, so the payload shows null
  // for it.
  return run_commands(HookEvent::SessionStart, "session", render_compact({{"session_id", session_id}}),
                      std::nullopt, false);
}

HookRunResult HookRunner::run_session_end(const std::string& reason) const {
  if (commands_[static_cast<std::size_t>(HookEvent::SessionEnd)].empty()) return {};
  return run_commands(HookEvent::SessionEnd, "session", render_compact({{"reason", reason}}), std::nullopt,
                      false);
}

}  // namespace runtime
