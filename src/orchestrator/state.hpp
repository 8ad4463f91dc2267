#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/permission_mode.hpp"
#include "discovery/agents_config.hpp"
#include "events/action.hpp"
#include "events/ui_event.hpp"
#include "orchestrator/registry.hpp"
#include "orchestrator/router.hpp"
#include "orchestrator/shared.hpp"
#include "orchestrator/sidebar.hpp"
#include "orchestrator/steering.hpp"
#include "support/sync.hpp"

// The orchestrator behind the headless and agent-protocol front ends: its
// configuration, its state, and how a submitted prompt becomes the request
// of one primary run.
namespace orchestrator {

/// Copied whole into every worker turn.
struct OrchestratorConfig {
  std::optional<std::set<std::string>> allowed_tools;  // none: every tool
  std::string model;
  std::filesystem::path cwd;
  std::vector<std::string> system_prompt;
  std::optional<std::string> provider;
  std::optional<std::uint32_t> loop_detection;  // none: 200
  runtime::PermissionMode permission_mode = runtime::PermissionMode::DangerFullAccess;
};

/// One primary run: the prompt with its context files, its summary, and the
/// routed model and thinking budget.
struct PrimaryRunContext {
  std::string prompt;
  std::string task_summary;
  std::string model;
  std::optional<std::uint32_t> thinking_budget;
};

/// Context files longer than this are cut (on a character boundary).
inline constexpr std::size_t kContextFileMaxBytes = 102'400;

class AgentOrchestrator {
 public:
  /// Loads the workspace's agent definitions and routes every tier to the
  /// configured model. Sends nothing and starts nothing.
  AgentOrchestrator(OrchestratorConfig config, support::Sender<events::UiEvent> ui_tx,
                    support::Receiver<events::Action> action_rx);

  /// The request of a primary run for a submitted prompt: an override is
  /// the model unchanged (empty included) with the budget as given; without
  /// one the prompt's category picks the tier and, unless a budget is given,
  /// the effort.
  PrimaryRunContext resolve_primary_request(std::string text, std::optional<std::uint32_t> effort_budget,
                                            std::optional<std::string> model_override) const;

  /// `text` after one block per readable context file ("<context_file
  /// path=...>"). Files that cannot be read or are not UTF-8 are left out.
  std::string augment_prompt_with_context(std::string_view text) const;

  /// Replaces the snapshot's files and routing from the context-file set
  /// and the router; sends nothing.
  void sync_sidebar_snapshot();

  OrchestratorConfig config;
  router::ModelRouter router;
  std::vector<runtime::AgentDefinition> agent_definitions;
  Shared<registry::AgentRegistry> registry;
  support::Sender<events::UiEvent> ui_tx;
  support::Receiver<events::Action> action_rx;
  SharedSession session;
  std::unordered_set<std::string> context_files;
  Shared<steering::PrimaryFollowUpState> follow_up;
  Shared<SidebarSnapshot> sidebar;
};

/// The permission mode a word names, ASCII case ignored: "ro", "readonly",
/// "read-only"; "ask", "prompt", "default"; "ws", "workspace",
/// "workspace-write"; "full", "yolo", "danger-full-access"; "allow",
/// "allow-all". None for anything else, the empty word included.
std::optional<runtime::PermissionMode> parse_permission_mode(std::string_view word);

}  // namespace orchestrator
