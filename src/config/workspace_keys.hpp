#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "config/json.hpp"

// What a workspace's own configuration files may decide while the workspace
// is not trusted. A repository is someone else's until the user trusts it,
// so its layers (`.tarvik.json`, `.tarvik/settings.json` or
// `.ardent/settings.json`, `.tarvik/settings.local.json`) keep only keys
// that shape text or narrow what tools may do; everything else, a key
// invented after this list included, is left out before any loader reads
// the layer.
namespace runtime {

struct TrustDecision;

/// Whether a workspace's own layers may decide for it. Every load of a
/// workspace's configuration names one; there is no default.
enum class WorkspaceTrust { Untrusted, Trusted };

/// Trusted only for a Trusted decision; Blocked and Untrusted are both
/// Untrusted here (a blocked workspace is refused before anything loads).
WorkspaceTrust workspace_trust_of(const TrustDecision& decision);

/// The verdict on `dir`, judged now: its own trust, except that on a thread
/// working for a server turn it is Untrusted whatever the lists say.
WorkspaceTrust judge_workspace_trust(const std::filesystem::path& dir);

/// Whether this thread works for a server turn (a hosted execution context
/// of a local or hosted server is installed).
bool in_server_turn();

/// What an untrusted layer keeps of one top-level key.
enum class UntrustedKeep {
  /// The whole value: it shapes text or narrows.
  Whole,
  /// Only the members named in the rule (the narrowing half of a mixed key).
  Members,
  /// The value only where the file it names lies inside the workspace.
  InsideWorkspace,
  /// Nothing: it runs a program, loads code, sets the environment, sends
  /// something elsewhere, reaches outside the workspace or widens what tools
  /// may do.
  Dropped,
};

struct WorkspaceKeyRule {
  std::string_view key;
  UntrustedKeep keep = UntrustedKeep::Dropped;
  /// For `Members`: the members that stay.
  std::span<const std::string_view> members;
};

/// The list: every top-level key a loader reads, with what an untrusted
/// workspace layer keeps of it. A key that is not here is dropped.
std::span<const WorkspaceKeyRule> workspace_key_rules();

/// The rule of `key`; null for a key the list does not name (dropped).
const WorkspaceKeyRule* workspace_key_rule(std::string_view key);

/// Narrows one workspace layer of an untrusted workspace to what the list
/// keeps. `workspace` judges `InsideWorkspace` keys (links followed).
void keep_untrusted_layer_keys(JsonObject& layer, const std::filesystem::path& workspace);

}  // namespace runtime
