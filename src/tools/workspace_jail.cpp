#include "tools/workspace_jail.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_paths.hpp"
#include "config/process_settings.hpp"
#include "config/tool_settings.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"
#include "tools/agent_store.hpp"

namespace tools {

namespace {

namespace fs = std::filesystem;

using Components = std::vector<std::string>;

// Path components as compared by the jail: "a//b/./c/" and "a/b/c" are the
// same path, while ".." is kept for the caller to deal with.
Components components_of(const fs::path& path) {
  Components out;
  for (const auto& part : path) {
    auto text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(std::move(text));
  }
  return out;
}

fs::path join(const Components& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

bool is_root(const std::string& component) { return component == "/"; }

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto result = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return result;
}

// Relative paths are taken from `current_dir` when it is known. A held
// folder keeps the name it was held by, which has no link on its way: where
// that name leads now may be another folder swapped in for it.
fs::path canonical_or_unchanged(const fs::path& path, const std::optional<fs::path>& current_dir) {
  const fs::path base = path.is_relative() && current_dir ? *current_dir / path : path;
  if (support::held_folder_at(base.lexically_normal())) return base.lexically_normal();
  if (auto canonical = canonical_of(base)) return *canonical;
  return path;
}

// Applies `rest` to `base` lexically: "." vanishes and ".." drops the last
// component, but never the root, so the result cannot climb out of a root
// it appears to be under.
fs::path apply_lexically(const fs::path& base, const Components& rest, std::size_t from) {
  Components out = components_of(base);
  for (std::size_t i = from; i < rest.size(); ++i) {
    const auto& part = rest[i];
    if (part == "..") {
      if (!out.empty() && !(out.size() == 1 && is_root(out.front()))) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return join(out, out.size());
}

// The absolute form of a path that may not exist yet: what its existing part
// really is, plus the rest resolved lexically. Never keeps a ".." component.
fs::path resolve_target(const fs::path& target) {
  if (target.is_relative()) return apply_lexically({}, components_of(target), 0);
  if (auto canonical = canonical_of(target)) return *canonical;

  const Components parts = components_of(target);
  if (parts.size() >= 2) {
    if (auto parent = canonical_of(join(parts, parts.size() - 1))) {
      // A final ".." is no name: the parent stands alone.
      return parts.back() == ".." ? *parent : *parent / parts.back();
    }
  }
  for (std::size_t count = parts.size() >= 2 ? parts.size() - 2 : 0; count >= 1; --count) {
    if (auto canonical = canonical_of(join(parts, count))) return apply_lexically(*canonical, parts, count);
  }
  return apply_lexically({}, parts, 0);
}

bool is_under(const Components& path, const Components& root) {
  if (path.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (path[i] != root[i]) return false;
  }
  return true;
}

std::string display(const fs::path& path) { return support::utf8_lossy(path.string()); }

std::string refusal_text(std::string_view path, const fs::path& resolved, const std::vector<fs::path>& roots) {
  return fmt::format(
      "Path `{}` is outside the workspace.\nResolved to: `{}`\nWorkspace root: `{}`\nThe CLI is configured to "
      "refuse file operations outside the workspace folder. An admin can disable this by setting "
      "TARVIK_DISABLE_WORKSPACE_JAIL=1 before starting the server.",
      support::utf8_lossy(path), display(resolved), roots.empty() ? std::string() : display(roots.front()));
}

std::optional<std::string> tilde_home(const JailEnvironment& env) { return env.home ? env.home : env.user_profile; }

// The user's settings as the jail reads them; none when there is no base
// directory or the file is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_settings(const JailEnvironment& env) {
  const auto& base = env.config_home ? env.config_home : env.user_profile ? env.user_profile : env.home;
  if (!base) return std::nullopt;
  auto text = support::read_regular_file(fs::path(*base) / ".tarvik" / "settings.json");
  if (!text || !*text) return std::nullopt;
  auto parsed = support::parse_json_bounded(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void push_unique(std::vector<std::string>& list, std::string item) {
  for (const auto& existing : list) {
    if (existing == item) return;
  }
  list.push_back(std::move(item));
}

std::vector<std::string> expanded_strings(const nlohmann::json& array, const std::optional<std::string>& home) {
  std::vector<std::string> out;
  for (const auto& element : array) {
    if (element.is_string()) push_unique(out, expand_tilde(element.get_ref<const std::string&>(), home));
  }
  return out;
}

}  // namespace

JailEnvironment JailEnvironment::from_process() {
  auto vars = runtime::workspace_jail_variables();
  JailEnvironment env;
  env.disable = std::move(vars.disable);
  env.config_home = std::move(vars.config_home);
  env.user_profile = std::move(vars.user_profile);
  env.home = std::move(vars.home);
  if (auto cwd = runtime::turn_working_dir()) env.current_dir = std::move(*cwd);
  env.agent_store = runtime::agent_store_setting();
  return env;
}

bool jail_disabled_by(std::string_view value) {
  return !(value.empty() || value == "0" || support::ascii_lower(value) == "false");
}

std::string expand_tilde(std::string_view text, const std::optional<std::string>& home) {
  if (!home || text.size() < 2 || text.substr(0, 2) != "~/") return std::string(text);
  return (fs::path(*home) / fs::path(text.substr(2))).string();
}

std::string expand_tilde(std::string_view text) {
  const auto home = runtime::get_home_dir();
  return expand_tilde(text, home ? std::optional<std::string>(home->string()) : std::nullopt);
}

JailConfig jail_config_from_settings(const nlohmann::json& settings, const std::optional<std::string>& home) {
  JailConfig config;
  if (!settings.is_object()) return config;
  const auto jail = settings.find("workspace_jail");
  if (jail == settings.end() || !jail->is_object()) return config;
  if (auto it = jail->find("enabled"); it != jail->end() && it->is_boolean()) config.enabled = it->get<bool>();
  if (auto it = jail->find("root"); it != jail->end() && it->is_string()) {
    config.root = expand_tilde(it->get_ref<const std::string&>(), home);
  }
  if (auto it = jail->find("allow_paths"); it != jail->end() && it->is_array()) {
    config.allow_paths = expanded_strings(*it, home);
  }
  return config;
}

WorkspaceJail WorkspaceJail::resolve(const JailEnvironment& env) {
  if (env.disable && jail_disabled_by(*env.disable)) return WorkspaceJail{};

  const auto home = tilde_home(env);
  const auto settings = read_settings(env);
  const JailConfig config = settings ? jail_config_from_settings(*settings, home) : JailConfig{};
  if (config.enabled == false) return WorkspaceJail{};

  WorkspaceJail jail{.enabled = true, .roots = {}};
  if (config.root) {
    jail.roots.push_back(canonical_or_unchanged(*config.root, env.current_dir));
  } else if (env.current_dir) {
    jail.roots.push_back(canonical_or_unchanged(*env.current_dir, env.current_dir));
  }

  std::vector<std::string> extras = config.allow_paths;
  if (settings && settings->is_object()) {
    if (auto it = settings->find("workspace_allow_paths"); it != settings->end() && it->is_array()) {
      for (auto& path : expanded_strings(*it, home)) extras.push_back(std::move(path));
    }
  }
  for (const auto& extra : extras) {
    auto root = canonical_or_unchanged(extra, env.current_dir);
    const auto parts = components_of(root);
    bool present = false;
    for (const auto& existing : jail.roots) present = present || components_of(existing) == parts;
    if (!present) jail.roots.push_back(std::move(root));
  }
  // The store may not exist yet: its existing part is resolved and the rest
  // taken as written, as for any path the jail checks.
  if (env.current_dir || (env.agent_store && env.agent_store->is_absolute())) {
    fs::path store = agent_store_dir_for(env.agent_store, env.current_dir.value_or(fs::path()));
    if (store.is_relative()) store = *env.current_dir / store;
    jail.agent_store = resolve_target(store);
  }
  return jail;
}

WorkspaceJail WorkspaceJail::resolve() { return resolve(JailEnvironment::from_process()); }

const WorkspaceJail& WorkspaceJail::global() {
  // Rooted in the process's own directory: a hosted turn that happens to
  // come first must not fix its tenant's directory as everyone's root.
  static const WorkspaceJail jail = [] {
    auto env = JailEnvironment::from_process();
    auto cwd = runtime::process_wide_working_dir();
    env.current_dir = cwd ? std::optional<fs::path>(std::move(*cwd)) : std::nullopt;
    return resolve(env);
  }();
  return jail;
}

namespace {

// The root of `roots` (then the agent store) that `resolved` lies under.
std::optional<fs::path> root_holding(const fs::path& resolved, const std::vector<fs::path>& roots,
                                     const std::optional<fs::path>& agent_store) {
  const Components parts = components_of(resolved);
  for (const auto& root : roots) {
    if (is_under(parts, components_of(root))) return root;
  }
  if (agent_store && is_under(parts, components_of(*agent_store))) return agent_store;
  return std::nullopt;
}

fs::path resolved_from(std::string_view path, const std::optional<fs::path>& current_dir) {
  fs::path target(path);
  if (target.is_relative() && current_dir) target = *current_dir / target;
  return resolve_target(target);
}

}  // namespace

tl::expected<void, JailError> WorkspaceJail::check(std::string_view path,
                                                   const std::optional<fs::path>& current_dir) const {
  if (!enabled) return {};
  const fs::path resolved = resolved_from(path, current_dir);
  if (root_holding(resolved, roots, agent_store)) return {};
  return tl::make_unexpected(JailError{std::string(path), resolved, roots, refusal_text(path, resolved, roots)});
}

std::optional<fs::path> WorkspaceJail::admitting_root(std::string_view path) const {
  if (!enabled) return std::nullopt;
  auto cwd = runtime::turn_working_dir();
  return root_holding(resolved_from(path, cwd ? std::optional<fs::path>(std::move(*cwd)) : std::nullopt), roots,
                      agent_store);
}

bool WorkspaceJail::holds_by_name(const fs::path& folder) const {
  if (!enabled) return true;
  if (!folder.is_absolute()) return false;
  return root_holding(apply_lexically({}, components_of(folder), 0), roots, agent_store).has_value();
}

tl::expected<void, JailError> WorkspaceJail::check(std::string_view path) const {
  auto cwd = runtime::turn_working_dir();
  return check(path, cwd ? std::optional<fs::path>(std::move(*cwd)) : std::nullopt);
}

}  // namespace tools
