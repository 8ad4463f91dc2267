/*
 * Builds the catalogue of skills and commands that a user of the server sees, and writes its
 * entries as JSON. hosted_discovery_roots lists the folders to read in order of precedence:
 * managed, workspace, the user's private skills, then the shared ones. catalog_of loads them in
 * that order and marks an entry as shadowed when its name was already seen, so the order of the
 * roots alone decides which definition wins. Other functions resolve a client's folder inside its
 * workspace and rewrite server paths in texts, so a tenant reads them relative to its own
 * workspace.
 */
#include "server/skill_catalog.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config_paths.hpp"
#include "config/execution_context.hpp"
#include "server/auth.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"

namespace server {

namespace fs = std::filesystem;

// These member names must match the ones hosted_skill_manifest_json writes, or a manifest written
// there can't be read back here.
support::DecodeStatus decode_json(support::JsonSource& src, HostedSkillManifest& out) {
  return support::read_record(src, out, "HostedSkillManifest", support::field("name", &HostedSkillManifest::name),
                              support::field("active_version", &HostedSkillManifest::active_version),
                              support::field("updated_at", &HostedSkillManifest::updated_at));
}

namespace {

using ordered = nlohmann::ordered_json;

// For showing only: a path with bytes that are not UTF-8 is altered here and may no longer name
// the file.
std::string display_path(const fs::path& path) { return support::utf8_lossy(path.string()); }

// An absent value is written as null, so the member is present in the answer either way.
ordered optional_text(const std::optional<std::string>& value) {
  return value ? ordered(*value) : ordered(nullptr);
}

// Compact output. Invalid UTF-8, which skill files may contain, is replaced; the library's default
// would throw instead.
std::string dump(const ordered& value) { return value.dump(-1, ' ', false, ordered::error_handler_t::replace); }

// One folder name of our own: never empty, never a dot name that walks up or
// stays put, never a separator or a control character that could split or
// disguise the path.
bool safe_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The bytes are read as unsigned because a signed char would make every byte of a non-ASCII
  // letter negative, thus below 0x20, and refuse the name.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// support::read_file reports a missing file as an empty result. Here it becomes an error, since
// the caller has just seen the file in place.
tl::expected<std::string, std::string> read_file_text(const fs::path& file) {
  auto read = support::read_file(file);
  if (!read) return tl::make_unexpected(std::move(read.error().message));
  if (!*read) return tl::make_unexpected("read " + display_path(file) + ": No such file or directory");
  return std::move(**read);
}

}  // namespace

std::string_view hosted_skill_scope_text(HostedSkillScope scope) {
  switch (scope) {
    case HostedSkillScope::Managed: return "managed";
    case HostedSkillScope::Project: return "project";
    case HostedSkillScope::UserPrivate: return "user_private";
    case HostedSkillScope::ServerShared: return "server_shared";
  }
  return "managed";
}

// The key under which names are compared, both in lookups and in shadowing. Slashes are removed
// before dollar signs: " /$Deploy " becomes "deploy", while "$/deploy" becomes "/deploy". Only
// ASCII letters are lowered.
std::string normalize_skill_name(std::string_view name) {
  std::string_view text = support::trim_unicode(name);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.front() == '$') text.remove_prefix(1);
  return support::ascii_lower(text);
}

const HostedSkillCatalogEntry* HostedSkillCatalog::find_effective(std::string_view name) const {
  const std::string wanted = normalize_skill_name(name);
  for (const auto& entry : entries) {
    // catalog_of leaves one unshadowed entry for each normalized name, so the first match is the
    // only one.
    if (!entry.shadowed && normalize_skill_name(entry.definition.name) == wanted) return &entry;
  }
  return nullptr;
}

// Disregards the shadowed mark and takes the first match in list order, which catalog_of keeps as
// the order of precedence.
const HostedSkillCatalogEntry* HostedSkillCatalog::find_any(std::string_view name) const {
  const std::string wanted = normalize_skill_name(name);
  for (const auto& entry : entries) {
    if (normalize_skill_name(entry.definition.name) == wanted) return &entry;
  }
  return nullptr;
}

tl::expected<HostedSkillManifest, std::string> parse_hosted_skill_manifest(std::string_view text) {
  auto decoded = support::decode_text<HostedSkillManifest>(text);
  if (!decoded) return tl::make_unexpected(std::move(decoded.error().message));
  return std::move(*decoded);
}

std::string hosted_skill_manifest_json(const HostedSkillManifest& manifest) {
  ordered body;
  body["name"] = manifest.name;
  body["active_version"] = manifest.active_version;
  body["updated_at"] = manifest.updated_at;
  return body.dump(2, ' ', false, ordered::error_handler_t::replace);
}

// A missing, blank or unusable folder gives none rather than an error, and the catalogue is then
// built without project skills.
std::optional<fs::path> valid_catalog_cwd(const std::optional<std::string>& cwd) {
  if (!cwd || support::trim_unicode(*cwd).empty()) return std::nullopt;
  std::error_code ec;
  fs::path path(*cwd);
  if (!fs::is_directory(path, ec)) return std::nullopt;
  return path;
}

// Reads `cwd` as a client writes it, with the workspace as its "/", and returns the real folder
// together with its name in that form. With root /w/u1, "/app/src" gives /w/u1/app/src and
// "/app/src". `root` must already be canonical, since the resolved folder is compared with it part
// by part.
std::optional<std::pair<fs::path, std::string>> folder_inside_workspace(const fs::path& root,
                                                                       const std::optional<std::string>& cwd) {
  const std::pair<fs::path, std::string> itself{root, "/"};
  if (!cwd) return itself;
  // Leading separators have to go before the join: `root / "/etc"` would be "/etc", as an absolute
  // right side replaces the left one.
  std::string_view rest = support::trim_unicode(*cwd);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  if (rest.empty()) return itself;
  const fs::path relative(rest);
  // Refused wherever it stands, even in "app/../lib", which would stay inside.
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_directory(root / relative, ec)) return std::nullopt;
  // Follows links, so a link to another folder of the workspace is accepted under that folder's
  // real name, and one leading out fails the comparison below.
  const fs::path resolved = fs::canonical(root / relative, ec);
  if (ec) return std::nullopt;
  // Compares whole path parts, not characters: with root /w/u1, the folder /w/u10 differs at the
  // last part, though its text begins the same.
  const auto mismatch = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (mismatch.first != root.end()) return std::nullopt;
  const std::string inside = resolved.lexically_relative(root).generic_string();
  if (inside.empty() || inside == ".") return itself;
  return std::pair<fs::path, std::string>{resolved, "/" + inside};
}

// Unlike folder_inside_workspace, an absent or blank `cwd` gives none here, not the workspace
// itself. The user id is checked first because it becomes part of a path.
std::optional<std::string> tenant_catalog_cwd(const fs::path& home, std::string_view user_id,
                                              const std::optional<std::string>& cwd) {
  if (!cwd || support::trim_unicode(*cwd).empty() || !is_safe_path_component(user_id)) return std::nullopt;
  std::error_code ec;
  // Gives the canonical root that folder_inside_workspace needs; a workspace that doesn't exist
  // fails here and gives none.
  const fs::path root = fs::canonical(home / "workspaces" / std::string(user_id), ec);
  if (ec) return std::nullopt;
  auto inside = folder_inside_workspace(root, cwd);
  if (!inside) return std::nullopt;
  return inside->first.string();
}

namespace {

// Characters that continue a file name, used to tell a folder from a longer name. Bytes from 0x80
// up belong to multi-byte UTF-8 letters and count as part of the name.
bool path_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Every mention of the folder `prefix` in `text` told as `shown` ("x/" for
// "prefix/x"), leaving a longer name that merely starts alike. A tool's
// answer can be tens of megabytes and names the files it touched, so the
// text is not copied: one that does not mention the folder is left as it
// is, and where a mention is told in no more than it took (every caller's
// case but a managed home named in fewer letters than "managed") the text
// is rewritten where it lies.
void replace_folder(std::string& text, const std::string& prefix, std::string_view shown) {
  // An empty prefix would match at every position without moving the loop forward, and "/" would
  // match in every path.
  if (prefix.empty() || prefix == "/") return;
  // Looks into the text's own buffer, so the string must not be resized or reassigned before the
  // loop and the last put are done.
  const std::string_view view(text);
  if (view.find(prefix) == std::string_view::npos) return;
  // With "managed" (7 bytes), a prefix of 9 bytes is rewritten in place, while one of 6 needs the
  // separate string. Where this holds, no branch below writes more than it has read, as even "."
  // is no longer than a non-empty prefix.
  const bool shrinks = shown.size() <= prefix.size();
  std::string grown;
  std::size_t written = 0;  // what is rewritten so far, never past what is read
  const auto put = [&](std::string_view piece) {
    if (shrinks) {
      // Source and target can overlap in the same buffer, which memmove allows and memcpy does
      // not.
      std::memmove(text.data() + written, piece.data(), piece.size());
      written += piece.size();
    } else {
      grown.append(piece);
    }
  };
  std::size_t pos = 0;
  for (;;) {
    const auto at = view.find(prefix, pos);
    if (at == std::string_view::npos) break;
    const std::size_t end = at + prefix.size();
    put(view.substr(pos, at - pos));
    if (end < view.size() && view[end] == '/') {
      // With nothing to show, the slash goes as well, so the rest reads as a relative path:
      // "/w/u1/a.txt" becomes "a.txt".
      if (!shown.empty()) {
        put(shown);
        put("/");
      }
      pos = end + 1;
    } else if (end < view.size() && path_name_char(view[end])) {
      // A longer name that only starts alike: with prefix "/w/u1", the text "/w/u10/x" is kept as
      // it is.
      put(prefix);
      pos = end;
    } else {
      // The folder itself was named. An empty `shown` would leave a hole in the sentence, so "cd
      // /w/u1" becomes "cd .".
      put(shown.empty() ? std::string_view(".") : shown);
      pos = end;
    }
  }
  put(view.substr(pos));
  if (shrinks) {
    text.resize(written);
  } else {
    text = std::move(grown);
  }
}

// The folder as written and as the system resolves it: texts may carry
// either.
std::vector<std::string> spellings(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Resolves links in the part of the path that exists, so a folder that has not been created yet
  // still gets a spelling.
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (!ec && !real.empty()) out.push_back(real.string());
  const fs::path absolute = fs::absolute(folder, ec).lexically_normal();
  if (!ec && !absolute.empty()) out.push_back(absolute.string());
  // replace_folder looks for the slash after the prefix itself, so a prefix that ended in one
  // would miss its mentions.
  for (auto& text : out) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
  }
  // Longer first, so a folder inside another is told by its own rule.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Removes only neighbouring duplicates, which is enough: there are at most two spellings, and
  // equal ones stand side by side.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The folder a workspace's skills are read beneath: the tenant's whole
// workspace when `cwd` lies in it, so a folder of it swapped for a link out
// after `cwd` was checked leads nowhere either; else `cwd` itself.
fs::path workspace_door(const fs::path& cwd, const fs::path& home, std::string_view user_id) {
  if (!is_safe_path_component(user_id)) return cwd;
  std::error_code ec;
  const fs::path tenant = fs::weakly_canonical(home / "workspaces" / std::string(user_id), ec);
  if (ec) return cwd;
  // Compares the paths as text. With tenant /w/u1, "/w/u1/app" gives "app" and the door is /w/u1;
  // "/w/u2" gives "../u2" and stays its own door. A relative `cwd` has no relation to the absolute
  // tenant path, so the result is empty and it too is its own door.
  const fs::path inside = cwd.lexically_normal().lexically_relative(tenant);
  if (inside.empty() || *inside.begin() == ".." || inside.is_absolute()) return cwd;
  return tenant;
}

// The managed home's commands and skills, first in every user's roots.
std::vector<HostedDiscoveryRoot> managed_roots(const fs::path& managed) {
  using runtime::DefinitionSource;
  using runtime::SkillRootKind;
  std::vector<HostedDiscoveryRoot> roots;
  // Commands come first, so a managed command shadows a managed skill of the same name.
  for (const auto& [leaf, kind] : {std::pair{"commands", SkillRootKind::Commands}, std::pair{"skills", SkillRootKind::Skills}}) {
    roots.push_back(HostedDiscoveryRoot{runtime::SkillDiscoveryRoot{managed / leaf, kind, DefinitionSource::Managed},
                                        "filesystem", HostedSkillScope::Managed});
  }
  return roots;
}

}  // namespace

std::string tenant_visible_text(std::string_view text, const fs::path& home, std::string_view user_id) {
  return tenant_visible_text(text, home, user_id, runtime::managed_config_home());
}

std::string tenant_visible_text(std::string_view text, const fs::path& home, std::string_view user_id,
                                const std::optional<fs::path>& managed) {
  std::string out(text);
  make_tenant_visible(out, home, user_id, managed);
  return out;
}

void make_tenant_visible(std::string& text, const fs::path& home, std::string_view user_id,
                         const std::optional<fs::path>& managed) {
  // The workspace must be rewritten before `home`, which contains it. The other way round,
  // "/h/workspaces/u1/a" would become "workspaces/u1/a", and the workspace rule would no longer
  // find its prefix to make it "a".
  if (is_safe_path_component(user_id)) {
    for (const auto& root : spellings(home / "workspaces" / std::string(user_id))) replace_folder(text, root, "");
  }
  if (!home.empty()) {
    for (const auto& root : spellings(home)) replace_folder(text, root, "");
  }
  if (managed) {
    for (const auto& root : spellings(*managed)) replace_folder(text, root, "managed");
  }
}

fs::path server_skills_dir(const fs::path& home) { return home / "server-skills"; }

tl::expected<fs::path, std::string> user_skills_dir(const fs::path& home, std::string_view user_id) {
  if (!is_safe_path_component(user_id)) return tl::make_unexpected("invalid user id: " + support::utf8_lossy(user_id));
  return server_skills_dir(home) / "users" / fs::path(std::string(user_id));
}

fs::path shared_skills_dir(const fs::path& home) { return server_skills_dir(home) / "shared"; }

// Lists the folders without loading any skill. An invalid user id, an unreadable private folder or
// a manifest that can't be read or decoded fails the whole call, while a skill folder without a
// manifest is passed over.
tl::expected<std::vector<HostedDiscoveryRoot>, std::string> hosted_discovery_roots(
    const std::optional<fs::path>& cwd, const fs::path& home, const std::optional<fs::path>& managed,
    std::string_view user_id) {
  using runtime::DefinitionSource;
  using runtime::SkillRootKind;
  std::vector<HostedDiscoveryRoot> roots;
  const auto add = [&](fs::path path, SkillRootKind kind, DefinitionSource source, std::string version,
                       HostedSkillScope scope, std::optional<fs::path> workspace = std::nullopt) {
    roots.push_back(HostedDiscoveryRoot{runtime::SkillDiscoveryRoot{std::move(path), kind, source, std::move(workspace)},
                                        std::move(version), scope});
  };
  if (managed) roots = managed_roots(*managed);
  std::error_code ec;
  if (cwd && fs::is_directory(*cwd, ec)) {
    // The folders are named from the workspace's own path, as the door
    // resolves them beneath it.
    const fs::path base = *cwd;
    // A relative workspace (a local server's client may name one) is its own
    // door, opened from the server's folder; its folders are named beneath it.
    const fs::path door = workspace_door(base, home, user_id);
    // The order of the rows is precedence within the workspace: a name under .ardent shadows the
    // same name under .tarvik.
    const struct {
      const char* dir;
      const char* leaf;
      SkillRootKind kind;
    } kWorkspace[] = {
        {".ardent", "commands", SkillRootKind::Commands}, {".ardent", "skills", SkillRootKind::Skills},
        {".tarvik", "commands", SkillRootKind::Commands}, {".tarvik", "user-skills", SkillRootKind::Skills},
        {".tarvik", "skills", SkillRootKind::Skills},
    };
    for (const auto& root : kWorkspace) {
      // Opened beneath the workspace when it is read, its files beneath the
      // folder itself: a folder or file that is a link out, or is swapped for
      // one while the catalogue is read, brings nothing from outside.
      add(base.is_relative() ? fs::path(root.dir) / root.leaf : base / root.dir / root.leaf, root.kind, DefinitionSource::Project, "workspace", HostedSkillScope::Project,
          door);
    }
  }

  auto users = user_skills_dir(home, user_id);
  if (!users) return tl::make_unexpected(std::move(users.error()));
  std::vector<HostedDiscoveryRoot> private_roots;
  fs::directory_iterator it(*users, ec);
  // A user without private skills may have no folder at all, which is no error; any other failure
  // to open it is.
  if (ec && ec != std::errc::no_such_file_or_directory) return tl::make_unexpected(ec.message());
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path skill_dir = it->path();
      const fs::path manifest_file = skill_dir / "manifest.json";
      // A separate code for the file tests, so they don't overwrite the one the directory iterator
      // reports through.
      std::error_code status_ec;
      if (!fs::is_regular_file(manifest_file, status_ec)) continue;
      // A manifest that is a link out of its skill folder is skipped, so its text is never read.
      if (!support::resolves_within(manifest_file, skill_dir)) continue;
      auto text = read_file_text(manifest_file);
      if (!text) return tl::make_unexpected(std::move(text.error()));
      auto manifest = parse_hosted_skill_manifest(*text);
      if (!manifest) return tl::make_unexpected(std::move(manifest.error()));
      // The manifest is ours, but the file system is not: a version that is
      // not one plain folder name would lead the scan out of the skill.
      if (!safe_folder_name(manifest->active_version)) continue;
      const fs::path version = skill_dir / "versions" / manifest->active_version;
      // Only a version that exists and resolves outside its skill is dropped here; a missing one
      // still becomes a root.
      if (fs::exists(version, status_ec) && !support::resolves_within(version, skill_dir)) continue;
      // Only the active version becomes a root, so other versions kept beside it never reach the
      // catalogue.
      private_roots.push_back(HostedDiscoveryRoot{
          runtime::SkillDiscoveryRoot{version, SkillRootKind::Skills, DefinitionSource::User},
          manifest->active_version, HostedSkillScope::UserPrivate});
    }
  }
  // Directory order is unspecified. Sorting by path makes the same skill win each time when two
  // private folders define the same name.
  std::stable_sort(private_roots.begin(), private_roots.end(),
                   [](const HostedDiscoveryRoot& a, const HostedDiscoveryRoot& b) { return a.root.path < b.root.path; });
  for (auto& root : private_roots) roots.push_back(std::move(root));

  // Added last, so any managed, workspace or private skill shadows a shared one of its name.
  add(shared_skills_dir(home), SkillRootKind::Skills, DefinitionSource::User, "filesystem",
      HostedSkillScope::ServerShared);
  return roots;
}

namespace {

// The entries of `roots` after `first`, in order, shadowed ones marked.
HostedSkillCatalog catalog_of(std::vector<HostedSkillCatalogEntry> first, const std::vector<HostedDiscoveryRoot>& roots) {
  HostedSkillCatalog catalog;
  catalog.entries = std::move(first);
  for (const auto& root : roots) {
    for (auto& definition : runtime::load_skills_from_root(root.root)) {
      catalog.entries.push_back(HostedSkillCatalogEntry{std::move(definition), root.version, false, root.scope});
    }
  }
  // The marks are set in one pass after everything is collected, so they also cover the entries
  // given in `first`. For example, a managed "Review" and a workspace "review" share the key
  // "review": the first insert succeeds, the second fails and marks the workspace entry.
  std::unordered_set<std::string> seen;
  for (auto& entry : catalog.entries) {
    entry.shadowed = !seen.insert(normalize_skill_name(entry.definition.name)).second;
  }
  return catalog;
}

}  // namespace

tl::expected<HostedSkillCatalog, std::string> discover_hosted_skill_catalog(const std::optional<fs::path>& cwd,
                                                                            const fs::path& home,
                                                                            const std::optional<fs::path>& managed,
                                                                            std::string_view user_id) {
  auto roots = hosted_discovery_roots(cwd, home, managed, user_id);
  if (!roots) return tl::make_unexpected(std::move(roots.error()));
  return catalog_of({}, *roots);
}

// Loads the managed entries by themselves, so one reading can serve many catalogues. Their
// shadowed marks stay false here; catalog_of sets them for each catalogue.
ManagedSkills read_managed_skills(const std::optional<fs::path>& managed) {
  ManagedSkills out;
  if (!managed) return out;
  for (const auto& root : managed_roots(*managed)) {
    for (auto& definition : runtime::load_skills_from_root(root.root)) {
      out.entries.push_back(HostedSkillCatalogEntry{std::move(definition), root.version, false, root.scope});
    }
  }
  return out;
}

tl::expected<HostedSkillCatalog, std::string> discover_hosted_skill_catalog(const std::optional<fs::path>& cwd,
                                                                            const fs::path& home,
                                                                            const ManagedSkills& managed,
                                                                            std::string_view user_id) {
  // No managed home is passed, because its entries are already loaded; naming it would list each
  // of them a second time as shadowed.
  auto roots = hosted_discovery_roots(cwd, home, std::nullopt, user_id);
  if (!roots) return tl::make_unexpected(std::move(roots.error()));
  // The entries are copied, since `managed` is shared and catalog_of sets marks on its own list.
  return catalog_of(managed.entries, *roots);
}

tl::expected<HostedSkillCatalog, CatalogLoadError> load_hosted_skill_catalog(
    const fs::path& home, std::string_view user_id, const std::optional<std::string>& cwd, bool hosted,
    const std::shared_ptr<const ManagedSkills>& managed) {
  // Without entries read beforehand, the managed home is looked up and read from disk on this
  // call.
  auto catalog = managed
                     ? discover_hosted_skill_catalog(valid_catalog_cwd(cwd), home, *managed, user_id)
                     : discover_hosted_skill_catalog(valid_catalog_cwd(cwd), home, runtime::managed_config_home(), user_id);
  if (!catalog) {
    // The error can name folders of the server, so a hosted user gets it with those paths
    // rewritten; a local user gets it unchanged.
    std::string told = hosted ? tenant_visible_text(catalog.error(), home, user_id) : std::move(catalog.error());
    return tl::make_unexpected(CatalogLoadError{500, std::move(told)});
  }
  return std::move(*catalog);
}

// The short form for lists: it omits the prompt, the skill's folder and the invocation settings,
// which detail_entry adds.
HostedSkillSummary summarize_entry(const HostedSkillCatalogEntry& entry) {
  const auto& d = entry.definition;
  HostedSkillSummary out;
  out.name = d.name;
  out.description = d.description;
  out.scope = std::string(hosted_skill_scope_text(entry.scope));
  out.kind = d.kind == runtime::SkillKind::Command ? "command" : "skill";
  out.source = display_path(d.path);
  out.allowed_tools = d.allowed_tools;
  out.model = d.model;
  out.effort = d.effort;
  out.paths = d.paths;
  out.version = entry.version;
  out.is_shadowed = entry.shadowed;
  return out;
}

// Each member is copied by hand, so a new one has to be added here and in
// hosted_skill_detail_json; the compiler reports neither omission.
HostedSkillDetail detail_entry(const HostedSkillCatalogEntry& entry) {
  const auto& d = entry.definition;
  HostedSkillDetail out;
  out.name = d.name;
  out.description = d.description;
  out.scope = std::string(hosted_skill_scope_text(entry.scope));
  out.kind = d.kind == runtime::SkillKind::Command ? "command" : "skill";
  out.source = display_path(d.path);
  // Left unset for a definition without a folder of its own, which the JSON then tells as null.
  if (d.skill_dir) out.skill_dir = display_path(*d.skill_dir);
  out.argument_hint = d.argument_hint;
  out.allowed_tools = d.allowed_tools;
  out.model = d.model;
  out.effort = d.effort;
  out.context = d.context;
  out.agent = d.agent;
  out.shell = d.shell;
  out.paths = d.paths;
  out.disable_model_invocation = d.disable_model_invocation;
  out.user_invocable = d.user_invocable;
  out.version = entry.version;
  out.is_shadowed = entry.shadowed;
  out.prompt_template = d.prompt;
  return out;
}

std::string hosted_skill_summary_json(const HostedSkillSummary& s) {
  // The ordered JSON type keeps members in the order they are assigned, so moving these lines
  // changes the answer's layout.
  ordered body;
  body["name"] = s.name;
  body["description"] = s.description;
  body["scope"] = s.scope;
  body["kind"] = s.kind;
  body["source"] = s.source;
  body["allowed_tools"] = optional_text(s.allowed_tools);
  body["model"] = optional_text(s.model);
  body["effort"] = optional_text(s.effort);
  body["paths"] = s.paths;
  body["version"] = s.version;
  body["is_shadowed"] = s.is_shadowed;
  return dump(body);
}

std::string hosted_skill_detail_json(const HostedSkillDetail& s) {
  ordered body;
  body["name"] = s.name;
  body["description"] = s.description;
  body["scope"] = s.scope;
  body["kind"] = s.kind;
  body["source"] = s.source;
  body["skill_dir"] = optional_text(s.skill_dir);
  body["argument_hint"] = optional_text(s.argument_hint);
  body["allowed_tools"] = optional_text(s.allowed_tools);
  body["model"] = optional_text(s.model);
  body["effort"] = optional_text(s.effort);
  body["context"] = optional_text(s.context);
  body["agent"] = optional_text(s.agent);
  body["shell"] = optional_text(s.shell);
  body["paths"] = s.paths;
  body["disable_model_invocation"] = s.disable_model_invocation;
  body["user_invocable"] = s.user_invocable;
  body["version"] = s.version;
  body["is_shadowed"] = s.is_shadowed;
  body["prompt_template"] = s.prompt_template;
  return dump(body);
}

}  // namespace server
