#include "support/folder_sandbox.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "support/env.hpp"
#include "support/search_path.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// Programs and the libraries they load; no configuration of the host (no
// /etc but what resolves a program's alternatives), no home.
constexpr std::array<std::string_view, 7> kSystemFolders{"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                                         "/etc/alternatives"};

// The loader's index of the system's libraries, without which every program
// started inside would look for each library in every folder it might be in.
constexpr std::string_view kLoaderCache = "/etc/ld.so.cache";

// Room for what git writes to /tmp (none for the commands the engine runs).
constexpr std::string_view kTmpBytes = "16777216";

bool lies_within(const fs::path& path, const fs::path& folder) {
  const fs::path normal = path.lexically_normal();
  return std::mismatch(normal.begin(), normal.end(), folder.begin(), folder.end()).second == folder.end();
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::optional<fs::path> find_program_on_path(std::string_view name) {
  const auto path = env_raw("PATH");
  if (!path) return std::nullopt;
  auto found = find_in_search_path(name, *path);
  if (!found) return std::nullopt;
  return *found;
}

bool shown_by_folder_sandbox(const fs::path& path) {
  return std::any_of(kSystemFolders.begin(), kSystemFolders.end(),
                     [&path](std::string_view folder) { return lies_within(path, fs::path(folder)); });
}

Command in_folder_sandbox(const Command& command, const FolderSandbox& sandbox) {
  Command out;
  out.cwd = sandbox.folder;
  out.env = command.env;
  out.folder = sandbox.held;
  std::vector<std::string>& args = out.argv;
  args.emplace_back("bwrap");
  for (const std::string_view folder : kSystemFolders) {
    if (path_exists(fs::path(folder))) args.insert(args.end(), {"--ro-bind", std::string(folder), std::string(folder)});
  }
  if (path_exists(fs::path(kLoaderCache))) {
    args.insert(args.end(), {"--ro-bind", std::string(kLoaderCache), std::string(kLoaderCache)});
  }
  // The fresh /tmp before the folder, which may lie below it.
  args.insert(args.end(), {"--size", std::string(kTmpBytes), "--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev"});
  const std::string folder = sandbox.folder.string();
  if (sandbox.held) {
    args.insert(args.end(), {sandbox.writable ? "--bind-fd" : "--ro-bind-fd", std::to_string(kHeldFolderFd), folder});
  } else {
    args.insert(args.end(), {sandbox.writable ? "--bind" : "--ro-bind", folder, folder});
  }
  for (const auto& program : sandbox.programs) {
    // One inside the folder is shown with it.
    std::error_code ec;
    const fs::path real_folder = fs::weakly_canonical(program.parent_path(), ec);
    if (ec || lies_within(real_folder, sandbox.folder)) continue;
    if (!shown_by_folder_sandbox(program) && path_exists(program)) {
      args.insert(args.end(), {"--ro-bind", program.string(), program.string()});
    }
  }
  // bwrap's root and /dev are tmpfs of its own without a size: nothing may
  // be written there.
  args.insert(args.end(), {"--remount-ro", "/dev", "--remount-ro", "/", "--chdir", folder});
  // As root bwrap would keep its capabilities; a user namespace of its own
  // and none kept, and no namespace made inside it.
  args.insert(args.end(), {"--unshare-all", "--unshare-user", "--disable-userns", "--cap-drop", "ALL",
                           "--new-session", "--die-with-parent", "--"});
  args.insert(args.end(), command.argv.begin(), command.argv.end());
  return out;
}

}  // namespace support
