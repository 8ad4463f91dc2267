#include "server/file_room.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "exec/file_ops.hpp"
#include "server/limits.hpp"
#include "server/workspace_sizes.hpp"
#include "server/writing_routes.hpp"
#include "support/beneath.hpp"
#include "support/utf8.hpp"

namespace server {

namespace fs = std::filesystem;

namespace {

// Read where it lies: a write's content may be a whole file's text.
std::string_view text_of(const nlohmann::json& input, const char* key) {
  auto found = input.find(key);
  return found != input.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                    : std::string_view();
}

// The folders on the way to `relative` that are not there yet: the first
// one missing and every one below it.
std::uint64_t missing_folders(const support::Beneath& door, const fs::path& relative) {
  const fs::path parent = relative.parent_path();
  const auto parts = static_cast<std::uint64_t>(std::distance(parent.begin(), parent.end()));
  fs::path at;
  std::uint64_t seen = 0;
  for (const auto& part : parent) {
    at /= part;
    auto kind = door.kind(at);
    if (!kind) return 0;  // leads out, or can't be looked at: the tool refuses it too
    if (!*kind) return parts - seen;
    ++seen;
  }
  return 0;
}

// How many of the folders on the way to `relative` are there now, from the
// outermost: after a make that failed, those are what it made and what it
// found; the first one missing, or not looked at, ends the count.
std::uint64_t folders_there(const support::Beneath& door, const fs::path& relative) {
  fs::path at;
  std::uint64_t there = 0;
  for (const auto& part : relative.parent_path()) {
    at /= part;
    auto kind = door.kind(at);
    if (!kind || !*kind || !(*kind)->directory) break;
    ++there;
  }
  return there;
}

// The file's blocks and size, or none when there is no regular file.
struct Held {
  std::uint64_t block_bytes = 0;
  std::uint64_t size = 0;
};

std::optional<Held> held_file(const support::Beneath& door, const fs::path& relative) {
  auto file = door.open_file(relative, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Held{static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size)};
}

// What writing `size` bytes as the whole of the file at `relative` adds:
// each folder made on the way, the file's inode when it is new (empty or
// not), and the blocks beyond those it holds.
server_store::DiskUse file_write_use(const support::Beneath& door, const fs::path& relative, std::uint64_t size,
                                     const server_store::DiskSpace& units) {
  server_store::DiskUse use;
  const std::uint64_t folders = missing_folders(door, relative);
  const server_store::DiskUse one = new_folder_use(units);
  use += server_store::DiskUse{one.bytes * folders, one.inodes * folders};
  const auto held = held_file(door, relative);
  if (!held) use.inodes += 1;
  const std::uint64_t after = file_block_bytes(size, units);
  const std::uint64_t before = held ? held->block_bytes : 0;
  if (after > before) use.bytes += after - before;
  return use;
}

}  // namespace

server_store::DiskUse file_tool_use(std::string_view tool, const nlohmann::json& input, const fs::path& workspace,
                                    const fs::path& path, const server_store::DiskSpace& units) {
  server_store::DiskUse use;
  if (tool != "write_file" && tool != "edit_file") return use;
  auto door = support::Beneath::open(workspace);
  if (!door) return use;
  const auto relative = door->relative(path);
  if (!relative || relative->empty()) return use;
  const auto grow_to = [&](const std::optional<Held>& held, std::uint64_t size) {
    const std::uint64_t after = file_block_bytes(size, units);
    const std::uint64_t before = held ? held->block_bytes : 0;
    if (after > before) use.bytes += after - before;
  };
  if (tool == "write_file") return file_write_use(*door, *relative, text_of(input, "content").size(), units);
  const auto held = held_file(*door, *relative);
  const std::string_view old_text = text_of(input, "old_string");
  const std::string_view new_text = text_of(input, "new_string");
  if (!held || new_text.size() <= old_text.size()) return use;
  std::uint64_t count = 1;
  auto all = input.find("replace_all");
  if (all != input.end() && all->is_boolean() && all->get<bool>()) {
    // Every occurrence grows the file; an empty old_string occurs at every
    // character boundary, the end included, as the edit replaces it. A file
    // larger than the edit holds is not read: the edit refuses it unwritten.
    auto contents = door->read(*relative, runtime::kFileToolMaxBytes);
    if (contents && *contents) {
      const std::string& body = **contents;
      count = 0;
      if (old_text.empty()) {
        for (std::size_t at = 0; at < body.size(); ++count) support::decode_utf8_at(body, at);
        ++count;
      } else {
        for (auto at = body.find(old_text); at != std::string::npos; at = body.find(old_text, at + old_text.size())) {
          ++count;
        }
      }
    }
  }
  grow_to(held, held->size + count * (new_text.size() - old_text.size()));
  return use;
}

std::mutex& tenant_write_lock(std::string_view user) {
  static std::mutex registry;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>;
  const std::lock_guard lock(registry);
  auto found = locks->find(user);
  if (found == locks->end()) found = locks->emplace(std::string(user), std::make_unique<std::mutex>()).first;
  return *found->second;
}

std::mutex& file_write_lock(std::string_view user, const fs::path& path) {
  // A fixed set shared by hash: a lock per file ever written would grow
  // without bound, and two files sharing one only wait for each other.
  static constexpr std::size_t kLocks = 256;
  static std::array<std::mutex, kLocks> locks;
  const std::size_t user_hash = std::hash<std::string_view>{}(user);
  const std::size_t path_hash = std::hash<std::string>{}(path.lexically_normal().native());
  return locks[(user_hash * 31 + path_hash) % kLocks];
}

void FileWriteRoom::failed() {
  const server_store::DiskUse& held = room_.held();
  room_.give_back(server_store::DiskUse{held.bytes > made_.bytes ? held.bytes - made_.bytes : 0,
                                        held.inodes > made_.inodes ? held.inodes - made_.inodes : 0});
}

namespace {

// Under the tenant's lock, with `room` let in: makes the `folders` missing
// on the way to `relative`. When the make fails part way, the folders it
// made stay counted and the rest goes back, with the failure's text.
tl::expected<FileWriteRoom, std::string> make_on_the_way(const support::Beneath& door, const fs::path& relative,
                                                        std::uint64_t folders, const server_store::DiskUse& one,
                                                        server_store::RoomGrant room) {
  if (folders == 0) return FileWriteRoom(std::move(room), {});
  auto made = door.create_directories(relative.parent_path(), 0777);
  std::uint64_t built = folders;
  if (!made) {
    const auto parts = static_cast<std::uint64_t>(std::distance(relative.parent_path().begin(),
                                                                relative.parent_path().end()));
    const std::uint64_t left = parts - std::min(parts, folders_there(door, relative));
    built = folders - std::min(folders, left);
  }
  FileWriteRoom out(std::move(room), server_store::DiskUse{one.bytes * built, one.inodes * built});
  if (made) return out;
  out.failed();
  return tl::make_unexpected(std::move(made.error().message));
}

}  // namespace

tl::expected<FileWriteRoom, std::string> admit_file_write(const server_store::ServerStore& store,
                                                         std::string_view user, std::string_view tool,
                                                         const nlohmann::json& input, const fs::path& workspace,
                                                         const fs::path& path) {
  if (tool != "write_file" && tool != "edit_file") return FileWriteRoom{};
  const auto units = store.disk_space().value_or(server_store::DiskSpace{});
  // What is looked at, asked for and made holds still; the file's own
  // write goes on after, outside the lock.
  const std::lock_guard hold(tenant_write_lock(user));
  auto door = support::Beneath::open(workspace);
  if (!door) return FileWriteRoom{};  // the tool opens it as well, and says why it can't
  const auto relative = door->relative(path);
  if (!relative || relative->empty()) return FileWriteRoom{};
  const server_store::DiskUse use = file_tool_use(tool, input, workspace, path, units);
  if (use.bytes == 0 && use.inodes == 0) return FileWriteRoom{};
  auto room = ask_tool_room(store, tool, user, use);
  if (!room) return tl::make_unexpected(std::move(room.error().message));
  const std::uint64_t folders = tool == "write_file" ? missing_folders(*door, *relative) : 0;
  return make_on_the_way(*door, *relative, folders, new_folder_use(units), std::move(*room));
}

std::optional<std::string> run_file_write(const server_store::ServerStore& store, std::string_view user,
                                          std::string_view tool, const nlohmann::json& input,
                                          const fs::path& workspace, const std::function<bool()>& run) {
  const fs::path given = text_of(input, "path");
  const std::unique_lock writing(file_write_lock(user, given.is_relative() ? workspace / given : given));
  auto admitted = admit_file_write(store, user, tool, input, workspace, given);
  if (!admitted) return std::move(admitted.error());
  if (!run()) admitted->failed();
  return std::nullopt;
}

std::optional<std::string> create_file_through_door(const server_store::ServerStore& store, std::string_view user,
                                                    std::string_view writer, const fs::path& workspace,
                                                    const fs::path& path, std::uint64_t bytes,
                                                    const std::function<std::optional<std::string>()>& write) {
  auto door = support::Beneath::open(workspace);
  if (!door) return door.error().message;
  FileWriteRoom room;
  {
    const std::lock_guard hold(tenant_write_lock(user));
    const auto relative = door->relative(path);
    if (!relative || relative->empty()) {
      return fmt::format("write {}: leads out of {}", path.string(), workspace.string());
    }
    const auto units = store.disk_space().value_or(server_store::DiskSpace{});
    const server_store::DiskUse use = file_write_use(*door, *relative, bytes, units);
    // The room stays counted against the disk until the write is done.
    server_store::RoomGrant granted;
    if (use.bytes > 0 || use.inodes > 0) {
      auto asked = ask_writer_room(store, writer, user, use);
      if (!asked) return std::move(asked.error().message);
      granted = std::move(*asked);
    }
    auto made = make_on_the_way(*door, *relative, missing_folders(*door, *relative), new_folder_use(units),
                                std::move(granted));
    if (!made) return std::move(made.error());
    room = std::move(*made);
  }
  // What a killed write of this file left beside it goes with the next
  // write, outside the tenant's lock (the folder is listed); a staging
  // file written lately may be another write's, still going, and stays.
  if (auto cleaned = door->remove_stale_staging(path, std::chrono::system_clock::now() - kStaleStagingAge);
      !cleaned) {
    std::fprintf(stderr, "[server] the staging files beside %s of `%s` were not cleaned: %s\n",
                 path.filename().string().c_str(), std::string(user).c_str(), cleaned.error().message.c_str());
  }
  auto failed = write();
  if (failed) room.failed();
  return failed;
}

}  // namespace server
