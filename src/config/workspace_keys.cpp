#include "config/workspace_keys.hpp"

#include <algorithm>
#include <iterator>

#include "config/execution_context.hpp"
#include "config/folder_trust.hpp"
#include "config/memory_location.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNarrowingRules[] = {"ask", "deny"};

// One row per key, in the order the manual's table gives them. Keep the
// manual's table of workspace inputs in step with this list.
constexpr WorkspaceKeyRule kRules[] = {
    // Shape text, or choose among the user's own providers and models.
    {"model", UntrustedKeep::Whole, {}},
    {"effort", UntrustedKeep::Whole, {}},
    {"theme", UntrustedKeep::Whole, {}},
    {"terminalTheme", UntrustedKeep::Whole, {}},
    {"systemPrompt", UntrustedKeep::Whole, {}},
    {"modelAliases", UntrustedKeep::Whole, {}},
    {"forceModel", UntrustedKeep::Whole, {}},
    {"fallbackModel", UntrustedKeep::Whole, {}},
    {"extendedThinking", UntrustedKeep::Whole, {}},
    {"maxTurns", UntrustedKeep::Whole, {}},
    {"includeCoAuthoredBy", UntrustedKeep::Whole, {}},
    {"fileSuggestionPatterns", UntrustedKeep::Whole, {}},
    {"promptCacheEnabled", UntrustedKeep::Whole, {}},
    {"viModeEnabled", UntrustedKeep::Whole, {}},
    {"fastModeEnabled", UntrustedKeep::Whole, {}},
    {"skills", UntrustedKeep::Whole, {}},
    // Narrow what the engine or its tools do.
    {"permissionRules", UntrustedKeep::Members, kNarrowingRules},
    {"deniedMcpServers", UntrustedKeep::Whole, {}},
    {"disableAllHooks", UntrustedKeep::Whole, {}},
    {"allowModelSelection", UntrustedKeep::Whole, {}},
    {"subagents", UntrustedKeep::Whole, {}},
    {"tarvikMdExcludes", UntrustedKeep::Whole, {}},
    {"excludeFromContext", UntrustedKeep::Whole, {}},
    // Act inside the workspace only.
    {"autoMemoryEnabled", UntrustedKeep::Whole, {}},
    {"autoCompact", UntrustedKeep::Whole, {}},
    {"autoMemoryDirectory", UntrustedKeep::InsideWorkspace, {}},
    // Run a program or load code.
    {"hooks", UntrustedKeep::Dropped, {}},
    {"statusLine", UntrustedKeep::Dropped, {}},
    {"notificationHooks", UntrustedKeep::Dropped, {}},
    {"mcpServers", UntrustedKeep::Dropped, {}},
    {"allowedMcpServers", UntrustedKeep::Dropped, {}},
    {"plugins", UntrustedKeep::Dropped, {}},
    {"enabledPlugins", UntrustedKeep::Dropped, {}},
    // Set the environment, or send a credential elsewhere.
    {"env", UntrustedKeep::Dropped, {}},
    {"oauth", UntrustedKeep::Dropped, {}},
    // Widen what tools may do, or reach outside the workspace.
    {"sandbox", UntrustedKeep::Dropped, {}},
    {"permissionMode", UntrustedKeep::Dropped, {}},
    {"defaultMode", UntrustedKeep::Dropped, {}},
    {"permissions", UntrustedKeep::Dropped, {}},
    {"autoMode", UntrustedKeep::Dropped, {}},
    {"additionalDirectories", UntrustedKeep::Dropped, {}},
};

bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

}  // namespace

WorkspaceTrust workspace_trust_of(const TrustDecision& decision) {
  return decision.state == TrustState::Trusted ? WorkspaceTrust::Trusted : WorkspaceTrust::Untrusted;
}

WorkspaceTrust judge_workspace_trust(const fs::path& dir) {
  // A server turn's folder is written by the turn's model or its tenant:
  // whatever the user's list of trusted folders says, it is not the user's.
  if (in_server_turn()) return WorkspaceTrust::Untrusted;
  return workspace_trust_of(discover_trust(dir));
}

bool in_server_turn() { return current_hosted_execution_context().has_value(); }

std::span<const WorkspaceKeyRule> workspace_key_rules() { return kRules; }

const WorkspaceKeyRule* workspace_key_rule(std::string_view key) {
  const auto it = std::find_if(std::begin(kRules), std::end(kRules),
                               [&](const WorkspaceKeyRule& rule) { return rule.key == key; });
  return it == std::end(kRules) ? nullptr : &*it;
}

void keep_untrusted_layer_keys(JsonObject& layer, const fs::path& workspace) {
  for (auto it = layer.begin(); it != layer.end();) {
    const WorkspaceKeyRule* rule = workspace_key_rule(it->first);
    bool keep = rule != nullptr && rule->keep != UntrustedKeep::Dropped;
    if (keep && rule->keep == UntrustedKeep::Members) {
      if (JsonObject* members = it->second.as_object()) {
        std::erase_if(*members, [&](const auto& member) {
          return std::find(rule->members.begin(), rule->members.end(), member.first) == rule->members.end();
        });
      } else {
        keep = false;
      }
    } else if (keep && rule->keep == UntrustedKeep::InsideWorkspace) {
      const std::string* named = it->second.as_string();
      // A blank value means the default place, which is inside.
      keep = named != nullptr &&
             (is_blank(*named) || stays_within(workspace, memory_file_location(workspace, *named)));
    }
    it = keep ? std::next(it) : layer.erase(it);
  }
}

}  // namespace runtime
