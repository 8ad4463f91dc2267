#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "config/skill_definition.hpp"
#include "discovery/skills.hpp"

// The skills the HTTP server offers one user: managed, workspace, the
// user's own uploads and the server-wide shared uploads, read fresh from
// disk on every use. Earlier roots win over later ones for a name; the later
// entries stay in the list, marked shadowed, so a listing can show them.
namespace server {

/// Where a hosted skill comes from.
enum class HostedSkillScope { Managed, Project, UserPrivate, ServerShared };

/// "managed", "project", "user_private" or "server_shared".
std::string_view hosted_skill_scope_text(HostedSkillScope scope);

/// One directory to scan, with the version label and scope its skills get.
struct HostedDiscoveryRoot {
  runtime::SkillDiscoveryRoot root;
  std::string version;
  HostedSkillScope scope = HostedSkillScope::Managed;
};

/// One discovered skill.
struct HostedSkillCatalogEntry {
  runtime::SkillDefinition definition;
  std::string version;
  /// An earlier entry has the same normalised name.
  bool shadowed = false;
  HostedSkillScope scope = HostedSkillScope::Managed;
};

struct HostedSkillCatalog {
  /// In discovery order, which decides shadowing and listing order.
  std::vector<HostedSkillCatalogEntry> entries;

  /// The first entry that is not shadowed whose normalised name equals the
  /// normalised `name`; null when there is none.
  const HostedSkillCatalogEntry* find_effective(std::string_view name) const;
  /// The first entry, shadowed or not, of that normalised name; null when
  /// there is none.
  const HostedSkillCatalogEntry* find_any(std::string_view name) const;
};

/// A stored private skill's manifest.json.
struct HostedSkillManifest {
  std::string name;
  /// The version folder in use.
  std::string active_version;
  /// Milliseconds since the Unix epoch.
  std::int64_t updated_at = 0;
};

/// Reads a manifest: an object with `name`, `active_version` (strings) and
/// `updated_at` (integer), all required, other members ignored. The error is
/// the JSON reader's message.
tl::expected<HostedSkillManifest, std::string> parse_hosted_skill_manifest(std::string_view text);

/// The manifest as stored: pretty-printed with two-space indentation, the
/// members in the order name, active_version, updated_at, no final newline.
std::string hosted_skill_manifest_json(const HostedSkillManifest& manifest);

/// Trimmed (Unicode white space), leading "/" then leading "$" removed, ASCII
/// letters lower-cased.
std::string normalize_skill_name(std::string_view name);

/// The `cwd` of a request as a directory: none when absent, blank or not an
/// existing directory (the text is taken as sent, untrimmed).
std::optional<std::filesystem::path> valid_catalog_cwd(const std::optional<std::string>& cwd);

/// `cwd` taken inside a tenant's workspace `root` (a real path): leading
/// separators are dropped and the rest must name an existing folder whose
/// real path stays inside `root`, with no "..". Gives that folder and its
/// place below `root` ("/" for `root` itself); none when `cwd` names no
/// folder inside. Absent or blank `cwd` is `root` itself.
std::optional<std::pair<std::filesystem::path, std::string>> folder_inside_workspace(
    const std::filesystem::path& root, const std::optional<std::string>& cwd);

/// The folder whose project skills a hosted server's catalogue requests
/// see: `cwd` within the tenant's workspace under `home`, or none. A tenant
/// never lists the skills of a folder outside its own workspace. Creates
/// nothing.
std::optional<std::string> tenant_catalog_cwd(const std::filesystem::path& home, std::string_view user_id,
                                              const std::optional<std::string>& cwd);

/// `<home>/server-skills`.
std::filesystem::path server_skills_dir(const std::filesystem::path& home);

/// `text` as a hosted tenant may read it: a path in the tenant's workspace
/// is told relative to that workspace ("." for the workspace itself), one
/// elsewhere under the configuration home relative to the home, one under
/// the managed configuration home after "managed/". The server's own
/// absolute layout is never shown to a tenant.
std::string tenant_visible_text(std::string_view text, const std::filesystem::path& home, std::string_view user_id);

/// `tenant_visible_text` with the managed configuration home as found once
/// (a server's start) instead of looked for at each call.
std::string tenant_visible_text(std::string_view text, const std::filesystem::path& home, std::string_view user_id,
                                const std::optional<std::filesystem::path>& managed);

/// The same, in place: a text that names none of those folders is not
/// copied.
void make_tenant_visible(std::string& text, const std::filesystem::path& home, std::string_view user_id,
                         const std::optional<std::filesystem::path>& managed);

/// `<home>/server-skills/users/<user id>`. A user id that cannot be one
/// folder name of its own ("", ".", "..", a separator or NUL) is refused, so
/// no id reaches outside the users folder.
tl::expected<std::filesystem::path, std::string> user_skills_dir(const std::filesystem::path& home,
                                                                 std::string_view user_id);

/// `<home>/server-skills/shared`.
std::filesystem::path shared_skills_dir(const std::filesystem::path& home);

/// The roots scanned for one user, in precedence order: managed commands
/// and skills, the workspace's five folders, the user's stored skills (one
/// root per manifest, sorted by path), the shared skills. Fails with the
/// listing or manifest error's text.
tl::expected<std::vector<HostedDiscoveryRoot>, std::string> hosted_discovery_roots(
    const std::optional<std::filesystem::path>& cwd, const std::filesystem::path& home,
    const std::optional<std::filesystem::path>& managed, std::string_view user_id);

/// Scans the roots and marks shadowed entries.
tl::expected<HostedSkillCatalog, std::string> discover_hosted_skill_catalog(
    const std::optional<std::filesystem::path>& cwd, const std::filesystem::path& home,
    const std::optional<std::filesystem::path>& managed, std::string_view user_id);

/// The managed configuration home's commands and skills as catalogue
/// entries, read once: when a hosted server starts, so that no tenant's
/// request or turn looks in a folder of the machine's own again.
struct ManagedSkills {
  std::vector<HostedSkillCatalogEntry> entries;
};

/// The managed commands and skills of `managed`; none without it.
ManagedSkills read_managed_skills(const std::optional<std::filesystem::path>& managed);

/// `discover_hosted_skill_catalog` with the managed entries as read once
/// instead of read from the managed home.
tl::expected<HostedSkillCatalog, std::string> discover_hosted_skill_catalog(
    const std::optional<std::filesystem::path>& cwd, const std::filesystem::path& home, const ManagedSkills& managed,
    std::string_view user_id);

/// A failed catalogue load as a route answers it.
struct CatalogLoadError {
  int status = 500;
  std::string message;
};

/// The catalogue of `user_id` under the server's configuration home `home`,
/// with the managed configuration folder when there is one and the workspace
/// of `cwd` when `valid_catalog_cwd` accepts it. Discovery errors become
/// status 500 with their text; for a hosted server's tenant (`hosted`) that
/// text is `tenant_visible_text`'s, since a failed read names the file it
/// read (a manifest under the configuration home, say).
/// With `managed` (a hosted server's, read at its start) the managed entries
/// come from it and the managed home is not looked at.
tl::expected<HostedSkillCatalog, CatalogLoadError> load_hosted_skill_catalog(
    const std::filesystem::path& home, std::string_view user_id, const std::optional<std::string>& cwd, bool hosted,
    const std::shared_ptr<const ManagedSkills>& managed = nullptr);

/// A catalogue entry as a listing shows it.
struct HostedSkillSummary {
  std::string name;
  std::string description;
  std::string scope;
  std::string kind;  // "skill" or "command"
  std::string source;
  std::optional<std::string> allowed_tools;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::vector<std::string> paths;
  std::string version;
  bool is_shadowed = false;
};

/// A catalogue entry with everything its definition holds.
struct HostedSkillDetail {
  std::string name;
  std::string description;
  std::string scope;
  std::string kind;
  std::string source;
  std::optional<std::string> skill_dir;
  std::optional<std::string> argument_hint;
  std::optional<std::string> allowed_tools;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> context;
  std::optional<std::string> agent;
  std::optional<std::string> shell;
  std::vector<std::string> paths;
  bool disable_model_invocation = false;
  bool user_invocable = true;
  std::string version;
  bool is_shadowed = false;
  std::string prompt_template;
};

HostedSkillSummary summarize_entry(const HostedSkillCatalogEntry& entry);
HostedSkillDetail detail_entry(const HostedSkillCatalogEntry& entry);

/// JSON object texts, every key written in the listed order, a missing
/// optional value as null.
std::string hosted_skill_summary_json(const HostedSkillSummary& summary);
std::string hosted_skill_detail_json(const HostedSkillDetail& detail);

}  // namespace server
