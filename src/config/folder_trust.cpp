#include "config/folder_trust.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/paths.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

// The file parsed as JSON; none when it is missing, unreadable, not UTF-8 or
// not JSON, which all mean "this file says nothing".
std::optional<nlohmann::json> json_of(const tl::expected<std::optional<std::string>, support::IoError>& text) {
  if (!text || !*text || !support::is_valid_utf8(**text)) return std::nullopt;
  auto value = support::parse_json_bounded(**text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<nlohmann::json> read_json(const fs::path& file) { return json_of(support::read_regular_file(file)); }

bool is_true(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// An empty folder names no folder; with no components it would be a prefix of
// every directory and trust them all.
bool is_within(const std::vector<std::string>& dir, const fs::path& folder) {
  const auto prefix = support::path_components(folder);
  return !prefix.empty() && prefix.size() <= dir.size() && std::equal(prefix.begin(), prefix.end(), dir.begin());
}

// The workspace's own marker may block it but never trusts it: a cloned
// repository could otherwise vouch for its own hooks and servers.
// It is read beneath the workspace: one that links out says nothing, and
// what it links to is never opened.
std::optional<TrustDecision> from_local_marker(const fs::path& dir) {
  auto marker = json_of(support::read_file_beneath(dir, fs::path(".tarvik") / "trust.json"));
  if (!marker || !marker->is_object()) return std::nullopt;
  if (is_true(*marker, "blocked")) {
    return TrustDecision{TrustState::Blocked, "Explicitly blocked in .tarvik/trust.json", dir};
  }
  return std::nullopt;
}

std::optional<TrustDecision> from_global_list(const fs::path& dir) {
  auto home = home_config_dir();
  if (!home) return std::nullopt;
  auto list = read_json(*home / "trusted_folders.json");
  if (!list || !list->is_array()) return std::nullopt;
  std::set<std::string> folders;
  for (const auto& entry : *list) {
    if (!entry.is_string()) return std::nullopt;
    folders.insert(entry.get<std::string>());
  }

  const std::string dir_text = support::utf8_lossy(dir.string());
  if (folders.count(dir_text)) return TrustDecision{TrustState::Trusted, "Listed in global trusted_folders.json", dir};
  const auto dir_parts = support::path_components(dir);
  for (const auto& folder : folders) {
    if (is_within(dir_parts, fs::path(folder))) {
      return TrustDecision{TrustState::Trusted, "Child of trusted folder: " + folder, dir};
    }
  }
  return std::nullopt;
}

}  // namespace

TrustDecision discover_trust(const fs::path& dir) {
  if (auto decision = from_local_marker(dir)) return *decision;
  if (auto decision = from_global_list(dir)) return *decision;
  if (auto home = get_home_dir(); home && support::path_components(*home) == support::path_components(dir)) {
    return TrustDecision{TrustState::Trusted, "Home directory", dir};
  }
  return TrustDecision{TrustState::Untrusted, "No trust marker found. Run /init or add to trusted_folders.json", dir};
}

TrustDecision folder_only_trust(const fs::path& dir) {
  if (auto decision = from_local_marker(dir)) return *decision;
  return TrustDecision{TrustState::Untrusted, "A folder that is no user's own", dir};
}

std::string untrusted_workspace_notice(const TrustDecision& decision) {
  const std::string dir = support::utf8_lossy(decision.path.string());
  const auto home = home_config_dir();
  const std::string list = home ? support::utf8_lossy((*home / "trusted_folders.json").string())
                                : std::string("trusted_folders.json");
  return "Workspace " + dir +
         " is not trusted: its own hooks, MCP servers and plugins do not run, and its `.tarvik/.env` and "
         "settings do not set the environment, permissions, sandbox or folders outside it. To trust it, add \"" + dir +
         "\" to the JSON array in " + list + ".";
}

}  // namespace runtime
