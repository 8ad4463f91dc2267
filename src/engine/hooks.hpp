#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// Shell commands attached to fixed points of a conversation. Each command is
// told what is happening through HOOK_* variables and a JSON payload on its
// standard input; its exit status and output are folded into one verdict.
namespace support {
class Beneath;
}

namespace runtime {

struct RuntimeFeatureConfig;

enum class HookEvent : std::uint8_t {
  PreToolUse,
  PostToolUse,
  BeforeModel,
  AfterModel,
  BeforeAgent,
  AfterAgent,
  PreCompress,
  BeforeToolSelection,
  CwdChanged,
  FileChanged,
  SessionStart,
  SessionEnd,
  TaskCreated,
  Notification,
  Stop,
};

inline constexpr std::size_t kHookEventCount = 15;

/// The event's name as used in the environment, the payload and the
/// configuration ("PreToolUse", ...).
std::string_view hook_event_name(HookEvent event);
/// The event named exactly `name`; none otherwise.
std::optional<HookEvent> hook_event_from_name(std::string_view name);

/// A tool call a PostToolUse hook asks to run next.
struct TailToolCallRequest {
  std::string name;
  nlohmann::json input;  // null when absent
  friend bool operator==(const TailToolCallRequest&, const TailToolCallRequest&) = default;
};

/// The object a hook command may print on standard output.
struct StructuredHookOutput {
  std::optional<std::string> message;
  std::optional<nlohmann::json> tool_input_override;
  std::optional<TailToolCallRequest> tail_tool_call;
  std::optional<std::string> additional_context;
};

struct HookRunResult {
  std::vector<std::string> messages;
  bool denied = false;
  std::optional<nlohmann::json> tool_input_override;
  std::optional<TailToolCallRequest> tail_tool_call;
  std::optional<std::string> additional_context;
};

/// What an in-process hook is given.
struct HookInvocation {
  HookEvent event;
  std::string_view tool_name;
  std::string_view tool_input;
  std::optional<std::string_view> tool_output;
  bool is_error = false;
  std::string_view payload;
};

/// A hook that runs inside the engine and answers like a command would.
class RuntimeHook {
 public:
  virtual ~RuntimeHook() = default;
  virtual HookEvent event() const = 0;
  virtual HookRunResult run(const HookInvocation& invocation) = 0;
  virtual std::string name() const = 0;
};

/// Command texts per event, indexed by HookEvent.
using HookCommandLists = std::array<std::vector<std::string>, kHookEventCount>;

/// Where a runner's commands start. The commands are the operator's or the
/// user's own programs, never a turn's: they start in the folder the
/// process holds as its own (a command-line front end's workspace, a
/// server's own folder), whatever folder the calling thread holds for a
/// turn.
struct HookFolder {
  /// The folder to start in, by its descriptor; none: the one the process
  /// holds (else the process's working directory).
  std::shared_ptr<const support::Beneath> start;
  /// The folder the turn works in when the commands start elsewhere (a
  /// server turn's), named as "cwd" in the payload; none names no folder.
  std::optional<std::filesystem::path> turn;
};

class HookRunner {
 public:
  HookRunner() = default;
  explicit HookRunner(HookCommandLists commands) : commands_(std::move(commands)) {}
  /// A runner with a copy of the configuration's command lists.
  static HookRunner from_feature_config(const RuntimeFeatureConfig& config);

  /// Adds an in-process hook; consulted after the commands of its event.
  void add_runtime_hook(std::shared_ptr<RuntimeHook> hook);

  /// Where the commands start from now on (see `HookFolder`).
  void set_folder(HookFolder folder) { folder_ = std::move(folder); }

  HookRunResult run_pre_tool_use(const std::string& tool_name, const std::string& input) const;
  HookRunResult run_post_tool_use(const std::string& tool_name, const std::string& input,
                                  const std::string& output, bool is_error) const;
  HookRunResult run_before_model(const std::string& system_prompt, std::uint32_t iteration) const;
  HookRunResult run_after_model(const std::string& assistant_text, std::uint32_t input_tokens,
                                std::uint32_t output_tokens) const;
  HookRunResult run_session_start(const std::string& session_id) const;
  HookRunResult run_session_end(const std::string& reason) const;

  const HookCommandLists& commands() const { return commands_; }

 private:
  HookRunResult run_commands(HookEvent event, std::string_view tool_name, std::string_view tool_input,
                             std::optional<std::string_view> tool_output, bool is_error) const;

  HookCommandLists commands_;
  HookFolder folder_;
  std::shared_ptr<std::vector<std::shared_ptr<RuntimeHook>>> runtime_hooks_ =
      std::make_shared<std::vector<std::shared_ptr<RuntimeHook>>>();
};

/// Reads a command's "{...}" output as the structured record (object or
/// positional array form); the error text says why it did not read.
tl::expected<StructuredHookOutput, std::string> decode_structured_hook_output(std::string_view text);

/// Folds hook messages into a tool output (see the scheduler): none → the
/// output; denied → "messages\noutput"; empty output → the messages;
/// otherwise "output\n\nmessages". Messages are joined with "\n".
std::string merge_hook_messages(const std::vector<std::string>& messages, const std::string& output,
                                bool denied);

}  // namespace runtime
