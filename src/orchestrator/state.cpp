/*
 * Builds the orchestrator's starting state and turns a submitted prompt into the request of one
 * primary run. The prompt is summarized, prefixed with the context files, then given a model and
 * thinking budget, either from the caller's override or by routing on the prompt's own words. The
 * same router and context-file set feed the sidebar snapshot, which is shared behind a mutex.
 * Permission words are matched separately against a fixed table.
 */
#include "orchestrator/state.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "host/engine.hpp"
#include "orchestrator/labels.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace orchestrator {
namespace {

struct ModeWord {
  std::string_view word;
  runtime::PermissionMode mode;
};

// Words must be lower case, since the input is lowered before the comparison. The array size must
// equal the number of rows: a spare row would hold an empty word and so match empty input.
constexpr std::array<ModeWord, 14> kModeWords{{
    {"ro", runtime::PermissionMode::ReadOnly},
    {"readonly", runtime::PermissionMode::ReadOnly},
    {"read-only", runtime::PermissionMode::ReadOnly},
    {"ask", runtime::PermissionMode::Prompt},
    {"prompt", runtime::PermissionMode::Prompt},
    {"default", runtime::PermissionMode::Prompt},
    {"ws", runtime::PermissionMode::WorkspaceWrite},
    {"workspace", runtime::PermissionMode::WorkspaceWrite},
    {"workspace-write", runtime::PermissionMode::WorkspaceWrite},
    {"full", runtime::PermissionMode::DangerFullAccess},
    {"yolo", runtime::PermissionMode::DangerFullAccess},
    {"danger-full-access", runtime::PermissionMode::DangerFullAccess},
    {"allow", runtime::PermissionMode::Allow},
    {"allow-all", runtime::PermissionMode::Allow},
}};

constexpr std::string_view kTruncatedNote = "...\n[truncated — file exceeds 100KB]";

}  // namespace

// Members are initialized in the order the class declares them, so `config` must stay ahead of
// `router`, `agent_definitions` and `subagents`, and `router` ahead of `sidebar`; each of these
// reads the earlier member, not the moved-from parameter.
AgentOrchestrator::AgentOrchestrator(OrchestratorConfig config_in, support::Sender<events::UiEvent> ui_tx_in,
                                     support::Receiver<events::Action> action_rx_in)
    : config(std::move(config_in)),
      router(router::ModelRouter::from_default_model(config.model)),
      agent_definitions(runtime::load_agent_definitions(config.cwd)),
      registry(make_shared_guarded<registry::AgentRegistry>()),
      ui_tx(std::move(ui_tx_in)),
      action_rx(std::move(action_rx_in)),
      session(std::make_shared<SharedConversation>()),
      follow_up(make_shared_guarded<steering::PrimaryFollowUpState>()),
      sidebar(make_shared_guarded<SidebarSnapshot>(SidebarSnapshot{{}, {}, routing_sidebar_json(router)})),
      // Both front ends speak their protocol on standard input and output,
      // so a sub-agent never asks on the terminal. The date is read as each
      // sub-agent starts: a session may run past midnight.
      subagents(host::make_subagent_supervisor(host::SubagentRunOptions{true, config.cwd}, support::today_utc,
                                               config.os_name, config.os_version, config.executable)) {}

PrimaryRunContext AgentOrchestrator::resolve_primary_request(std::string text,
                                                             std::optional<std::uint32_t> effort_budget,
                                                             std::optional<std::string> model_override) const {
  PrimaryRunContext run;
  // Taken from the bare text, as is the classification below, so context files affect neither the
  // summary nor the routing.
  run.task_summary = steering::summarize_prompt(text, 60);
  run.prompt = augment_prompt_with_context(text);
  if (model_override) {
    run.model = std::move(*model_override);
    run.thinking_budget = effort_budget;
    return run;
  }
  const auto& row = router.table.row(router::classify_prompt(text));
  run.model = router.resolver.model_for(row.tier);
  // Tests for presence, not value: a given budget of 0 is kept and does not fall back to the row's
  // effort.
  run.thinking_budget = effort_budget ? *effort_budget : router::thinking_budget(row.effort);
  return run;
}

std::string AgentOrchestrator::augment_prompt_with_context(std::string_view text) const {
  std::string out;
  // The set is unordered, so the blocks come in no fixed order. Files are read on each call, so a
  // later prompt sees their edits.
  for (const auto& path : context_files) {
    auto content = support::read_file(path);
    if (!content || !*content || !support::is_valid_utf8(**content)) continue;
    std::string body = std::move(**content);
    // A file of exactly 102,400 bytes passes whole; one byte more and it is cut, with the note
    // added on top of the limit.
    if (body.size() > kContextFileMaxBytes) {
      body = fmt::format("{}{}", support::utf8_prefix(body, kContextFileMaxBytes), kTruncatedNote);
    }
    out += fmt::format("<context_file path=\"{}\">\n{}\n</context_file>\n\n", path, body);
  }
  out += text;
  return out;
}

void AgentOrchestrator::sync_sidebar_snapshot() {
  auto files = context_file_entries(std::vector<std::string>(context_files.begin(), context_files.end()));
  auto routing = routing_sidebar_json(router);
  // Both values are built before locking, so the mutex is held only for two moves.
  std::lock_guard lock(sidebar->mu);
  sidebar->value.files = std::move(files);
  sidebar->value.routing = std::move(routing);
}

std::optional<runtime::PermissionMode> parse_permission_mode(std::string_view word) {
  const std::string lowered = support::ascii_lower(word);
  for (const auto& row : kModeWords) {
    if (row.word == lowered) return row.mode;
  }
  return std::nullopt;
}

}  // namespace orchestrator
