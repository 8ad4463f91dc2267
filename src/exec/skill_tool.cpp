#include "exec/skill_tool.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_paths.hpp"
#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace tools {

namespace fs = std::filesystem;

namespace {

runtime::ToolOutcome fail(std::string text) { return tl::make_unexpected(runtime::ToolError{std::move(text)}); }

// A skills folder opened as a door: beneath the workspace when it lies in
// it, so a `.tarvik/skills` that is a link out leads nowhere, else as it is
// (the user's own folders may lie anywhere).
tl::expected<support::Beneath, support::IoError> open_skills_folder(const fs::path& folder) {
  if (auto cwd = runtime::turn_working_dir()) {
    const fs::path inside = folder.lexically_normal().lexically_relative(cwd->lexically_normal());
    if (!inside.empty() && *inside.begin() != ".." && inside.is_relative()) {
      auto workspace = support::Beneath::open(*cwd);
      if (!workspace) return tl::make_unexpected(workspace.error());
      if (inside == ".") return std::move(*workspace);
      return workspace->folder(inside);
    }
  }
  return support::Beneath::open(folder);
}

// A skill file is looked at beneath the folder it was found in: one that is
// a link out of it (to a system file, to another user's folder) is passed
// over, as the file tools refuse the same link, and what it names is not
// even looked at. False too when nothing is there.
bool read_within(const fs::path& file, const fs::path& root) {
  const fs::path rel = file.lexically_normal().lexically_relative(root.lexically_normal());
  tl::expected<std::optional<support::Beneath::Kind>, support::IoError> kind =
      tl::make_unexpected(support::IoError{"", support::kLeavesFolder});
  if (!rel.empty() && *rel.begin() != ".." && rel.is_relative()) {
    auto door = open_skills_folder(root);
    if (!door) {
      if (door.error().code != support::kLeavesFolder) return false;
      kind = tl::make_unexpected(door.error());
    } else {
      kind = door->kind(rel);
    }
  }
  if (kind) return kind->has_value();
  if (kind.error().code == support::kLeavesFolder) {
    support::report_skipped("skills", file, "a link out of " + support::utf8_lossy(root.string()));
  }
  return false;
}

std::optional<fs::path> find_in_folder(std::string_view name, const fs::path& folder) {
  const fs::path exact = folder / name / "SKILL.md";
  if (read_within(exact, folder)) return exact;
  const std::string wanted = support::ascii_lower(name);
  auto door = open_skills_folder(folder);
  if (!door) return std::nullopt;
  auto entries = door->list(fs::path());
  if (!entries || !*entries) return std::nullopt;
  for (const auto& entry : **entries) {
    if (entry.name == name || support::ascii_lower(support::utf8_lossy(entry.name)) != wanted) continue;
    const fs::path file = folder / entry.name / "SKILL.md";
    if (read_within(file, folder)) return file;
  }
  return std::nullopt;
}

// Names are joined to folders: one that holds a separator or a parent step
// would reach files outside them.
bool stays_in_folder(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// The skill file `rel` read beneath its skills `folder`. A
// folder of the workspace's own is itself opened beneath the workspace, so a
// `.tarvik/skills` that is a link out leads nowhere either.
tl::expected<std::optional<std::string>, support::IoError> read_skill_beneath(const fs::path& folder,
                                                                              const fs::path& rel) {
  if (auto cwd = runtime::turn_working_dir()) {
    const fs::path inside = folder.lexically_normal().lexically_relative(cwd->lexically_normal());
    if (!inside.empty() && *inside.begin() != ".." && inside.is_relative()) {
      auto workspace = support::Beneath::open(*cwd);
      if (!workspace) return tl::make_unexpected(workspace.error());
      auto skills = workspace->folder(inside);
      if (!skills) {
        if (skills.error().code == ENOENT || skills.error().code == ENOTDIR) return std::optional<std::string>{};
        return tl::make_unexpected(skills.error());
      }
      return skills->read(rel);
    }
  }
  return support::read_file_beneath(folder, rel);
}

}  // namespace

std::vector<fs::path> skill_tool_folders() { return skill_tool_folders(runtime::current_turn_roots()); }

std::vector<fs::path> skill_tool_folders(const runtime::TurnRoots& roots) {
  std::vector<fs::path> folders;
  folders.push_back(roots.workspace / ".tarvik" / "skills");
  folders.push_back(roots.workspace / ".tarvik" / "commands");
  if (roots.config_home) {
    folders.push_back(*roots.config_home / "skills");
    folders.push_back(*roots.config_home / "commands");
  }
  if (roots.pilcrow_home) folders.push_back(*roots.pilcrow_home / "skills");
  // An empty HOME names no folder here, not the process's own.
  if (roots.home && !roots.home->empty()) folders.push_back(*roots.home / ".pilcrow" / "skills");
  return folders;
}

std::optional<fs::path> find_skill_file(std::string_view name, const std::vector<fs::path>& folders) {
  if (auto visible = runtime::current_visible_skills()) {
    const std::string wanted = support::ascii_lower(name);
    for (const auto& skill : *visible) {
      if (support::ascii_lower(skill.name) != wanted) continue;
      // Found by the catalogue within its root; the link could have been
      // swapped since, so it is judged again against the skill's own folder.
      const fs::path folder = skill.skill_dir.value_or(skill.path.parent_path());
      if (read_within(skill.path, folder)) return skill.path;
    }
  }
  for (const auto& folder : folders) {
    if (auto found = find_in_folder(name, folder)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> skill_description(std::string_view text) {
  constexpr std::string_view kKey = "description:";
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kKey)) continue;
    const std::string_view value = support::trim_unicode(line.substr(kKey.size()));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

runtime::ToolOutcome run_skill(SkillInput input) {
  std::string_view name = support::trim_unicode(input.skill);
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.starts_with('$')) name.remove_prefix(1);
  if (name.empty()) return fail("skill must not be empty");
  const auto unknown = [&] { return fail(fmt::format("unknown skill: {}", name)); };
  if (!stays_in_folder(name)) return unknown();

  const auto path = find_skill_file(name, skill_tool_folders());
  if (!path) return unknown();
  // Read beneath the folder the skill was found in, at the moment of use: a
  // skill folder or file swapped for a link out since it was found leads
  // nowhere.
  const fs::path holder = path->parent_path();
  auto bytes = read_skill_beneath(holder.has_parent_path() ? holder.parent_path() : holder,
                                  holder.has_parent_path() ? holder.filename() / path->filename() : path->filename());
  if (!bytes && bytes.error().code == support::kLeavesFolder) {
    support::report_refused("skills", *path, holder.parent_path(), bytes.error());
    return unknown();
  }
  if (!bytes) return fail(support::os_error_text(bytes.error()));
  if (!*bytes) return fail(support::os_error_text(ENOENT));
  if (!support::is_valid_utf8(**bytes)) return fail("stream did not contain valid UTF-8");

  SkillOutput out{input.skill, support::utf8_lossy(path->string()), std::move(input.args),
                  skill_description(**bytes), std::move(**bytes)};
  const auto optional_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  return support::to_pretty(nlohmann::ordered_json{{"skill", out.skill},
                                                   {"path", out.path},
                                                   {"args", optional_text(out.args)},
                                                   {"description", optional_text(out.description)},
                                                   {"prompt", out.prompt}});
}

}  // namespace tools
