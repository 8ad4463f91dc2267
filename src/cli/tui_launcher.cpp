/*
 * Finds a terminal UI's entry script on disk and runs it under `node` as a child process, handing
 * over the path of the running executable in an environment variable. Control goes from the
 * executable's path to a search for an entry, then through `run_entry` to `launch_tui`, which
 * waits for the child and turns its result into a status. A missing executable path travels back
 * as an error value, while a failed launch or an absent UI is printed to `err` and ends as status
 * 0. Nothing is cached, so each call looks at the file system again.
 */
#include "cli/tui_launcher.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "cli/build_info.hpp"
#include "config/process_settings.hpp"
#include "support/os_error.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The executable's directory and its 7 nearest ancestors.
constexpr int kSearchDepth = 8;

// Probes `start` first and then one parent per round, so the nearest match wins. From
// `/a/b/c/d/e/f/g/h/i` the eighth and last probe is `/a/b`; `/a` and `/` are not reached. `found`
// returns an empty optional to let the climb go on.
template <class Found>
std::optional<fs::path> search_upwards(const fs::path& start, Found found) {
  fs::path dir = start;
  for (int i = 0; i < kSearchDepth; ++i) {
    if (auto entry = found(dir)) return entry;
    fs::path parent = dir.parent_path();
    // The root is its own parent, and a relative path of one component has an empty one. Without
    // this stop the remaining rounds would probe the root again or look relative to the working
    // directory.
    if (parent.empty() || parent == dir) break;
    dir = std::move(parent);
  }
  return std::nullopt;
}

// The `error_code` overload keeps a path that can't be examined, such as one below an unreadable
// directory, from throwing; it counts as absent and the search moves on.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void print_launch_failure(std::FILE* err, std::string_view reason) {
  fmt::print(err, "\n");
  fmt::print(err, "  \x1b[31mCould not launch the TUI: {}\x1b[0m\n", reason);
  fmt::print(err, "  Make sure Node.js 20+ is installed and on PATH.\n");
  fmt::print(err, "  Install Node from https://nodejs.org then run `tarvik` again.\n");
  fmt::print(err, "\n");
}

void print_no_tui(std::FILE* err) {
  fmt::print(err, "\n");
  fmt::print(err, "  \x1b[38;2;255;140;0m\x1b[1mTarvik CLI v{}\x1b[0m\n", cli::build_info::kVersion);
  fmt::print(err, "\n");
  fmt::print(err, "  Install the full package to launch the TUI:\n");
  fmt::print(err, "    \x1b[1mnpm install -g @tarvikinc/tarvik-cli\x1b[0m\n");
  fmt::print(err, "    \x1b[1mtarvik\x1b[0m\n");
  fmt::print(err, "\n");
}

// Checks `exe` only once an entry is known, so an unknown executable path is an error here, before
// any child starts.
RunResult run_entry(const std::optional<fs::path>& exe, const fs::path& entry,
                    std::string_view engine_var, const std::vector<std::string>& args,
                    std::FILE* err) {
  if (!exe) {
    return tl::make_unexpected(failure("cannot determine the path of the running executable"));
  }
  return launch_tui({entry, args, std::string(engine_var), *exe}, err);
}

}  // namespace

tl::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::make_unexpected(support::os_error_text(ec));
  if (exe.empty()) return tl::make_unexpected(support::os_error_text(ENOENT));
  return exe;
}

std::optional<fs::path> current_executable() {
  auto exe = running_executable();
  if (!exe) return std::nullopt;
  return *exe;
}

std::optional<fs::path> configured_tui_entry() {
  for (const auto& value : runtime::tui_entry_settings()) {
    const fs::path path(std::string(support::trim_unicode(value)));
    // A blank setting is skipped like one that names nothing, so the next setting still gets its
    // turn.
    if (!path.empty() && path_exists(path)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_tui_entry_from(const fs::path& exe_dir) {
  return search_upwards(exe_dir, [](const fs::path& dir) -> std::optional<fs::path> {
    fs::path entry = dir / "ink-tui" / "dist" / "index.js";
    if (path_exists(entry)) return entry;
    return std::nullopt;
  });
}

std::optional<fs::path> locate_tui_entry() {
  const auto exe = current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return locate_tui_entry_from(exe->parent_path());
}

std::optional<fs::path> find_package_tui_entry(const fs::path& exe_dir) {
  return search_upwards(exe_dir, [](const fs::path& dir) -> std::optional<fs::path> {
    fs::path entry = dir / "bin" / "cli.js";
    // Both files must sit at the same level: a directory with `package.json` alone doesn't end the
    // climb.
    if (path_exists(dir / "package.json") && path_exists(entry)) return entry;
    return std::nullopt;
  });
}

int launch_tui(const TuiLaunch& launch, std::FILE* err) {
  // `node` is one of the engine's own programs: found on the absolute
  // entries of PATH only and started with that PATH, so a `node` of the
  // folder tarvik starts in (`./node_modules/.bin` on PATH) never runs.
  support::Command command;
  command.argv = {"node", launch.entry.string()};
  command.argv.insert(command.argv.end(), launch.args.begin(), launch.args.end());
  command.env.replace = true;
  for (auto& [name, value] : runtime::inherited_environment()) command.env.set[name] = value;
  // Assigned after the inherited variables are copied, so it overwrites a value of the same name
  // that this process was itself started with.
  command.env.set[launch.engine_path_var] = launch.engine_path.string();

  // The UI starts with the ordinary signal dispositions, and the engine
  // ignores Ctrl-C and Ctrl-\ while the UI owns the terminal (as a shell
  // does for its foreground job), so that it is still there to pass on the
  // UI's status.
  auto status = support::run_on_terminal(command);
  if (!status) {
    // A nonzero code is read as an errno value; with code 0 only the message says what went wrong.
    print_launch_failure(err, status.error().code != 0 ? std::string(std::strerror(status.error().code))
                                                       : status.error().message);
    return 0;
  }
  return status->code.value_or(0);
}

RunResult exec_node_tui_entry(const fs::path& entry, const std::vector<std::string>& args,
                              std::FILE* err) {
  return run_entry(current_executable(), entry, "QX_ENGINE_PATH", args, err);
}

RunResult run_tui_for(const std::optional<fs::path>& exe, const std::vector<std::string>& args,
                      std::FILE* err) {
  // A configured entry is taken even when `exe` is unknown, which then ends in `run_entry`'s
  // error. Without a configured entry, an unknown `exe` skips both searches and leads to the
  // install hint.
  if (auto entry = configured_tui_entry()) return run_entry(exe, *entry, "QX_ENGINE_PATH", args, err);
  if (exe && exe->has_parent_path()) {
    const fs::path dir = exe->parent_path();
    if (auto entry = locate_tui_entry_from(dir)) {
      return run_entry(exe, *entry, "QX_ENGINE_PATH", args, err);
    }
    // Reached only after the `ink-tui` search has failed at every level, so an `ink-tui` entry
    // several directories up still beats a package right beside the executable.
    if (auto entry = find_package_tui_entry(dir)) {
      return run_entry(exe, *entry, "TARVIK_ENGINE_PATH", args, err);
    }
  }
  print_no_tui(err);
  return 0;
}

RunResult run_tui(const std::vector<std::string>& args, std::FILE* err) {
  return run_tui_for(current_executable(), args, err);
}

}  // namespace tarvik
