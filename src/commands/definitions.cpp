/*
 * Carries out the slash commands that list and create agents, skills and plugins, and that show
 * rules and output styles. Listing agents or skills collects root directories in order of
 * precedence, reads each root into a list of finds, marks names already taken by an earlier root,
 * and prints the result grouped by source. Creating one normalises the name, picks a project or
 * user base and writes templates without overwriting an existing definition. Plugin actions go
 * through the plugin manager passed in, and their cards are mostly built from a fresh listing
 * taken after the change. Wrong arguments usually come back as ordinary usage text, while file and
 * manager failures come back as errors.
 */
#include "commands/definitions.hpp"

#include <algorithm>
#include <map>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_paths.hpp"
#include "config/process_settings.hpp"
#include "discovery/definition_folder.hpp"
#include "discovery/output_styles.hpp"
#include "discovery/rules.hpp"
#include "plugins/manager.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;

// The last line gets no newline, so callers can append or print the card as they need.
std::string lines(const std::vector<std::string>& parts) { return support::join(parts, "\n"); }

std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // The result is a view into `text` and lives no longer than it does. Text of nothing but
  // whitespace has no first character to keep and gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // A final newline does not add an empty last line, while empty lines in between are kept:
  // "a\n\nb\n" gives `a`, an empty view and `b`, after which `start` is 5, the size, and the loop
  // ends. A `\r` stays on its line, so callers that care must trim it.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  // The words are copied into strings of their own, so the tokens don't depend on the argument
  // text staying alive.
  for (auto word : support::split_unicode(text, support::is_unicode_whitespace)) out.emplace_back(word);
  return out;
}

// Puts the path in front of the system's message and keeps the numeric code beside it, so that the
// text names the file and a caller can still tell errors apart.
support::IoError io_error(const std::error_code& ec, const fs::path& path) {
  return support::IoError{fmt::format("{}: {}", path.string(), ec.message()), ec.value()};
}

std::string ascii_lower(std::string_view text) { return support::ascii_lower(text); }

/// One definition found in a root, before shadowing.
struct Found {
  std::string name;
  // Already joined by `join_detail`, separators included, so the listing can put it straight after
  // the name.
  std::string detail;  // everything after the name
  DefinitionSource source;
  // The source of the find that hides this one; empty for an active definition.
  std::optional<DefinitionSource> shadowed_by;
};

/// Sorts each root's definitions by name and marks the later ones of a name
/// (ASCII case ignored) as hidden by the first.
void shadow(std::vector<Found>& root_items, std::map<std::string, DefinitionSource>& seen, std::vector<Found>& all) {
  // The sort compares bytes, while the lookup below ignores ASCII case. With `plan` and `Plan` in
  // one root, `Plan` sorts first because capitals come before small letters, stays active and
  // hides `plan`. Equal names keep the order the folder listed them in.
  std::stable_sort(root_items.begin(), root_items.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  for (auto& item : root_items) {
    const auto key = ascii_lower(item.name);
    // `seen` is shared by all roots of one listing, so the order in which the caller passes the
    // roots decides who wins. A hidden item does not replace the entry: a third definition of the
    // name also points to the first one.
    if (auto it = seen.find(key); it != seen.end()) item.shadowed_by = it->second;
    else seen.emplace(key, item.source);
    all.push_back(std::move(item));
  }
}

std::string render_listing(const std::vector<Found>& all, std::string_view title, std::string_view count_word) {
  std::size_t active = 0;
  // Hidden definitions are listed below but don't count: three finds of which one is shadowed give
  // a count of 2.
  for (const auto& item : all) active += item.shadowed_by ? 0 : 1;
  std::vector<std::string> out = {std::string(title), fmt::format("  {} {}", active, count_word), ""};
  // Groups are printed by the numeric order of the enum, with `UserPrimary` as the last value
  // visited. A source numbered above it would be counted as active but never printed, so a new one
  // has to come before it or this bound has to move.
  for (int s = 0; s <= static_cast<int>(DefinitionSource::UserPrimary); ++s) {
    const auto source = static_cast<DefinitionSource>(s);
    bool any = false;
    for (const auto& item : all) {
      if (item.source != source) continue;
      // The heading is written on the first match only, so a source without definitions leaves
      // neither a heading nor a blank line.
      if (!any) out.push_back(std::string(definition_source_label(source)) + ":");
      any = true;
      const auto detail = item.name + item.detail;
      if (item.shadowed_by)
        out.push_back(fmt::format("  (shadowed by {}) {}", definition_source_label(*item.shadowed_by), detail));
      else
        out.push_back("  " + detail);
    }
    if (any) out.push_back("");
  }
  // Names and descriptions come from a workspace's files and reach a
  // terminal: no control of theirs does.
  auto text = support::strip_terminal_controls(lines(out));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Each present part brings its own separator, and absent ones leave no gap: "Plan work", nothing
// and "high" give " · Plan work · high", ready to follow a name.
std::string join_detail(const std::vector<std::optional<std::string>>& parts) {
  std::string out;
  for (const auto& part : parts)
    if (part) out += " · " + *part;
  return out;
}

tl::expected<std::string, support::IoError> read_text(const fs::path& path) {
  auto bytes = support::read_file(path);
  // Two layers are told apart here: a failed read passes its own error on, while a read that
  // worked but found no file becomes ENOENT. Invalid UTF-8 is refused as well, so the parsers get
  // text they can show.
  if (!bytes) return tl::make_unexpected(bytes.error());
  if (!*bytes) return tl::make_unexpected(support::IoError{path.string() + ": not found", ENOENT});
  if (!support::is_valid_utf8(**bytes))
    return tl::make_unexpected(support::IoError{path.string() + ": stream did not contain valid UTF-8", EILSEQ});
  return std::move(**bytes);
}

/// The directories from `cwd` up to the root, `cwd` first.
std::vector<fs::path> ancestors(const fs::path& cwd) {
  std::vector<fs::path> out;
  fs::path dir = cwd;
  while (true) {
    out.push_back(dir);
    // The directory is stored before the test, so the root itself is included: `/a/b` gives
    // `/a/b`, `/a` and `/`. The root has no relative part, which ends the walk; the comparison
    // with the parent guards against a path that is its own parent.
    if (!dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return out;
}

std::string_view scope_word(ScaffoldScope scope) { return scope == ScaffoldScope::User ? "user" : "project"; }

/// The name and scope of a "create" argument text; the message goes on the
/// usage card.
struct CreateArgs {
  // Normalised already, so it can be used as a file or directory name as it stands.
  std::string name;
  ScaffoldScope scope;
};
tl::expected<CreateArgs, std::string> parse_create(std::string_view text, std::string_view kind) {
  // The first word is the name and the remaining ones can only be about scope. The error quotes
  // the word as it was typed, not its normalised form, so that the user recognises it.
  const auto tokens = split_words(text);
  if (tokens.empty()) return tl::make_unexpected(fmt::format("missing {} name", kind));
  auto name = normalize_definition_name(tokens.front());
  if (!name) return tl::make_unexpected(fmt::format("invalid {} name `{}`", kind, tokens.front()));
  auto scope = parse_scaffold_scope_tokens({tokens.begin() + 1, tokens.end()});
  if (!scope) return tl::make_unexpected(scope.error());
  return CreateArgs{std::move(*name), *scope};
}

tl::expected<fs::path, support::IoError> scope_base(ScaffoldScope scope, const fs::path& cwd, std::string_view project_dir,
                                                   std::string_view user_dir) {
  // A project definition goes directly under `cwd`, without looking for a `.tarvik` directory
  // further up, although listing does search the parents. Only the user scope needs a home
  // directory and can fail for lack of one.
  if (scope == ScaffoldScope::Project) return cwd / ".tarvik" / project_dir;
  auto home = runtime::user_config_home();
  if (!home) return tl::make_unexpected(support::IoError{"user config home not found", ENOENT});
  return *home / user_dir;
}

tl::expected<void, support::IoError> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The return value of `create_directories` is false also when the directory was already there,
  // which is fine here, so the error code alone decides.
  if (ec) return tl::make_unexpected(io_error(ec, dir));
  return {};
}

/// Dispatches a definition command's argument the same way for agents and
/// skills.
template <class List, class Create>
tl::expected<std::string, support::IoError> dispatch(const std::optional<std::string>& args,
                                                     std::string (*usage)(const std::optional<std::string>&), List list,
                                                     Create create) {
  // Owns the trimmed text, because `create` receives a view into it. `list` and `create` are
  // called before this returns, so what they capture by reference is still alive.
  const std::string arg(args ? trim_ascii(support::trim_unicode(*args)) : std::string_view{});
  if (arg.empty() || arg == "list") return list();
  if (arg == "-h" || arg == "help" || arg == "--help") return usage(std::nullopt);
  // The keyword and its space are 7 characters: "create plan user" passes on "plan user". Since
  // the argument is trimmed, a bare "create" has no space left to match and falls through to the
  // usage card as unexpected.
  if (arg.starts_with("create ")) return create(std::string_view(arg).substr(7));
  return usage(arg);
}

// Agents

bool is_project(DefinitionSource source) {
  // Decides how a root may be read: the sources named here go through the workspace folder, the
  // others by plain path. A new project source has to be added, or its links would be followed
  // wherever they lead.
  return source == DefinitionSource::ProjectPilcrow || source == DefinitionSource::ProjectArdent ||
         source == DefinitionSource::ProjectPrimary;
}

// A project root (`<dir>/.<assistant>/<kind>`) is opened beneath the folder
// `<dir>` whose it is and read through it: a link out of that folder is
// skipped with a notice. The user's own roots are read by path.
std::optional<runtime::DefinitionFolder> open_root(DefinitionSource source, const fs::path& path, std::string area,
                                                  bool own_folder_only) {
  if (!is_project(source)) return runtime::DefinitionFolder::anywhere(path, std::move(area));
  // Two steps up from `/w/.tarvik/agents` is `/w`, the folder the files must stay in. This relies
  // on project roots having exactly the shape `<dir>/.<assistant>/<kind>`.
  const fs::path base = path.parent_path().parent_path();
  return runtime::DefinitionFolder::in_workspace(base, path, std::move(area), own_folder_only);
}

tl::expected<std::string, support::IoError> text_of(const runtime::DefinitionFolder& folder, const fs::path& rel) {
  // The two ways of reading also fail differently. A workspace file that can't be read gives an
  // error with code 0, which the root readers skip; an error for a file in the user's own root
  // ends the whole listing.
  if (!folder.in_workspace()) return read_text(folder.path() / rel);
  auto text = folder.read_text(rel);
  if (!text) return tl::make_unexpected(support::IoError{(folder.path() / rel).string() + ": not read", 0});
  return std::move(*text);
}

tl::expected<std::vector<Found>, support::IoError> read_agent_root(const DefinitionRoot& root) {
  std::vector<Found> items;
  // A root that can't be opened counts as an empty one, so the other roots are still listed.
  auto folder = open_root(root.first, root.second, "agents", false);
  if (!folder) return items;
  for (const auto& entry : folder->list()) {
    const fs::path path = root.second / entry.name;
    // The extension is compared in lower case, so `Plan.MD` is accepted as well; the other entries
    // of the folder are passed over silently.
    const auto ext = ascii_lower(support::utf8_lossy(path.extension().string()));
    if (ext != ".md" && ext != ".toml") continue;
    // Only a name an agent is looked for at is looked at: what is not a
    // file there (a loop, a link out) is said once, as the start says it.
    if (entry.directory || !folder->is_file(entry.name)) continue;
    auto text = text_of(*folder, entry.name);
    if (!text) {
      // One unreadable file in a workspace does not hide the remaining agents, whereas in the
      // user's own root it is reported as an error.
      if (folder->in_workspace()) continue;
      return tl::make_unexpected(text.error());
    }
    // The name used when the file declares none: `plan.md` falls back to `plan`.
    auto fallback = support::utf8_lossy(path.stem().empty() ? path.filename().string() : path.stem().string());
    std::vector<std::optional<std::string>> values;
    if (ext == ".md") {
      // The order of the keys is fixed by the use of `values` below: name, description, model,
      // effort. The TOML branch has to fill the same four places, although its last key is spelled
      // differently.
      values = parse_frontmatter_keys(*text, {"name", "description", "model", "effort"});
    } else {
      for (auto key : {"name", "description", "model", "model_reasoning_effort"})
        values.push_back(parse_toml_string(*text, key));
    }
    items.push_back(Found{values[0].value_or(fallback), join_detail({values[1], values[2], values[3]}), root.first, {}});
  }
  return items;
}

std::string agent_template(std::string_view name) {
  // The name is used as `{0}` in the front matter and its display form as `{1}` in the prompt, so
  // `code-review` introduces itself as the "Code Review agent". The description is a placeholder
  // for the user to fill in.
  return fmt::format(
      "---\nname: {0}\ndescription: [TODO: describe when to use {0}]\nmodel: tarvik-beta\ntools:\n  - Read\n  - Grep\n"
      "  - Edit\nallowed-tools: \"Read Grep Edit\"\ndisabled: false\nmemory: true\neffort: medium\n---\n\n"
      "You are the {1} agent.\nFollow the user's goal, stay within the allowed tools, and explain key tradeoffs "
      "clearly.\n",
      name, display_name_for(name));
}

// Skills

std::string_view origin_label(SkillOrigin origin) {
  switch (origin) {
    case SkillOrigin::UserSkillsDir: return "isolated user-skills";
    case SkillOrigin::LegacyCommandsDir: return "legacy /commands";
    // An ordinary skills directory needs no remark; its empty label is what tells the caller to
    // leave the origin out of the line.
    case SkillOrigin::SkillsDir: break;
  }
  return {};
}

tl::expected<std::vector<Found>, support::IoError> read_skill_root(const SkillRoot& root) {
  std::vector<Found> items;
  auto folder = open_root(root.source, root.path, "skills", true);
  if (!folder) return items;
  // Single `.md` files count as skills only in a commands directory. In the other roots a skill
  // has to be a directory with a `SKILL.md` in it, and loose files are ignored.
  const bool commands_root = root.origin == SkillOrigin::LegacyCommandsDir;
  for (const auto& entry : folder->list()) {
    const fs::path path = root.path / entry.name;
    fs::path rel;
    std::string fallback;
    if (entry.directory) {
      rel = fs::path(entry.name) / "SKILL.md";
      // A directory without the skill file is not an error, just not a skill.
      if (!folder->is_file(rel)) continue;
      fallback = support::utf8_lossy(commands_root ? rel.stem().string() : path.filename().string());
    } else if (commands_root && ascii_lower(support::utf8_lossy(path.extension().string())) == ".md") {
      if (!folder->is_file(entry.name)) continue;
      rel = entry.name;
      fallback = support::utf8_lossy(path.stem().empty() ? path.filename().string() : path.stem().string());
    } else {
      continue;
    }
    auto text = text_of(*folder, rel);
    if (!text) {
      // The same rule as for agents: a workspace file that can't be read is skipped, one in the
      // user's own roots fails the listing.
      if (folder->in_workspace()) continue;
      return tl::make_unexpected(text.error());
    }
    auto [name, description] = parse_skill_frontmatter(*text);
    std::optional<std::string> origin;
    // An origin other than the ordinary one is appended as the last detail, after the description,
    // so the listing shows which kind of directory the skill came from.
    if (auto label = origin_label(root.origin); !label.empty()) origin = std::string(label);
    items.push_back(Found{name.value_or(fallback), join_detail({description, origin}), root.source, {}});
  }
  return items;
}

std::string skill_template(std::string_view name) {
  const auto display = display_name_for(name);
  // Doubled braces are the format library's escape for literal ones, so the file contains
  // `${TARVIK_SKILL_DIR}` for later expansion. Single braces there would be read as a format
  // argument.
  return fmt::format(
      "---\nname: {0}\ndescription: [TODO: describe what {0} helps with]\nargument-hint: \"[context]\"\n"
      "user-invocable: true\nallowed-tools: \"Read Grep Edit Bash\"\n---\n\n# {1}\n\n"
      "Use this Tarvik skill when the user needs {1}.\n\n## Workflow\n\n"
      "1. Read `references/` only when deeper domain context is needed.\n"
      "2. Use helper scripts from `${{TARVIK_SKILL_DIR}}/scripts` when deterministic automation helps.\n"
      "3. Keep output aligned with the user's request and workspace context.\n\n## Bundled Resources\n\n"
      "- `references/`: detailed docs or schemas loaded on demand\n"
      "- `scripts/`: deterministic helpers you can run or patch\n"
      "- `assets/`: templates or files used in generated output\n",
      name, display);
}

std::string skill_yaml(std::string_view name) {
  // Uses the same display form as the heading in `SKILL.md`, so both files show one title for the
  // skill.
  return fmt::format(
      "name: {}\ndisplay_name: {}\nshort_description: \"[TODO: short Tarvik skill summary]\"\n"
      "default_prompt: \"[TODO: default Tarvik skill prompt]\"\n",
      name, display_name_for(name));
}

// Plugins

std::optional<plugins::PluginSummary> find_by_id(const std::vector<plugins::PluginSummary>& list, std::string_view id) {
  // Returns a copy, so the result stays valid after the list is gone. Nothing found is a normal
  // outcome that the report functions have an answer for.
  for (const auto& summary : list)
    if (summary.metadata.id == id) return summary;
  return std::nullopt;
}

std::string_view status_word(bool enabled) { return enabled ? "enabled" : "disabled"; }

/// The scaffold's manifest: built as JSON so that any name stays a valid
/// string, laid out as the template prescribes.
std::string plugin_manifest(std::string_view name) {
  // `dump` adds the surrounding quotes and the escapes itself, which is why the pattern has no
  // quotes around its two arguments. The doubled braces come out as single ones.
  const auto str = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
  return fmt::format(
      "{{\n  \"name\": {},\n  \"version\": \"0.1.0\",\n  \"description\": {},\n  \"permissions\": [\"read\"],\n"
      "  \"defaultEnabled\": true,\n  \"hooks\": {{\n    \"PreToolUse\": [],\n    \"PostToolUse\": []\n  }},\n"
      "  \"lifecycle\": {{\n    \"Init\": [],\n    \"Shutdown\": []\n  }},\n  \"tools\": [],\n  \"commands\": []\n}}\n",
      str(name), str(fmt::format("[TODO: describe the {} plugin]", name)));
}

fs::path under_cwd(const fs::path& cwd, const std::string& value) {
  const fs::path p(value);
  // An absolute value is used as it is, a relative one counts from the command's directory and not
  // from the process's: `out` under `/w` becomes `/w/out`.
  return p.is_absolute() ? p : cwd / p;
}

tl::expected<PluginsCommandResult, plugins::PluginError> run_create(const std::string& target,
                                                                    plugins::PluginManager& manager, const fs::path& cwd) {
  const auto tokens = split_words(target);
  if (tokens.empty()) return tl::make_unexpected(plugins::PluginError{"Usage: /plugins create <name> [--path <dir>]"});
  auto name = normalize_definition_name(tokens[0]);
  if (!name) return tl::make_unexpected(plugins::PluginError{fmt::format("invalid plugin name `{}`", tokens[0])});
  // The default parent, used when the words after the name give no directory.
  fs::path parent = cwd / ".tarvik" / "plugins";
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    // The directory may come as the second word or after `--path`, and the last one given wins:
    // "demo out --path /x" first sets `out` under `cwd`, then `/x`. `++i` consumes the value, so
    // it isn't examined again as an argument. A bare word in any later place is an error.
    if (tokens[i] == "--path") {
      if (i + 1 >= tokens.size()) return tl::make_unexpected(plugins::PluginError{"missing value for --path"});
      parent = under_cwd(cwd, tokens[++i]);
    } else if (i == 1) {
      parent = under_cwd(cwd, tokens[i]);
    } else {
      return tl::make_unexpected(
          plugins::PluginError{fmt::format("unexpected plugin scaffold argument `{}`", tokens[i])});
    }
  }
  const auto dir = parent / *name;
  // False is not a failure: the manifest was already there, and the existing scaffold is installed
  // as it stands. The flag only changes the wording of the report.
  auto created = scaffold_plugin_source(dir, *name);
  if (!created) return tl::make_unexpected(plugins::PluginError{created.error().message});
  const auto dir_text = dir.string();
  if (!support::is_valid_utf8(dir_text)) return tl::make_unexpected(plugins::PluginError{"plugin path must be valid UTF-8"});
  auto outcome = manager.install(dir_text);
  if (!outcome) return tl::make_unexpected(outcome.error());
  // Listed after the install, so the report shows the state the manager ended up with and the id
  // it gave, not the name that was typed.
  auto listed = manager.list_installed_plugins();
  if (!listed) return tl::make_unexpected(listed.error());
  return PluginsCommandResult{
      render_plugin_create_report(*name, dir_text, outcome->plugin_id, find_by_id(*listed, outcome->plugin_id), *created),
      true};
}

}  // namespace

std::string_view definition_source_label(DefinitionSource source) {
  // No default case, so a compiler can warn about an enumerator left out. The empty result after
  // the switch is for a value outside the enum.
  switch (source) {
    case DefinitionSource::ProjectPilcrow: return "Project (.pilcrow)";
    case DefinitionSource::ProjectArdent: return "Project (.ardent)";
    case DefinitionSource::ProjectPrimary: return "Project (.tarvik)";
    case DefinitionSource::UserPilcrowHome: return "User ($ROREZ_EZID)";
    case DefinitionSource::UserPilcrow: return "User (~/.pilcrow)";
    case DefinitionSource::UserArdent: return "User (~/.ardent)";
    case DefinitionSource::UserPrimary: return "User (~/.tarvik)";
  }
  return {};
}

std::optional<std::string> normalize_definition_name(std::string_view raw) {
  const auto trimmed = support::trim_unicode(raw);
  std::string out;
  bool last_dash = false;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    // `decode_utf8_at` moves `pos` past the character, which is what lets the loop end. A
    // character of several bytes counts as one here and gives at most one dash.
    const char32_t cp = support::decode_utf8_at(trimmed, pos);
    // The range test comes first because `isalnum` is defined only for values that fit an unsigned
    // char. Letters beyond ASCII are therefore treated like punctuation.
    if (cp < 128 && std::isalnum(static_cast<int>(cp))) {
      out += static_cast<char>(std::tolower(static_cast<int>(cp)));
      last_dash = false;
    } else if (!last_dash) {
      out += '-';
      last_dash = true;
    }
  }
  // "  My Agent! " is trimmed, becomes `my-agent-` in the loop and `my-agent` here. A name with no
  // ASCII letter or digit, such as "!!!", consists of dashes only and is refused.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // What is left is plain ASCII, so cutting at 64 bytes can't split a character.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string display_name_for(std::string_view name) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('-', start);
    if (end == std::string_view::npos) end = name.size();
    std::string piece(name.substr(start, end - start));
    // Empty pieces are dropped, so repeated or outer dashes leave no extra spaces: both
    // `code-review` and `code--review` become "Code Review". A piece starting with a digit stays
    // as it is.
    if (!piece.empty()) {
      if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      pieces.push_back(std::move(piece));
    }
    start = end + 1;
  }
  return support::join(pieces, " ");
}

void push_unique_root(std::vector<DefinitionRoot>& roots, DefinitionSource source, const fs::path& path) {
  std::error_code ec;
  // A missing directory, or one whose state can't be read, is simply not a root; the error code is
  // there to keep the call from throwing.
  if (!fs::is_directory(path, ec)) return;
  const auto normal = path.lexically_normal();
  for (const auto& root : roots)
    if (root.second.lexically_normal() == normal) return;
  roots.emplace_back(source, path);
}

void push_unique_skill_root(std::vector<SkillRoot>& roots, DefinitionSource source, const fs::path& path,
                            SkillOrigin origin) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return;
  const auto normal = path.lexically_normal();
  for (const auto& root : roots)
    if (root.path.lexically_normal() == normal) return;
  roots.push_back(SkillRoot{path, source, origin});
}

std::optional<std::string> parse_toml_string(std::string_view text, std::string_view key) {
  // Looks for the key, exactly one space and the equals sign, so `name = "x"` matches and
  // `name="x"` does not. The check is made line by line, without following tables or multi-line
  // values.
  const std::string prefix = std::string(key) + " =";
  for (auto raw : text_lines(text)) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const auto line = trim_ascii(raw);
    if (line.empty() || line.starts_with('#') || !line.starts_with(prefix)) continue;
    const auto value = trim_ascii(line.substr(prefix.size()));
    // Three characters are the least for a non-empty quoted string; `""` is passed over and the
    // search goes on to later lines. The text between the quotes is returned as written, with
    // escapes left alone.
    if (value.size() >= 3 && value.front() == '"' && value.back() == '"')
      return std::string(value.substr(1, value.size() - 2));
  }
  return std::nullopt;
}

std::vector<std::optional<std::string>> parse_frontmatter_keys(std::string_view text,
                                                                const std::vector<std::string_view>& keys) {
  std::vector<std::optional<std::string>> values(keys.size());
  const auto all = text_lines(text);
  // Front matter has to open on the very first line; otherwise each value stays empty, and callers
  // fall back to the file name.
  if (all.empty() || trim_ascii(all[0]) != "---") return values;
  // Only the first four keys are looked for; values for further ones stay empty.
  const std::size_t used = std::min<std::size_t>(keys.size(), 4);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto line = trim_ascii(all[i]);
    // The closing line ends the search, so a `name:` in the body is not mistaken for a field.
    // Without a closing line the whole text is scanned.
    if (line == "---") break;
    for (std::size_t k = 0; k < used; ++k) {
      const std::string prefix = std::string(keys[k]) + ":";
      if (!line.starts_with(prefix)) continue;
      auto value = trim_ascii(line.substr(prefix.size()));
      // The length test keeps a lone quote character from being taken for both ends of a pair.
      // `"Plan work"` loses its quotes and the spaces inside them; unequal quotes stay.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = trim_ascii(value.substr(1, value.size() - 2));
      // An empty value leaves an earlier one standing, while a later non-empty line for the same
      // key replaces it.
      if (!value.empty()) values[k] = std::string(value);
      break;
    }
  }
  return values;
}

std::pair<std::optional<std::string>, std::optional<std::string>> parse_skill_frontmatter(std::string_view text) {
  // The result follows the order of the keys asked for: the name first, then the description.
  auto values = parse_frontmatter_keys(text, {"name", "description"});
  return {values[0], values[1]};
}

tl::expected<ScaffoldScope, std::string> parse_scaffold_scope_tokens(const std::vector<std::string>& tokens) {
  // Project is the scope when no word says otherwise. Later words override earlier ones, so "user
  // project" ends as project.
  auto scope = ScaffoldScope::Project;
  const auto word = [](std::string_view t) -> std::optional<ScaffoldScope> {
    if (t == "user" || t == "--user") return ScaffoldScope::User;
    if (t == "project" || t == "--project") return ScaffoldScope::Project;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "--scope") {
      if (i + 1 >= tokens.size()) return tl::make_unexpected(std::string("missing value for --scope"));
      // `++i` takes the value along with the flag: for "--scope user" it reads the second word and
      // the loop then ends. The error below shows the value, not the flag, because `i` has already
      // moved on.
      const auto value = word(tokens[++i]);
      if (!value) return tl::make_unexpected(fmt::format("unsupported scope `{}`", tokens[i]));
      scope = *value;
    } else if (auto value = word(tokens[i])) {
      scope = *value;
    } else {
      return tl::make_unexpected(fmt::format("unexpected argument `{}`", tokens[i]));
    }
  }
  return scope;
}

std::string render_agents_usage(const std::optional<std::string>& unexpected) {
  std::vector<std::string> out = {"Agents", "  Usage            /agents [list|create <name> [project|user]]",
                                  "  Direct CLI       tarvik agents", "  Primary source   .tarvik/agents (project + ~/)",
                                  "  Compat sources   .pilcrow/agents, $ROREZ_EZID/agents — picked up if present",
                                  "  Create format    .tarvik/agents/<name>.md"};
  // Carries either the argument that wasn't understood or a create error; help passes nothing, and
  // the line is left out.
  if (unexpected) out.push_back("  Unexpected       " + *unexpected);
  return lines(out);
}

std::string render_skills_usage(const std::optional<std::string>& unexpected) {
  std::vector<std::string> out = {
      "Skills", "  Usage            /skills [list|create <name> [project|user]]", "  Direct CLI       tarvik skills",
      "  Primary source   .tarvik/skills, .tarvik/user-skills, .tarvik/commands (project + ~/)",
      "  Compat sources   .ardent/skills, .pilcrow/skills (project + ~/) — picked up if present",
      "  Create format    .tarvik/user-skills/<name>/SKILL.md"};
  // The same line serves unknown arguments and create errors, as on the agents card.
  if (unexpected) out.push_back("  Unexpected       " + *unexpected);
  return lines(out);
}

tl::expected<std::string, support::IoError> handle_agents_slash_command(const std::optional<std::string>& args,
                                                                       const fs::path& cwd) {
  const auto list = [&]() -> tl::expected<std::string, support::IoError> {
    std::vector<DefinitionRoot> roots;
    // The order in which roots are added is the order of precedence: the nearest directory before
    // its parents, `.pilcrow` before `.tarvik` within one directory, and the user's roots last. A
    // `plan` agent in `cwd` therefore hides one of that name further up or in the home directory.
    for (const auto& dir : ancestors(cwd)) {
      push_unique_root(roots, DefinitionSource::ProjectPilcrow, dir / ".pilcrow" / "agents");
      push_unique_root(roots, DefinitionSource::ProjectPrimary, dir / ".tarvik" / "agents");
    }
    if (auto pilcrow = runtime::pilcrow_home_override())
      push_unique_root(roots, DefinitionSource::UserPilcrowHome, *pilcrow / "agents");
    if (auto home = runtime::raw_home_dir()) {
      push_unique_root(roots, DefinitionSource::UserPilcrow, *home / ".pilcrow" / "agents");
      push_unique_root(roots, DefinitionSource::UserPrimary, *home / ".tarvik" / "agents");
    }
    // Lives for one listing and is passed through all roots in turn, which is how a name is
    // recognised across them.
    std::map<std::string, DefinitionSource> seen;
    std::vector<Found> all;
    for (const auto& root : roots) {
      auto items = read_agent_root(root);
      if (!items) return tl::make_unexpected(items.error());
      shadow(*items, seen, all);
    }
    if (all.empty()) return std::string("No agents found.");
    return render_listing(all, "Agents", "active agents");
  };
  const auto create = [&](std::string_view text) -> tl::expected<std::string, support::IoError> {
    auto parsed = parse_create(text, "agent");
    // A wrong argument is answered with the usage card as a normal result; only trouble with the
    // file system becomes an error.
    if (!parsed) return render_agents_usage("create error: " + parsed.error());
    auto dir = scope_base(parsed->scope, cwd, "agents", "agents");
    if (!dir) return tl::make_unexpected(dir.error());
    // The base directory has to exist before the file can be created in it; an existing one is
    // fine.
    if (auto made = make_dirs(*dir); !made) return tl::make_unexpected(made.error());
    const auto file = *dir / (parsed->name + ".md");
    // Created exclusively: an existing definition, edited or not, is kept.
    auto written = support::create_file_exclusive(file, agent_template(parsed->name), 0644);
    if (!written) return tl::make_unexpected(written.error());
    // False in `written` means that the file was already there. The card then says so and still
    // gives its location, which lets the user open the one that was kept.
    return lines({"Agents", fmt::format("  Result           {}", *written ? "created" : "already exists"),
                  "  Name             " + parsed->name, fmt::format("  Scope            {}", scope_word(parsed->scope)),
                  "  Location         " + file.string()});
  };
  return dispatch(args, render_agents_usage, list, create);
}

tl::expected<std::string, support::IoError> handle_skills_slash_command(const std::optional<std::string>& args,
                                                                       const fs::path& cwd) {
  using S = DefinitionSource;
  using O = SkillOrigin;
  const auto list = [&]() -> tl::expected<std::string, support::IoError> {
    std::vector<SkillRoot> roots;
    // Within one directory the skills directories come before the command directories, so a skill
    // hides a legacy command of that name. The nearest directory is finished first, though: its
    // commands still go before the skills of its parent.
    for (const auto& dir : ancestors(cwd)) {
      push_unique_skill_root(roots, S::ProjectPilcrow, dir / ".pilcrow" / "skills", O::SkillsDir);
      push_unique_skill_root(roots, S::ProjectArdent, dir / ".ardent" / "skills", O::SkillsDir);
      push_unique_skill_root(roots, S::ProjectPrimary, dir / ".tarvik" / "user-skills", O::UserSkillsDir);
      push_unique_skill_root(roots, S::ProjectPrimary, dir / ".tarvik" / "skills", O::SkillsDir);
      push_unique_skill_root(roots, S::ProjectPilcrow, dir / ".pilcrow" / "commands", O::LegacyCommandsDir);
      push_unique_skill_root(roots, S::ProjectArdent, dir / ".ardent" / "commands", O::LegacyCommandsDir);
      push_unique_skill_root(roots, S::ProjectPrimary, dir / ".tarvik" / "commands", O::LegacyCommandsDir);
    }
    if (auto pilcrow = runtime::pilcrow_home_override()) {
      push_unique_skill_root(roots, S::UserPilcrowHome, *pilcrow / "skills", O::SkillsDir);
      push_unique_skill_root(roots, S::UserPilcrowHome, *pilcrow / "commands", O::LegacyCommandsDir);
    }
    // The user's roots follow the same pattern, skills before commands, and come after the project
    // roots so that a project can replace a personal skill.
    if (auto home = runtime::raw_home_dir()) {
      push_unique_skill_root(roots, S::UserPilcrow, *home / ".pilcrow" / "skills", O::SkillsDir);
      push_unique_skill_root(roots, S::UserArdent, *home / ".ardent" / "skills", O::SkillsDir);
      push_unique_skill_root(roots, S::UserPilcrow, *home / ".pilcrow" / "commands", O::LegacyCommandsDir);
      push_unique_skill_root(roots, S::UserArdent, *home / ".ardent" / "commands", O::LegacyCommandsDir);
      push_unique_skill_root(roots, S::UserPrimary, *home / ".tarvik" / "user-skills", O::UserSkillsDir);
      push_unique_skill_root(roots, S::UserPrimary, *home / ".tarvik" / "skills", O::SkillsDir);
      push_unique_skill_root(roots, S::UserPrimary, *home / ".tarvik" / "commands", O::LegacyCommandsDir);
    }
    std::map<std::string, DefinitionSource> seen;
    std::vector<Found> all;
    for (const auto& root : roots) {
      auto items = read_skill_root(root);
      if (!items) return tl::make_unexpected(items.error());
      shadow(*items, seen, all);
    }
    if (all.empty()) return std::string("No skills found.");
    return render_listing(all, "Skills", "available skills");
  };
  const auto create = [&](std::string_view text) -> tl::expected<std::string, support::IoError> {
    auto parsed = parse_create(text, "skill");
    if (!parsed) return render_skills_usage("create error: " + parsed.error());
    // New skills go to `user-skills` in both scopes, which listing adds ahead of the `skills`
    // directory beside it.
    auto base = scope_base(parsed->scope, cwd, "user-skills", "user-skills");
    if (!base) return tl::make_unexpected(base.error());
    if (auto made = make_dirs(*base); !made) return tl::make_unexpected(made.error());
    const auto dir = *base / parsed->name;
    // Builds the card for both outcomes; the line about the structure appears only when this call
    // made the files.
    auto report = [&](bool created) {
      std::vector<std::string> out = {"Skills", fmt::format("  Result           {}", created ? "created" : "already exists"),
                                      "  Name             " + parsed->name,
                                      fmt::format("  Scope            {}", scope_word(parsed->scope)),
                                      "  Location         " + dir.string()};
      if (created) out.push_back("  Structure        SKILL.md, agents/tarvik.yaml, references/, scripts/, assets/");
      return lines(out);
    };
    // Claiming the directory itself decides: an existing one, even empty,
    // is never merged into.
    std::error_code ec;
    // `symlink_status` looks at the entry itself, so a link whose target is missing also counts as
    // taken.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) return report(false);
    // False without an error means that the directory appeared after the check above; it belongs
    // to someone else then and is reported as existing. The code is cleared when no error occurs,
    // so a value left by the earlier check isn't mistaken for one.
    if (!fs::create_directory(dir, ec)) {
      if (ec) return tl::make_unexpected(io_error(ec, dir));
      return report(false);
    }
    // The subdirectories come before the files because `agents/tarvik.yaml` needs its parent
    // directory.
    for (auto sub : {"agents", "references", "scripts", "assets"})
      if (auto made = make_dirs(dir / sub); !made) return tl::make_unexpected(made.error());
    auto skill = support::create_file_exclusive(dir / "SKILL.md", skill_template(parsed->name), 0644);
    if (!skill) return tl::make_unexpected(skill.error());
    auto yaml = support::create_file_exclusive(dir / "agents" / "tarvik.yaml", skill_yaml(parsed->name), 0644);
    if (!yaml) return tl::make_unexpected(yaml.error());
    return report(true);
  };
  return dispatch(args, render_skills_usage, list, create);
}

std::string render_plugin_create_report(std::string_view name, std::string_view source, std::string_view plugin_id,
                                        const std::optional<plugins::PluginSummary>& summary, bool created) {
  // The card reports what the manager made of the plugin, not an assumption.
  const auto status = summary ? status_word(summary->enabled) : std::string_view("enabled");
  // With a summary, the id and the status come from the listing. Without one, the id returned by
  // the install is shown and the status reads "enabled".
  return lines({"Plugins",
                fmt::format("  Result           {}", created ? "created and installed" : "installed existing scaffold"),
                fmt::format("  Name             {}", name), fmt::format("  Source           {}", source),
                fmt::format("  Installed as     {}", summary ? summary->metadata.id : std::string(plugin_id)),
                fmt::format("  Status           {}", status)});
}

std::string render_plugins_report(const std::vector<plugins::PluginSummary>& summaries) {
  std::vector<std::string> out = {"Plugins"};
  for (const auto& s : summaries) {
    std::string name = s.metadata.name;
    // The padding counts characters, not bytes, so accented names keep the columns straight:
    // `naïve` has 5 characters in 6 bytes and gets 15 spaces. A name longer than 20 is not cut and
    // pushes its own line to the right.
    if (support::utf8_char_count(name) < 20) name.append(20 - support::utf8_char_count(name), ' ');
    std::string version = "v" + s.metadata.version;
    if (support::utf8_char_count(version) < 10) version.append(10 - support::utf8_char_count(version), ' ');
    out.push_back(fmt::format("  {} {} {}", name, version, status_word(s.enabled)));
  }
  if (summaries.empty()) out.push_back("  No plugins installed.");
  return lines(out);
}

std::string render_plugin_install_report(std::string_view plugin_id,
                                         const std::optional<plugins::PluginSummary>& summary) {
  // With no summary, the id stands in for the name, the version reads "unknown" and the status
  // "disabled".
  return lines({"Plugins", fmt::format("  Result           installed {}", plugin_id),
                "  Name             " + (summary ? summary->metadata.name : std::string(plugin_id)),
                "  Version          " + (summary ? summary->metadata.version : std::string("unknown")),
                fmt::format("  Status           {}", status_word(summary && summary->enabled))});
}

tl::expected<plugins::PluginSummary, plugins::PluginError> resolve_plugin_target(const plugins::PluginManager& manager,
                                                                                 std::string_view target) {
  auto listed = manager.list_installed_plugins();
  if (!listed) return tl::make_unexpected(listed.error());
  std::vector<plugins::PluginSummary> kept;
  for (const auto& s : *listed)
    if (s.metadata.id == target || s.metadata.name == target) kept.push_back(s);
  if (kept.empty())
    return tl::make_unexpected(plugins::PluginError{fmt::format("plugin `{}` is not installed or discoverable", target)});
  if (kept.size() > 1)
    return tl::make_unexpected(
        plugins::PluginError{fmt::format("plugin name `{}` is ambiguous; use the full plugin id", target)});
  return kept.front();
}

tl::expected<bool, support::IoError> scaffold_plugin_source(const fs::path& root, std::string_view name) {
  const auto manifest = root / ".tarvik-plugin" / "plugin.json";
  std::error_code ec;
  // The manifest alone decides whether a scaffold exists. False tells the caller that nothing was
  // made; a directory without a manifest is filled in, as creating directories that exist is no
  // error.
  if (fs::symlink_status(manifest, ec).type() != fs::file_type::not_found) return false;
  for (auto sub : {".tarvik-plugin", "hooks", "scripts", "assets", "skills"})
    if (auto made = make_dirs(root / sub); !made) return tl::make_unexpected(made.error());
  // Exclusive: a manifest that appeared since the check above is kept.
  return support::create_file_exclusive(manifest, plugin_manifest(name), 0644);
}

tl::expected<PluginsCommandResult, plugins::PluginError> handle_plugins_slash_command(
    const std::optional<std::string>& action, const std::optional<std::string>& target,
    plugins::PluginManager& manager, const fs::path& cwd) {
  // Usage and list results carry false as the second value; results of the actions that went
  // through carry true.
  const auto usage = [](std::string text) { return PluginsCommandResult{std::move(text), false}; };
  if (!action || *action == "list") {
    auto listed = manager.list_installed_plugins();
    if (!listed) return tl::make_unexpected(listed.error());
    return PluginsCommandResult{render_plugins_report(*listed), false};
  }
  const std::string& a = *action;
  // Serves both as the list of known actions and as the message for a missing target. Each action
  // added here also needs a branch below: the last statement takes whatever is left for `create`.
  static const std::map<std::string, std::string, std::less<>> usages = {
      {"install", "Usage: /plugins install <path>"},       {"enable", "Usage: /plugins enable <name>"},
      {"disable", "Usage: /plugins disable <name>"},       {"uninstall", "Usage: /plugins uninstall <plugin-id>"},
      {"update", "Usage: /plugins update <plugin-id>"},    {"create", "Usage: /plugins create <name> [--path <dir>]"}};
  const auto known = usages.find(a);
  if (known == usages.end())
    return usage(fmt::format(
        "Unknown /plugins action '{}'. Use list, create, install, enable, disable, uninstall, or update.", a));
  if (!target) return usage(known->second);
  if (a == "install") {
    auto outcome = manager.install(*target);
    if (!outcome) return tl::make_unexpected(outcome.error());
    // The install gives back only an id, so the name, version and status on the card come from a
    // new listing.
    auto listed = manager.list_installed_plugins();
    if (!listed) return tl::make_unexpected(listed.error());
    return PluginsCommandResult{render_plugin_install_report(outcome->plugin_id, find_by_id(*listed, outcome->plugin_id)),
                                true};
  }
  if (a == "enable" || a == "disable") {
    auto summary = resolve_plugin_target(manager, *target);
    if (!summary && a == "disable") {
      // A recorded plugin whose manifest no longer reads is not listed, yet
      // it is switched off by its full id.
      if (!manager.disable(*target)) return tl::make_unexpected(summary.error());
      return PluginsCommandResult{lines({"Plugins", fmt::format("  Result           disabled {}", *target),
                                         "  Status           disabled"}),
                                  true};
    }
    if (!summary) return tl::make_unexpected(summary.error());
    const bool enable = a == "enable";
    // The manager gets the full id from the summary, because the target may have been just a name.
    auto done = enable ? manager.enable(summary->metadata.id) : manager.disable(summary->metadata.id);
    if (!done) return tl::make_unexpected(done.error());
    const auto word = status_word(enable);
    // The status comes from the requested action, since the summary was read before the change.
    return PluginsCommandResult{
        lines({"Plugins", fmt::format("  Result           {} {}", word, summary->metadata.id),
               "  Name             " + summary->metadata.name, "  Version          " + summary->metadata.version,
               fmt::format("  Status           {}", word)}),
        true};
  }
  if (a == "uninstall") {
    // The target is handed over as typed, without a lookup by name; the usage text asks for the
    // id.
    auto done = manager.uninstall(*target);
    if (!done) return tl::make_unexpected(done.error());
    return PluginsCommandResult{lines({"Plugins", "  Result           uninstalled " + *target}), true};
  }
  if (a == "update") {
    auto outcome = manager.update(*target);
    if (!outcome) return tl::make_unexpected(outcome.error());
    // Read again after the update so that name and status are the current ones. The two versions
    // come from the outcome, as a listing no longer knows the old one.
    auto listed = manager.list_installed_plugins();
    if (!listed) return tl::make_unexpected(listed.error());
    const auto summary = find_by_id(*listed, outcome->plugin_id);
    return PluginsCommandResult{
        lines({"Plugins", "  Result           updated " + outcome->plugin_id,
               "  Name             " + (summary ? summary->metadata.name : outcome->plugin_id),
               "  Old version      " + outcome->old_version, "  New version      " + outcome->new_version,
               fmt::format("  Status           {}", summary ? status_word(summary->enabled) : "unknown")}),
        true};
  }
  // The other known actions have returned by now and unknown ones were turned away above, so this
  // is `create` with a target.
  return run_create(*target, manager, cwd);
}

std::string handle_rules_slash_command(const std::optional<std::string>& args, const fs::path& cwd) {
  // Loaded before the argument is looked at, since both the list and the path query need the
  // rules. The local also keeps them alive while the matches, which are pointers, are being
  // printed.
  const auto rules = runtime::load_rules(cwd);
  const std::string arg(args ? support::trim_unicode(*args) : std::string_view{});
  if (arg.empty() || arg == "list") return runtime::format_rules_list(rules);
  if (arg == "-h" || arg == "help" || arg == "--help")
    return lines({"Usage: /rules [list]", "",
                  "List all active rules from .tarvik/rules/ (project) and ~/.tarvik/rules/ (user).",
                  "Rules without a `paths:` frontmatter field are always active (global).",
                  "Rules with `paths:` are only loaded when matching files are accessed."});
  // Any text that isn't one of the keywords is taken for a path.
  const auto matching = runtime::rules_for_path(rules, arg);
  if (matching.empty()) return "No rules match path: " + arg;
  std::string out = fmt::format("Rules matching '{}':\n\n", arg);
  // A rule without paths applies everywhere and is shown as "global"; the others show their
  // patterns separated by commas.
  for (const auto* rule : matching)
    out += fmt::format("  {} — {}\n", rule->name, rule->paths.empty() ? "global" : support::join(rule->paths, ", "));
  return out;
}

std::string handle_output_style_slash_command(const std::optional<std::string>& args, const fs::path& cwd) {
  const auto styles = runtime::load_output_styles(cwd);
  // The keywords are tested before the style names, and what is neither ends in the list of
  // available names.
  const std::string arg(args ? support::trim_unicode(*args) : std::string_view{});
  if (arg.empty() || arg == "list") return runtime::format_output_styles_list(styles);
  if (arg == "-h" || arg == "help" || arg == "--help")
    return lines({"Usage: /output-style [name|list]", "", "List available output styles or set the active style.",
                  "Create styles by adding .md files to .tarvik/output-styles/."});
  if (const auto* style = runtime::find_output_style(styles, arg))
    return fmt::format("Output style set to: {}\n\n{}", style->name, style->prompt);
  // Gathered only when the lookup has failed, so that the answer names the valid choices, or
  // "none" if there are no styles.
  std::vector<std::string> names;
  for (const auto& style : styles) names.push_back(style.name);
  return fmt::format("Unknown style: {}\nAvailable: {}", arg, names.empty() ? "none" : support::join(names, ", "));
}

}  // namespace commands
