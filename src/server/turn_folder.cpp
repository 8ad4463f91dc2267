#include "server/turn_folder.hpp"

#include <climits>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "server/file_room.hpp"
#include "server/limits.hpp"
#include "server/workspace_sizes.hpp"
#include "server/writing_routes.hpp"
#include "store/server_store.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace server {

namespace fs = std::filesystem;

namespace {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

tl::unexpected<std::string> invalid(std::string_view why) { return tl::make_unexpected(fmt::format("invalid cwd: {}", why)); }

// What `names` finds beneath the workspace: how many of them are not there
// yet (the first missing and every one below it), or that the way leads
// out of the workspace (a link) or through something that is no folder.
struct Missing {
  std::size_t folders = 0;
  bool leads_out = false;
  std::optional<fs::path> not_a_folder;
};

Missing missing_of(const support::Beneath& door, const std::vector<std::string>& names) {
  Missing out;
  fs::path at;
  for (std::size_t i = 0; i < names.size(); ++i) {
    at /= names[i];
    auto kind = door.kind(at);
    if (!kind) {
      out.leads_out = true;
      return out;
    }
    if (!*kind) {
      out.folders = names.size() - i;
      return out;
    }
    if (!(*kind)->directory) {
      out.not_a_folder = at;
      return out;
    }
  }
  return out;
}

fs::path canonical_or(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path : real;
}

// The names of the server's own folder, as the system named it: a blank at
// the end of a name or a depth no tenant may ask for is the operator's own
// choice of folder. Only a climb is refused, since the mirror is made
// beneath the tenant's workspace.
tl::expected<std::vector<std::string>, std::string> own_folder_names(std::string_view path) {
  std::vector<std::string> names;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return invalid("a folder named `..` would climb out of the workspace");
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

tl::expected<std::vector<std::string>, std::string> turn_folder_names(std::string_view cwd,
                                                                      std::string_view own_folder) {
  if (!own_folder.empty() && cwd == own_folder) return own_folder_names(cwd);
  if (!support::is_valid_utf8(cwd)) return invalid("it is not UTF-8");
  std::string_view rest = support::trim_unicode(cwd);
  std::vector<std::string> names;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("/\\");
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return invalid("a folder named `..` would climb out of the workspace");
    if (std::any_of(name.begin(), name.end(), is_control)) return invalid("a folder name holds a control character");
    // A blank name, or one that only a blank tells from another, is no
    // folder a client means: `/ / /` would make a chain of blank folders.
    if (support::trim_unicode(name) != name) return invalid("a folder name is blank or begins or ends with a blank");
    if (name.size() > NAME_MAX) return invalid(fmt::format("a folder name is longer than {} bytes", NAME_MAX));
    if (names.size() == kMaxTurnFolderDepth) {
      return invalid(fmt::format("it names more than {} folders", kMaxTurnFolderDepth));
    }
    names.emplace_back(name);
  }
  return names;
}

tl::expected<fs::path, TurnFolderRefusal> make_turn_folder(const server_store::ServerStore* store,
                                                           const fs::path& config_home, std::string_view user,
                                                           std::string_view cwd, std::string_view own_folder) {
  auto names = turn_folder_names(cwd, own_folder);
  if (!names) return tl::make_unexpected(TurnFolderRefusal{400, std::move(names.error())});
  const fs::path tenant = config_home / "workspaces" / std::string(user);
  fs::path relative;
  for (const auto& name : *names) relative /= name;

  // What is looked at, asked for and made holds still: every create of the
  // tenant's takes this lock.
  const std::lock_guard hold(tenant_write_lock(user));
  std::error_code ec;
  const bool tenant_missing = !fs::exists(tenant, ec);
  Missing missing;
  if (tenant_missing) {
    missing.folders = names->size();
  } else {
    auto door = support::Beneath::open(tenant);
    if (!door) return tl::make_unexpected(TurnFolderRefusal{500, door.error().message});
    missing = missing_of(*door, *names);
  }
  const fs::path root = canonical_or(tenant);
  if (missing.leads_out) return root;
  if (missing.not_a_folder) {
    return tl::make_unexpected(TurnFolderRefusal{
        400, fmt::format("invalid cwd: `{}` in the workspace is not a folder", missing.not_a_folder->string())});
  }
  const std::uint64_t folders = missing.folders + (tenant_missing ? 1 : 0);
  server_store::DiskUse use;
  // The room stays counted against the disk until the folders are made.
  server_store::RoomGrant granted;
  if (store != nullptr && folders > 0) {
    const server_store::DiskUse one = new_folder_use(store->disk_space().value_or(server_store::DiskSpace{}));
    use = server_store::DiskUse{one.bytes * folders, one.inodes * folders};
    if (auto room = ask_writer_room(*store, "turn folder", user, use); !room) {
      const bool no_room = room.error().kind == server_store::ErrorKind::kNoRoom;
      return tl::make_unexpected(TurnFolderRefusal{no_room ? 507 : 500, std::move(room.error().message)});
    } else {
      granted = std::move(*room);
    }
  }

  tl::expected<void, support::IoError> made;
  if (tenant_missing) made = support::create_private_directories(tenant);
  if (made && !names->empty()) {
    // Made beneath the tenant's folder: a link planted on the way is
    // refused, so no folder is ever made outside it.
    auto door = support::Beneath::open(tenant);
    made = door ? door->create_directories(relative, 0700)
                : tl::expected<void, support::IoError>(tl::make_unexpected(door.error()));
  }
  if (!made) {
    if (store != nullptr && folders > 0) {
      // What was made before the failure stays counted; the rest goes back.
      std::uint64_t unmade = folders;
      if (fs::exists(tenant, ec)) {
        auto door = support::Beneath::open(tenant);
        unmade = door ? missing_of(*door, *names).folders : 0;
      }
      const std::uint64_t per_bytes = use.bytes / folders;
      const std::uint64_t per_inodes = use.inodes / folders;
      granted.give_back(server_store::DiskUse{per_bytes * unmade, per_inodes * unmade});
    }
    if (made.error().code == support::kLeavesFolder) return root;
    std::fprintf(stderr, "[server] failed to make the turn folder of `%s`: %s\n", std::string(user).c_str(),
                 made.error().message.c_str());
    return tl::make_unexpected(TurnFolderRefusal{500, fmt::format("the turn's folder cannot be made: {}",
                                                                  made.error().message)});
  }
  const fs::path resolved = canonical_or(root / relative);
  // A link inside the workspace must not lead the turn elsewhere.
  const auto mismatch = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (mismatch.first != root.end()) return root;
  return resolved;
}

}  // namespace server
