/*
 * Builds one list of skills and slash commands from discovery folders and extension manifests, in
 * which the first holder of a name wins. skill_discovery_roots fixes the order of the folders,
 * load_skills_from_root turns each into definitions, and load_skills appends those of the
 * extensions before first_name_wins drops later duplicates, so the order of appending is the
 * precedence. SKILL.md files, flat skill files and command files share read_definition and
 * apply_key, with a Reader value deciding which front-matter keys count. A file that can't be used
 * yields an empty optional and is passed over.
 */
#include "discovery/skills.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "config/config_paths.hpp"
#include "config/process_settings.hpp"
#include "discovery/definition_folder.hpp"
#include "discovery/extensions.hpp"
#include "discovery/rules.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

// Which keys a reader takes: a SKILL.md reads them all, a flat skill file the
// hyphenated forms of the common ones, a command file only name and
// description.
enum class Reader { SkillMd, FlatSkill, Command };

// The three spellings set one field, so the last line in the file wins: "desc: A" followed by
// "summary: B" leaves "B".
bool is_description_key(std::string_view key) {
  return key == "description" || key == "desc" || key == "summary";
}


// Works as a funnel: list items first, then the keys all readers take, then those of both skill
// readers, then those of SKILL.md alone. Each early return shuts out a narrower reader, so the
// place where a key is tested decides which files may use it.
void apply_key(Reader reader, const FrontMatterEntry& entry, SkillDefinition& skill) {
  const std::string_view key = entry.key;
  const std::string_view value = entry.value;
  // No key check is needed: the only list read_definition lets open is `paths`.
  if (entry.is_item) {
    if (!value.empty()) skill.paths.emplace_back(value);
    return;
  }
  if (key == "name") {
    skill.name = std::string(value);
    return;
  }
  if (is_description_key(key)) {
    skill.description = std::string(value);
    return;
  }
  if (reader == Reader::Command) return;

  // Keys read by both skill readers.
  if (key == "argument-hint" || key == "argumentHint") {
    skill.argument_hint = std::string(value);
  } else if (key == "allowed-tools" || key == "allowedTools") {
    skill.allowed_tools = some_nonempty(value);
  } else if (key == "model") {
    skill.model = some_nonempty(value);
  } else if (key == "effort") {
    skill.effort = some_nonempty(value);
  } else if (key == "user-invocable") {
    // The two flags lean opposite ways on unknown text. Only the exact word "false" turns this one
    // off, so "no" leaves it on; only the exact word "true" turns on the one below, so "yes"
    // leaves it off.
    skill.user_invocable = value != "false";
  } else if (key == "disable-model-invocation") {
    skill.disable_model_invocation = value == "true";
  }
  if (reader != Reader::SkillMd) return;

  if (key == "context") {
    skill.context = some_nonempty(value);
  } else if (key == "agent") {
    skill.agent = some_nonempty(value);
  } else if (key == "shell") {
    skill.shell = some_nonempty(value);
  } else if (key == "userInvocable") {
    skill.user_invocable = value != "false";
  } else if (key == "disableModelInvocation") {
    skill.disable_model_invocation = value == "true";
  } else if (key == "paths") {
    if (value.starts_with("[")) append_inline_front_matter_list(value, skill.paths);
    else if (!value.empty()) skill.paths.emplace_back(value);
  }
}

// The last named component: "." parts are skipped, a final ".." or a bare
// root has none.
std::optional<std::string> last_component(const fs::path& path) {
  // "skills/deploy/." gives "deploy", "skills/.." gives none, and "/" gives none because its
  // relative part is empty. Empty parts, as a trailing slash leaves, are skipped as well.
  std::optional<fs::path> last;
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return support::utf8_lossy(last->string());
}

// The common end of the three readers. The text has already been read by the caller; `file` and
// `skill_dir` are only recorded. No text, or front matter that never closes, gives none.
std::optional<SkillDefinition> read_definition(Reader reader, const std::optional<std::string>& text,
                                               const fs::path& file, std::string default_name,
                                               std::optional<fs::path> skill_dir, DefinitionSource source) {
  if (!text) return std::nullopt;
  const auto split = split_front_matter(*text);
  if (!split) return std::nullopt;

  SkillDefinition skill;
  // The default goes in before the keys are applied, so that a `name` line can replace it.
  skill.name = std::move(default_name);
  skill.prompt = std::string(split->body);
  skill.path = file;
  skill.skill_dir = std::move(skill_dir);
  skill.kind = reader == Reader::Command ? SkillKind::Command : SkillKind::Skill;
  skill.source = source;
  if (split->front_matter) {
    // Only SKILL.md opens a list. For the other readers the "- item" lines under `paths:` are
    // treated as plain lines, and one without a colon is dropped.
    const auto opens_list = [reader](std::string_view key) { return reader == Reader::SkillMd && key == "paths"; };
    for (const auto& entry : front_matter_entries(*split->front_matter, opens_list)) apply_key(reader, entry, skill);
  }
  return skill;
}

// A flat file has no folder of its own, so its definition carries no skill_dir.
std::optional<SkillDefinition> flat_skill_from(const std::optional<std::string>& text, const fs::path& file,
                                               DefinitionSource source) {
  auto name = definition_file_stem(file);
  if (!name) return std::nullopt;
  return read_definition(Reader::FlatSkill, text, file, std::move(*name), std::nullopt, source);
}

// A workspace's definition file, read beneath it; else the user's, by path.
std::optional<std::string> definition_text(const std::optional<fs::path>& workspace, const fs::path& file) {
  // A workspace given here means the file must be read beneath it; without one the path is
  // followed as it stands.
  return workspace ? read_workspace_text(*workspace, file, "extensions") : read_definition_text(file);
}

// Named after the folder, since the file name is the same for each such skill:
// "skills/deploy/SKILL.md" defaults to "deploy".
std::optional<SkillDefinition> skill_md_from(std::optional<std::string> text, const fs::path& file,
                                             const fs::path& skill_dir, DefinitionSource source) {
  auto name = last_component(skill_dir);
  if (!name) return std::nullopt;
  return read_definition(Reader::SkillMd, text, file, std::move(*name), skill_dir, source);
}

std::optional<SkillDefinition> command_from(std::optional<std::string> text, const fs::path& file,
                                            DefinitionSource source) {
  auto name = definition_file_stem(file);
  if (!name) return std::nullopt;
  return read_definition(Reader::Command, text, file, std::move(*name), std::nullopt, source);
}

// Keeps the input order. Skills and commands share one set of names, so a command "deploy" hides a
// later skill "deploy". Names are compared exactly, so "Deploy" would stay beside it.
std::vector<SkillDefinition> first_name_wins(std::vector<SkillDefinition> definitions) {
  std::vector<SkillDefinition> kept;
  std::unordered_set<std::string> taken;
  for (auto& definition : definitions) {
    // The insert copies the name before the definition is moved from; `second` is false when the
    // name was already there.
    if (taken.insert(definition.name).second) kept.push_back(std::move(definition));
  }
  return kept;
}

// One element per output line. format_skills_list starts from element 0 and puts a newline before
// each further one, so the array must not be empty.
const char* const kEmptyListHelp[] = {
    "No custom skills or commands found.",
    "",
    "Tarvik loads skills from `.tarvik/` first; Ardent and Pilcrow",
    "paths are also picked up so you can keep using existing skills folders.",
    "",
    "Create skills by adding SKILL.md files to (in load order):",
    ".tarvik/skills/<name>/SKILL.md          (project-level)",
    ".tarvik/user-skills/<name>/SKILL.md     (project-authored)",
    "~/.tarvik/skills/<name>/SKILL.md        (user-level)",
    "~/.tarvik/user-skills/<name>/SKILL.md   (user-authored)",
    ".ardent/skills/<name>/SKILL.md               (Ardent project, fallback)",
    "~/.ardent/skills/<name>/SKILL.md             (Ardent user, fallback)",
    "",
    "Or create simple slash commands:",
    ".tarvik/commands/<name>.md              (project-level)",
    "~/.tarvik/commands/<name>.md            (user-level)",
    ".ardent/commands/<name>.md                   (Ardent project, fallback)",
    "~/.ardent/commands/<name>.md                 (Ardent user, fallback)",
    "",
    "SKILL.md format:",
    "---",
    "name: my-skill",
    "description: What this skill does",
    "argument-hint: \"[arg1] [arg2]\"",
    "user-invocable: true",
    "allowed-tools: \"Read Grep Bash\"",
    "---",
    "Your prompt template here.",
    "$ARGUMENTS is replaced with user input.",
    "$0, $1, ... are replaced with positional args.",
    "${TARVIK_SKILL_DIR} expands to the skill directory path.",
};

std::string_view or_no_description(const std::string& description) {
  return description.empty() ? std::string_view("(no description)") : std::string_view(description);
}

}  // namespace

// Keys and values are views into `front_matter`, whose text must outlive the entries. With `paths`
// accepted by `opens_list`, the lines "paths:", "- a", "- b", "model: x" give an empty `paths`
// entry, two items under `paths`, and then `model` with "x".
std::vector<FrontMatterEntry> front_matter_entries(std::string_view front_matter,
                                                   const std::function<bool(std::string_view)>& opens_list) {
  std::vector<FrontMatterEntry> entries;
  std::optional<std::string_view> list_key;
  for (std::string_view raw : support::split_lines(front_matter)) {
    const std::string_view line = support::trim_unicode(raw);
    if (list_key) {
      // The line is already trimmed, so indented items count too. The item takes the key of the
      // open list, and a colon inside it is not treated as a separator.
      if (line.starts_with("- ")) {
        entries.push_back({*list_key, unquote_front_matter_value(support::trim_unicode(line.substr(2))), true});
        continue;
      }
      // A blank line does not end the list; items after it still belong to the same key.
      if (line.empty()) continue;
      // Any other "-" line keeps the list open but may still be a key line.
      if (!line.starts_with("-")) list_key.reset();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = support::trim_unicode(line.substr(0, colon));
    const std::string_view value = unquote_front_matter_value(support::trim_unicode(line.substr(colon + 1)));
    // Quotes are gone by now, so a value of "" opens a list as well. The entry itself is still
    // recorded, with its empty value.
    if (value.empty() && opens_list(key)) list_key = key;
    entries.push_back({key, value, false});
  }
  return entries;
}

std::optional<std::string> read_definition_text(const fs::path& file) {
  // Never a pipe or device, which could hold the reader for good. Only an
  // extension's definitions are read here, by the path its manifest names:
  // one that is there but gives no text is said under its name.
  auto text = support::read_regular_file(file);
  if (!text) {
    const int code = text.error().code;
    // A missing file is passed over quietly; other failures are reported, since the file was there
    // to be read.
    if (code != ENOENT && code != ENOTDIR) report_skipped("extensions", file, support::skip_reason(text.error(), file));
    return std::nullopt;
  }
  // The read can succeed and still hold no text, hence the second layer to test before the string
  // is touched.
  if (!*text) return std::nullopt;
  // Damaged text is refused as a whole, unlike file names, which go through utf8_lossy.
  if (!support::is_valid_utf8(**text)) {
    report_skipped("extensions", file, "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  return std::move(**text);
}

// Only the last extension is dropped: "notes.v2.md" gives "notes.v2".
std::optional<std::string> definition_file_stem(const fs::path& file) {
  auto name = last_component(file);
  if (!name) return std::nullopt;
  return support::utf8_lossy(fs::path(*name).stem().string());
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  return support::split_unicode(text, support::is_unicode_whitespace);
}

// Folds an empty value into none, so callers have one form of "not given" to test. In apply_key
// this also means that a later blank line clears what an earlier one set.
std::optional<std::string> some_nonempty(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<SkillDefinition> parse_skill_md(const fs::path& file, const fs::path& skill_dir,
                                              DefinitionSource source) {
  return skill_md_from(read_definition_text(file), file, skill_dir, source);
}

std::optional<SkillDefinition> parse_command_file(const fs::path& file, DefinitionSource source) {
  return command_from(read_definition_text(file), file, source);
}

std::vector<SkillDefinition> load_skills_from_root(const SkillDiscoveryRoot& root) {
  std::vector<SkillDefinition> definitions;
  // A workspace's folder is opened beneath the workspace and its files beneath
  // the folder itself; the user's is read by path, each file within it.
  auto folder = root.workspace ? DefinitionFolder::in_workspace(*root.workspace, root.path, "skills", true)
                               : DefinitionFolder::anywhere(root.path, "skills");
  // A folder that can't be opened contributes nothing, and the remaining roots are still read.
  if (!folder) return definitions;
  for (const auto& entry : folder->list()) {
    // Only a skills root looks inside folders: "deploy" there leads to "deploy/SKILL.md", while
    // under a commands root the same folder fails the ".md" test below and is skipped.
    const bool skill_folder = root.kind == SkillRootKind::Skills && entry.directory;
    const fs::path rel = skill_folder ? fs::path(entry.name) / "SKILL.md" : fs::path(entry.name);
    // A name a definition is looked for at that holds no file (a folder
    // named `x.md`, a pipe for `SKILL.md`) is read all the same: the read
    // says why it is skipped, without waiting on it; a missing `SKILL.md`
    // is a folder that holds no skill, passed over quietly.
    if (!skill_folder && rel.extension() != ".md") continue;
    // The joined path serves the link check and the record in the definition; the read itself goes
    // through `folder` with the relative name.
    const fs::path file = root.path / rel;
    // A skill file is read within the folder it was found in: a link out of
    // it (to a system file, to another user's folder) is no skill of this
    // folder's, and is not even opened.
    if (!folder->in_workspace() && !definition_within_root(file, root.path, "skills")) continue;
    // May be none; it is handed on regardless, and read_definition turns it into no definition.
    auto text = folder->read_text(rel);
    std::optional<SkillDefinition> definition;
    if (root.kind == SkillRootKind::Commands) {
      definition = command_from(std::move(text), file, root.source);
    } else if (skill_folder) {
      definition = skill_md_from(std::move(text), file, root.path / entry.name, root.source);
    } else {
      definition = flat_skill_from(text, file, root.source);
    }
    if (definition) definitions.push_back(std::move(*definition));
  }
  return definitions;
}

// Keeps the order of `roots`, so an earlier root hides same-named definitions of a later one.
// Within one root the order of the folder listing decides.
std::vector<SkillDefinition> load_skills_from_roots(const std::vector<SkillDiscoveryRoot>& roots) {
  std::vector<SkillDefinition> all;
  for (const auto& root : roots) {
    auto found = load_skills_from_root(root);
    std::move(found.begin(), found.end(), std::back_inserter(all));
  }
  return first_name_wins(std::move(all));
}

std::vector<SkillDiscoveryRoot> skill_discovery_roots(const fs::path& cwd) {
  return skill_discovery_roots(users_roots(cwd));
}

// The order of the pushes is the precedence. Commands come before skills within each home, so a
// project command "x" hides a project skill "x", and both hide a user's "x".
std::vector<SkillDiscoveryRoot> skill_discovery_roots(const TurnRoots& turn) {
  using enum SkillRootKind;
  const fs::path& cwd = turn.workspace;
  constexpr auto kManaged = DefinitionSource::Managed;
  constexpr auto kProject = DefinitionSource::Project;
  constexpr auto kUser = DefinitionSource::User;

  std::vector<SkillDiscoveryRoot> roots;
  if (const auto& managed = turn.managed_home) {
    roots.push_back({*managed / "commands", Commands, kManaged});
    roots.push_back({*managed / "skills", Skills, kManaged});
  }
  const fs::path project = cwd / ".tarvik";
  // The fourth value marks a root as the workspace's and makes load_skills_from_root open it
  // beneath `cwd`. Managed and user roots leave it out and are read by path.
  roots.push_back({project / "commands", Commands, kProject, cwd});
  roots.push_back({project / "user-skills", Skills, kProject, cwd});
  roots.push_back({project / "skills", Skills, kProject, cwd});
  if (const auto& user = turn.config_home) {
    roots.push_back({*user / "commands", Commands, kUser});
    roots.push_back({*user / "user-skills", Skills, kUser});
    roots.push_back({*user / "skills", Skills, kUser});
  }
  // These come after the user's own folders, so a definition in the config home beats a same-named
  // one in the project's `.ardent` or `.pilcrow`.
  for (const char* assistant : {".ardent", ".pilcrow"}) {
    roots.push_back({cwd / assistant / "commands", Commands, kProject, cwd});
    roots.push_back({cwd / assistant / "skills", Skills, kProject, cwd});
  }

  // The other assistants' homes come from the raw variables: an empty HOME
  // still counts, and makes those folders relative to the current directory.
  const auto& home = turn.home;
  if (!home) return roots;
  roots.push_back({*home / ".ardent" / "commands", Commands, kUser});
  roots.push_back({*home / ".ardent" / "skills", Skills, kUser});
  // value_or evaluates its fallback even when `pilcrow_home` is set, so `home` is dereferenced
  // either way and the return above has to come first.
  const fs::path pilcrow = turn.pilcrow_home.value_or(*home / ".pilcrow");
  roots.push_back({pilcrow / "commands", Commands, kUser});
  roots.push_back({pilcrow / "skills", Skills, kUser});
  return roots;
}

std::vector<SkillDefinition> load_skills(const fs::path& cwd) { return load_skills(users_roots(cwd)); }

// The extensions are loaded first but appended last, so a definition from a discovery folder wins
// over an extension's of the same name.
std::vector<SkillDefinition> load_skills(const TurnRoots& roots) {
  std::vector<SkillDefinition> contributed;
  for (const auto& extension : load_extensions(roots)) {
    auto found = extension_skill_definitions(extension);
    std::move(found.begin(), found.end(), std::back_inserter(contributed));
  }
  auto definitions = load_skills_from_roots(skill_discovery_roots(roots));
  std::move(contributed.begin(), contributed.end(), std::back_inserter(definitions));
  // The folders' definitions are already unique; this second pass settles clashes between them and
  // the extensions, and among the extensions.
  return first_name_wins(std::move(definitions));
}

// Skills are appended before commands, so when both carry one name the later first_name_wins keeps
// the skill. Within a discovery home it is the other way round.
std::vector<SkillDefinition> extension_skill_definitions(const LoadedExtension& extension) {
  const DefinitionSource source = definition_source(extension.scope);
  // The manifest outranks the file: its name replaces the one read, and its description does so
  // only when given.
  const auto adopt = [](SkillDefinition definition, const ExtensionResource& record) {
    definition.name = record.name;
    if (record.description) definition.description = *record.description;
    return definition;
  };
  std::vector<SkillDefinition> out;
  for (const auto& record : extension.manifest.skills) {
    const fs::path file = resolve_path(extension.root, record.path);
    // The folder must yield a name even though the manifest's replaces it: skill_md_from gives
    // none when the folder has no last component, and the skill is then left out.
    const fs::path dir = file.has_parent_path() ? file.parent_path() : extension.root;
    if (auto definition = skill_md_from(definition_text(extension.workspace, file), file, dir, source)) {
      out.push_back(adopt(std::move(*definition), record));
    }
  }
  for (const auto& record : extension.manifest.commands) {
    const fs::path file = resolve_path(extension.root, record.path);
    if (auto definition = command_from(definition_text(extension.workspace, file), file, source)) {
      out.push_back(adopt(std::move(*definition), record));
    }
  }
  return out;
}

// Takes the extensions' definitions ready made instead of loading them, and ranks them behind the
// folders in the same way.
std::vector<SkillDefinition> load_skills(const fs::path& cwd, std::vector<SkillDefinition> extension_definitions) {
  auto definitions = load_skills_from_roots(skill_discovery_roots(cwd));
  std::move(extension_definitions.begin(), extension_definitions.end(), std::back_inserter(definitions));
  return first_name_wins(std::move(definitions));
}

std::string format_skills_list(const std::vector<SkillDefinition>& skills) {
  if (skills.empty()) {
    std::string help = kEmptyListHelp[0];
    for (std::size_t i = 1; i < std::size(kEmptyListHelp); ++i) {
      help += '\n';
      help += kEmptyListHelp[i];
    }
    return help;
  }
  const auto is_skill = [](const SkillDefinition& d) { return d.kind == SkillKind::Skill; };
  const auto skill_count = std::count_if(skills.begin(), skills.end(), is_skill);
  // Each definition that is not a skill counts as a command: 5 definitions with 3 skills leave 2.
  // The cast keeps the subtraction signed, as count_if returns a signed count.
  const auto command_count = static_cast<std::ptrdiff_t>(skills.size()) - skill_count;

  std::string out = fmt::format("Skills & Commands ({} skills, {} commands):\n\n", skill_count, command_count);
  if (skill_count > 0) {
    out += "  Skills:\n";
    // Both sections walk the whole list and skip the other kind, so each keeps the list's order.
    for (const auto& skill : skills) {
      if (!is_skill(skill)) continue;
      const std::string_view suffix = skill.user_invocable ? "" : " [model-only]";
      const auto label = definition_source_label(skill.source);
      // apply_key stores an `argument-hint` even when it is blank, so presence alone is not
      // enough; the second test avoids a stray space after the name.
      if (skill.argument_hint && !skill.argument_hint->empty()) {
        out += fmt::format("    /{} {} — {}{} [{}]\n", skill.name, *skill.argument_hint,
                           or_no_description(skill.description), suffix, label);
      } else {
        out += fmt::format("    /{} — {}{} [{}]\n", skill.name, or_no_description(skill.description), suffix, label);
      }
    }
    out += "\n";
  }
  if (command_count > 0) {
    out += "  Commands:\n";
    for (const auto& command : skills) {
      if (is_skill(command)) continue;
      // No hint or suffix here: the command reader stops before the keys that would set them.
      out += fmt::format("    /{} — {} [{}]\n", command.name, or_no_description(command.description),
                         definition_source_label(command.source));
    }
    out += "\n";
  }
  out += "Use /<name> [arguments] to invoke.";
  // A workspace's names and descriptions reach a terminal: no control of theirs does.
  return support::strip_terminal_controls(out);
}

// The arguments are passed on unsplit. skill_dir is set for SKILL.md skills and empty for flat
// skills and commands.
std::string execute_skill(const SkillDefinition& skill, std::string_view arguments) {
  return expand_prompt_template(skill.prompt, arguments, skill.skill_dir);
}

}  // namespace runtime
