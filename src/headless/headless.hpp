#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "api/account_facts.hpp"
#include "config/permission_mode.hpp"
#include "config/skill_definition.hpp"
#include "discovery/agents_config.hpp"
#include "events/ui_event.hpp"
#include "orchestrator/state.hpp"
#include "tools/subagent_supervisor.hpp"

// Headless mode: the engine behind the external terminal UI, which writes
// one JSON action per line to standard input and reads one JSON event per
// line from standard output. The orchestrator does all the work; this mode
// checks the workspace, starts the orchestrator, greets the UI with its
// start-up events and pumps lines both ways.
namespace tarvik {

struct HeadlessError {
  std::string message;
};

/// Runs headless mode on the process's standard streams until the
/// orchestrator has ended (after a quit action, or once input has ended and
/// running work has finished) or the UI has closed standard output; then
/// the session-end hook runs. Fails only before start-up is done: "Blocked
/// workspace" (after a "[headless] Workspace is blocked by trust policy:"
/// line on standard error) or the system prompt's build error. The model's
/// process-isolated sub-agents start `executable`; /localai serves the HTTP
/// API with `api_server`.
tl::expected<void, HeadlessError> run_headless(const std::string& model,
                                               const std::optional<std::set<std::string>>& allowed_tools,
                                               runtime::PermissionMode permission_mode,
                                               tools::ExecutablePath executable,
                                               orchestrator::ApiServerStart api_server = {});

/// The banner's version text, the one the terminal UI expects.
inline constexpr const char* kHeadlessBannerVersion = "2.0.44";

/// The five events the UI gets before anything else, in order: banner, idle
/// status, skills list, agents list (active definitions) and sidebar.
std::vector<events::UiEvent> startup_events(const api::StartupAccountInfo& account,
                                            const std::filesystem::path& working_dir,
                                            const std::vector<runtime::SkillDefinition>& skills,
                                            const std::vector<const runtime::AgentDefinition*>& agents);

}  // namespace tarvik
