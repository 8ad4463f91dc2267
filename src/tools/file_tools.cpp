#include "tools/file_tools.hpp"

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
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

// An answer the file operation wrote itself, at its counted size.
runtime::ToolOutcome text_answer(tl::expected<std::string, support::IoError> result) {
  if (!result) return tl::make_unexpected(runtime::ToolError{io_to_string(result.error())});
  return std::move(*result);
}

// A search with no path starts from the working directory, which is as
// much a root to hold inside the jail as one the model names.
std::string_view search_root(const std::optional<std::string>& path) {
  return path ? std::string_view(*path) : std::string_view(".");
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
// is off: the path is opened by its name, links followed. Every file tool
// decides here where a path it is given leads, a search's root among them
// (see search_door), so a link is followed or refused alike by all.
tl::expected<std::shared_ptr<const support::Beneath>, runtime::ToolError> door_for(std::string_view path,
                                                                                 const WorkspaceJail& jail) {
  if (!jail.enabled) return nullptr;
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
  return std::make_shared<const support::Beneath>(std::move(*door));
}

tl::expected<std::shared_ptr<const support::Beneath>, runtime::ToolError> door_for(std::string_view path) {
  return door_for(path, active_jail());
}

}  // namespace

runtime::ToolOutcome run_read_file(ReadFileInput input) {
  auto door = door_for(input.path);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  return answer(runtime::read_file(input.path, input.offset, input.limit, door->get()));
}

runtime::ToolOutcome run_write_file(WriteFileInput input) {
  auto door = door_for(input.path);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  return text_answer(runtime::write_file_answer(input.path, input.content, door->get()));
}

runtime::ToolOutcome run_edit_file(EditFileInput input) {
  auto door = door_for(input.path);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  return text_answer(runtime::edit_file_answer(input.path, input.old_string, input.new_string,
                                               input.replace_all.value_or(false), door->get()));
}

runtime::ToolOutcome run_notebook_edit_jailed(NotebookEditInput input) {
  auto door = door_for(input.notebook_path);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  return run_notebook_edit(std::move(input), door->get());
}

namespace {

// The folder a search descends from. The folder the turn holds, when the
// search's root lies in it by its letters, its way there stays in it and
// the jail holds it: it was checked and opened once, and its name is not
// asked where it leads now (a folder swapped for a link since still
// searches the folder held). Else where `door_for` places the root, as for
// any file tool's path: the jail's folder that admits it, opened now, or
// none when the jail is off (a root that is a link out of the held folder
// then leads where it names, as it does for read_file).
struct SearchDoor {
  std::shared_ptr<const support::Beneath> door;
  bool held = false;
};

tl::expected<SearchDoor, runtime::ToolError> search_door(const std::optional<std::string>& path,
                                                         const WorkspaceJail& jail) {
  const std::string_view root = search_root(path);
  if (auto held = support::held_folder(); held && jail.holds_by_name(held->root())) {
    auto cwd = runtime::turn_working_dir();
    if (cwd && held->relative(*cwd / std::filesystem::path(root))) {
      // Opened as the search will open it: a root it places out of the
      // held folder is the jail's to judge.
      auto start = runtime::open_search_start(path, held.get(), O_PATH);
      if (start || start.error().code != support::kLeavesFolder) return SearchDoor{std::move(held), true};
    }
  }
  auto door = door_for(root, jail);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  return SearchDoor{std::move(*door), false};
}

// A search of the held folder whose root leads out of it (a link there)
// says so as the jail would have, had it been asked first.
runtime::ToolError search_failure(const support::IoError& error, std::string_view root, const SearchDoor& door,
                                  const WorkspaceJail& jail) {
  if (door.held && error.code == support::kLeavesFolder) {
    if (auto ok = jail.check(root); !ok) return runtime::ToolError{std::move(ok.error().message)};
  }
  return runtime::ToolError{io_to_string(error)};
}

}  // namespace

runtime::ToolOutcome run_glob_search(GlobSearchInputValue input) {
  const WorkspaceJail jail = active_jail();
  const std::string_view root = search_root(input.path);
  auto door = search_door(input.path, jail);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  // The walk looks beneath the door's folder: a link there that leads out
  // of it is neither followed nor listed.
  auto found = runtime::glob_search(input.pattern, input.path, door->door.get());
  if (!found) return tl::make_unexpected(search_failure(found.error(), root, *door, jail));
  // The pattern may climb out of its root ("../*", "/etc/*"): what was
  // looked at beneath the door stays, the rest is judged where it really
  // lies.
  std::erase_if(found->filenames, [&](const std::string& name) {
    return !(door->door && door->door->relative(name)) && !jail.check(name);
  });
  return answer(std::move(found));
}

runtime::ToolOutcome run_grep_search(runtime::GrepSearchInput input) {
  const WorkspaceJail jail = active_jail();
  const std::string root(search_root(input.path));
  auto door = search_door(input.path, jail);
  if (!door) return tl::make_unexpected(std::move(door.error()));
  // Every match is a path the walk built below its root from directory
  // entries, descending from the root opened beneath the door and following
  // no link: the door places each one, so none is resolved again.
  auto found = runtime::grep_search_found(input, door->door.get());
  if (!found) return tl::make_unexpected(search_failure(found.error(), root, *door, jail));
  // Written straight from the search's results: the content (megabytes for
  // a large search) is never a text of its own on the way.
  return runtime::grep_search_json(*found);
}

}  // namespace tools
