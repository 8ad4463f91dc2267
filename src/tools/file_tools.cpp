#include "tools/file_tools.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/execution_context.hpp"
#include "exec/file_ops.hpp"
#include "exec/notebook_edit.hpp"
#include "support/beneath.hpp"
#include "tools/dispatch_util.hpp"
#include "tools/workspace_jail.hpp"

namespace tools {

namespace {

template <class Record>
runtime::ToolOutcome answer(tl::expected<Record, support::IoError> result) {
  if (!result) return tl::make_unexpected(runtime::ToolError{io_to_string(result.error())});
  // Moved into the document: a search result may be megabytes.
  return to_pretty_json(nlohmann::ordered_json(std::move(*result)));
}

// A search with no path starts from the working directory, which is as
// much a root to hold inside the jail as one the model names.
std::string_view search_root(const std::optional<std::string>& path) {
  return path ? std::string_view(*path) : std::string_view(".");
}

// Whether `path` is `root` or lies lexically below it, with no "." or ".."
// component on the way.
bool lies_within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root.ends_with('/')) root.remove_suffix(1);
  if (!path.starts_with(root) || path.size() <= root.size() + 1 || path[root.size()] != '/') return false;
  std::string_view rest = path.substr(root.size() + 1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

namespace {

// A turn of the HTTP server acts in one folder, which the server keeps
// under "workspaces" in the configuration home: that turn's files are its
// folder and nothing else. The process's own jail, rooted where the server
// was started, neither covers that folder nor may widen it. A turn that
// holds its folder is jailed at the folder it checked as it started, never
// wherever the name leads by now (and its doors open beneath the held
// descriptor); one whose folder does not lie under "workspaces" may touch no
// file at all.
WorkspaceJail active_jail() {
  auto context = runtime::current_hosted_execution_context();
  if (!context) return WorkspaceJail::global();
  WorkspaceJail jail;
  jail.enabled = true;
  if (context->roots && context->roots->folder) {
    jail.roots.push_back(context->roots->folder->root());
    return jail;
  }
  std::error_code ec;
  auto root = std::filesystem::weakly_canonical(context->working_dir, ec);
  if (ec) root = context->working_dir;
  auto tenants = std::filesystem::weakly_canonical(context->config_home / "workspaces", ec);
  if (ec) tenants = context->config_home / "workspaces";
  auto below = std::mismatch(tenants.begin(), tenants.end(), root.begin(), root.end());
  if (below.first != tenants.end() || below.second == root.end()) return jail;
  jail.roots.push_back(root);
  return jail;
}

}  // namespace

tl::expected<void, runtime::ToolError> jailed_check(std::string_view path) {
  auto checked = active_jail().check(path);
  if (!checked) return tl::make_unexpected(runtime::ToolError{std::move(checked.error().message)});
  return {};
}

namespace {

// Checks `path` and opens the folder the jail admitted it under, which the
// file operation then opens the path beneath: the check and the use see
// the same place, whatever link is swapped in between. None when the jail
// is off.
tl::expected<std::optional<support::Beneath>, runtime::ToolError> door_for(std::string_view path) {
  const WorkspaceJail jail = active_jail();
  if (!jail.enabled) return std::nullopt;
  // One resolution decides both whether and where: a second one could
  // see another place.
  auto root = jail.admitting_root(path);
  if (!root) {
    auto checked = jail.check(path);
    return tl::make_unexpected(runtime::ToolError{
        checked ? std::string("the path changed while it was checked; nothing was done") : checked.error().message});
  }
  auto door = support::Beneath::open(*root);
  if (!door) return tl::make_unexpected(runtime::ToolError{io_to_string(door.error())});
  return std::move(*door);
}

const support::Beneath* through(const std::optional<support::Beneath>& door) { return door ? &*door : nullptr; }

}  // namespace

runtime::ToolOutcome run_read_file(ReadFileInput input) {
  auto door = door_for(input.path);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  return answer(runtime::read_file(input.path, input.offset, input.limit, through(*door)));
}

runtime::ToolOutcome run_write_file(WriteFileInput input) {
  auto door = door_for(input.path);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  return answer(runtime::write_file(input.path, input.content, through(*door)));
}

runtime::ToolOutcome run_edit_file(EditFileInput input) {
  auto door = door_for(input.path);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  return answer(runtime::edit_file(input.path, input.old_string, input.new_string, input.replace_all.value_or(false),
                                   through(*door)));
}

runtime::ToolOutcome run_notebook_edit_jailed(NotebookEditInput input) {
  auto door = door_for(input.notebook_path);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  return run_notebook_edit(std::move(input), through(*door));
}

runtime::ToolOutcome run_glob_search(GlobSearchInputValue input) {
  if (auto ok = jailed_check(search_root(input.path)); !ok) return tl::make_unexpected(std::move(ok.error()));
  // The walk looks beneath the folder that admitted its root: a link there
  // that leads out of it is neither followed nor listed.
  const WorkspaceJail jail = active_jail();
  std::optional<support::Beneath> door;
  if (jail.enabled) {
    if (auto root = jail.admitting_root(search_root(input.path))) {
      if (auto opened = support::Beneath::open(*root)) door.emplace(std::move(*opened));
    }
  }
  auto found = runtime::glob_search(input.pattern, input.path, through(door));
  if (!found) return answer(std::move(found));
  // The pattern may climb out of its root ("../*", "/etc/*") or pass through
  // a link; each match is judged where it really lies.
  std::erase_if(found->filenames, [&jail](const std::string& name) { return !jail.check(name); });
  return answer(std::move(found));
}

runtime::ToolOutcome run_grep_search(runtime::GrepSearchInput input) {
  if (auto ok = jailed_check(search_root(input.path)); !ok) return tl::make_unexpected(std::move(ok.error()));
  // The root is resolved once, here, and the search runs from exactly that
  // path. Every match is a path the walk built below it from directory
  // entries, following no link, so a lexical test against the root places
  // it; resolving each match again cost more than the search itself.
  auto root = runtime::resolve_search_base(input.path);
  if (!root) return tl::make_unexpected(runtime::ToolError{io_to_string(root.error())});
  if (auto ok = jailed_check(root->string()); !ok) return tl::make_unexpected(std::move(ok.error()));
  input.path = root->string();
  auto found = runtime::grep_search_found(input);
  if (!found) return tl::make_unexpected(runtime::ToolError{io_to_string(found.error())});
  // Counts and content lines cannot be taken back file by file, so a match
  // that is not below the root withholds the whole answer.
  for (const auto& name : found->output.filenames) {
    if (!lies_within(name, *input.path)) {
      return tl::make_unexpected(
          runtime::ToolError{fmt::format("search result `{}` lies outside its root `{}`", name, *input.path)});
    }
  }
  // Written straight from the search's results: the content (megabytes for
  // a large search) is never a text of its own on the way.
  return runtime::grep_search_json(*found);
}

}  // namespace tools
