#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// What a front end asks the orchestrator to do. The headless front end reads
// each message from one JSON object whose "type" member names the variant;
// the other front ends build the values directly.
namespace events {

struct SubmitPrompt {
  static constexpr std::string_view kTag = "submit_prompt";
  std::string text;
  std::optional<std::uint32_t> effort_budget;
  std::optional<std::string> model_override;
};

struct PermissionResponse {
  static constexpr std::string_view kTag = "permission_response";
  std::string request_id;
  bool allow = false;
};

struct ModifyToolArgs {
  static constexpr std::string_view kTag = "modify_tool_args";
  std::string request_id;
  nlohmann::json new_args;  // any value, null included
};

struct CancelAgent {
  static constexpr std::string_view kTag = "cancel_agent";
  std::optional<std::string> agent_id;
};

struct SlashCommand {
  static constexpr std::string_view kTag = "slash_command";
  std::string command;
};

struct UpdateModel {
  static constexpr std::string_view kTag = "update_model";
  std::string model;
  std::optional<std::string> provider;
};

struct HydrateSession {
  static constexpr std::string_view kTag = "hydrate_session";
  std::string session_json;
};

struct UpdatePermissions {
  static constexpr std::string_view kTag = "update_permissions";
  std::string mode;
};

struct MoeDispatch {
  static constexpr std::string_view kTag = "moe_dispatch";
  std::vector<std::string> commands;
};

struct InjectSkill {
  static constexpr std::string_view kTag = "inject_skill";
  std::string command;
};

struct VoiceTranscribed {
  static constexpr std::string_view kTag = "voice_transcribed";
  std::string text;
};

struct KnowledgeFeedback {
  static constexpr std::string_view kTag = "knowledge_feedback";
  std::string query_id;
  std::int64_t rating = 0;
  std::string comment;
  std::string correction;
};

struct AskUserResponse {
  static constexpr std::string_view kTag = "ask_user_response";
  std::string request_id;
  std::string response;
};

struct ToggleContextFile {
  static constexpr std::string_view kTag = "toggle_context_file";
  std::string path;
  std::string action;
};

struct ChangeRouting {
  static constexpr std::string_view kTag = "change_routing";
  std::string category;
  std::string tier;
};

struct ClearChat {
  static constexpr std::string_view kTag = "clear_chat";
};

struct RunInBackground {
  static constexpr std::string_view kTag = "run_in_background";
  std::string text;
};

struct Quit {
  static constexpr std::string_view kTag = "quit";
};

using Action = std::variant<SubmitPrompt, PermissionResponse, ModifyToolArgs, CancelAgent, SlashCommand, UpdateModel,
                            HydrateSession, UpdatePermissions, MoeDispatch, InjectSkill, VoiceTranscribed,
                            KnowledgeFeedback, AskUserResponse, ToggleContextFile, ChangeRouting, ClearChat,
                            RunInBackground, Quit>;

struct ActionError {
  std::string message;
};

/// One Action from the text of one message: exactly one JSON object whose
/// "type" (anywhere among its members, once) is a tag word. Members no
/// variant knows are skipped; a field given twice, a missing required field
/// or a value of another JSON type fails, with a text naming the key. Null
/// and absent mean the same for optional fields.
tl::expected<Action, ActionError> read_action(std::string_view text);

/// The answer handed to a waiting permission prompt.
struct AllowTool {};
struct DenyTool {};
struct AllowWithArgs {
  nlohmann::json new_args;
};
using PermissionDecision = std::variant<AllowTool, DenyTool, AllowWithArgs>;

}  // namespace events
