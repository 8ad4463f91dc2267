// The conversation's upkeep: clearing, compacting and measuring it, the
// system prompt sections, the tool-call debug switch, and the two commands
// that hand a task about the session to the primary agent (/undo, /json).

#include <fmt/format.h>

#include "config/command_env.hpp"
#include "engine/compact.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "support/utf8.hpp"

namespace orchestrator::slash {
namespace {

constexpr runtime::CompactionConfig kCompaction{10, 100000};
// A limit in bytes, not characters: a section of exactly 80 bytes is shown whole, one of 81 is cut
// and gets "...".
constexpr std::size_t kSectionPreviewBytes = 80;

struct SessionSize {
  std::size_t messages = 0;
  std::size_t tokens = 0;
};

// Both numbers come from one copy of the session, so they describe the same moment even if the
// conversation moves on meanwhile. /tokens, /cost and /memory all measure through here, which
// keeps their figures consistent.
SessionSize session_size(const AgentOrchestrator& o) {
  const auto copy = o.session->copy();
  return {copy.session.messages.size(), runtime::estimate_session_tokens(copy.session)};
}

// Swaps in an empty session and touches nothing else: model, routing, added system prompts and
// context files stay.
void clear(AgentOrchestrator& o, const Args&) {
  o.session->replace(runtime::Session{});
  info(o, "Chat cleared.");
}

void compact(AgentOrchestrator& o, const Args&) {
  struct Outcome {
    std::size_t before = 0;
    std::size_t after = 0;
    bool compacted = false;
  };
  // The work happens inside modify, so the messages counted, compacted and replaced belong to the
  // same session state. The result is handed out by value, and the user is told only after the
  // change is done.
  const auto outcome = o.session->modify([](runtime::Session& session) {
    // Starts out as "nothing happened", with both counts equal, so the early return below can hand
    // it back unchanged.
    Outcome out{session.messages.size(), session.messages.size(), false};
    auto result = runtime::compact_session(session, kCompaction);
    // With no message removed, the session is left as it is and the result's copy is dropped.
    if (result.removed_message_count == 0) return out;
    // The new size has to be read before the move below, which leaves the result's session without
    // dependable contents.
    out.after = result.compacted_session.messages.size();
    out.compacted = true;
    session = std::move(result.compacted_session);
    return out;
  });
  if (!outcome.compacted) {
    info(o, "Compaction skipped: session is below the compaction threshold.");
    return;
  }
  info(o, fmt::format("Session compacted: {} -> {} messages", outcome.before, outcome.after));
}

void tokens(AgentOrchestrator& o, const Args&) {
  const auto size = session_size(o);
  info(o, fmt::format("Token Estimate\n\nMessages: {}\nEstimated tokens: ~{}\n"
                      "(Estimate based on ~4 characters per token)",
                      size.messages, size.tokens));
}

void cost(AgentOrchestrator& o, const Args&) {
  info(o, fmt::format("Session tokens (estimated): {}", session_size(o).tokens));
}

void memory(AgentOrchestrator& o, const Args&) {
  const auto size = session_size(o);
  info(o, fmt::format("Session Memory\n\nMessages: {}\nEstimated tokens: ~{}\nActive context files: {}\nModel: {}\n"
                      "Discovered agents: {}",
                      size.messages, size.tokens, o.context_files.size(), o.config.model,
                      o.agent_definitions.size()));
}

// With an argument it adds a section, without one it lists them. There is no check for repeats, so
// giving the same text twice adds it twice.
void user_prompt(AgentOrchestrator& o, const Args& args) {
  // A reference, so that push_back changes the live config and not a copy.
  auto& sections = o.config.system_prompt;
  if (args) {
    sections.push_back(*args);
    info(o, fmt::format("Custom system prompt added.\n\n\"{}\"\n\nTotal system prompts: {}. This will be included in "
                        "all future messages.",
                        *args, sections.size()));
    return;
  }
  std::string listing;
  // Sections are numbered from 1 for the reader, and the line break goes before each entry but the
  // first, so the listing has no trailing one.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& text = sections[i];
    if (i > 0) listing += '\n';
    // Cut on a character boundary so the listing stays valid text.
    const std::string shown = text.size() > kSectionPreviewBytes
                                  ? fmt::format("{}...", support::utf8_prefix(text, kSectionPreviewBytes))
                                  : text;
    listing += fmt::format("  {}. \"{}\"", i + 1, shown);
  }
  if (sections.empty()) listing = "  (none)";
  info(o, fmt::format("System Prompts ({})\n\n{}\n\nUsage: /user-prompt <prompt text>", sections.size(), listing));
}

void debug_tool_call(AgentOrchestrator& o, const Args&) {
  // Child processes started from now on inherit the switch.
  const bool on = runtime::toggle_debug_tool_calls();
  info(o, fmt::format("Tool call debug: {}. Full input/output will {} be shown for tool calls.", on ? "ON" : "OFF",
                      on ? "now" : "no longer"));
}

// Reverts nothing by itself. It collects the summary of changes and passes it on in a prompt, so
// what happens to the files is decided by the agent's turn.
void undo(AgentOrchestrator& o, const Args&) {
  const auto listed = workspace_git_output(o, {"diff", "--stat"});
  if (!listed) {
    warn(o, listed.error());
    return;
  }
  const std::string& changes = *listed;
  // Git succeeds with blank output when it has no difference to report. Stopping here avoids
  // starting an agent turn with nothing to act on.
  if (support::trim_unicode(changes).empty()) {
    info(o, "No uncommitted changes to undo.");
    return;
  }
  submit(o, fmt::format("The user wants to undo recent changes. Here are the current uncommitted changes:\n\n"
                        "```\n{}\n```\n\nDecide the safest approach:\n- If changes are small and clearly unwanted, "
                        "run `git checkout "
                        "-- .`\n- If changes might be worth keeping, run `git stash` to save them\n- Explain what you "
                        "did and how to recover if needed",
                        changes));
}

// The format is only requested in the prompt; no code here checks that the reply is JSON.
void json(AgentOrchestrator& o, const Args& args) {
  if (!args) {
    warn(o, "Usage: /json <prompt>\n\nThe AI will respond in structured JSON format.");
    return;
  }
  submit(o, fmt::format("Respond to the following in structured JSON format only. Do not include any explanation "
                        "outside the JSON:\n\n{}",
                        *args));
}

const CommandRow kRows[] = {
    {{"clear"}, clear},
    {{"compact"}, compact},
    {{"tokens", "count-tokens"}, tokens},
    {{"cost"}, cost},
    {{"memory", "mem"}, memory},
    {{"user-prompt", "up"}, user_prompt},
    {{"debug-tool-call", "dtc"}, debug_tool_call},
    {{"json", "api"}, json},
    {{"undo", "revert"}, undo},
};

}  // namespace

// Exposes the table, whose handlers are local to this unit, so commands are reached only through
// their rows.
std::span<const CommandRow> session_commands() { return kRows; }

}  // namespace orchestrator::slash
