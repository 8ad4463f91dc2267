#include "server/workspace_sizes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "server/skill_catalog.hpp"
#include "support/fd.hpp"

namespace server {

namespace fs = std::filesystem;

namespace {

// A folder of the walk: its subfolders still to visit, and how to open
// them. Every kAnchorDepth levels a folder keeps its descriptor (an
// anchor); below it folders are opened one name at a time from the
// nearest anchor, so a chain of any depth holds few descriptors and no
// path is ever longer than kAnchorDepth names.
constexpr std::size_t kAnchorDepth = 16;

struct Frame {
  support::UniqueFd fd;  // held by an anchor only
  std::size_t anchor = 0;
  std::vector<std::string> from_anchor;  // names below the anchor, this folder's last
  std::vector<std::string> folders;
  std::size_t next = 0;
};

void add_stat(server_store::DiskUse& use, const struct stat& st) {
  use.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  use.inodes += 1;
}

// Counts every entry of the folder `dir` and keeps the names of its
// subfolders (not links to one) in `frame`.
void list(int dir, Frame& frame, server_store::DiskUse& use, std::size_t& entries, std::size_t max_entries) {
  const int copy = ::dup(dir);
  if (copy < 0) return;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return;
  }
  while (entries < max_entries) {
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++entries;
    add_stat(use, st);
    if (S_ISDIR(st.st_mode)) frame.folders.emplace_back(name);
  }
  ::closedir(stream);
}

// Opens `names` one at a time beneath `from`, refusing a link at each.
support::UniqueFd open_down(int from, const std::vector<std::string>& names) {
  support::UniqueFd current;
  int at = from;
  for (const auto& name : names) {
    support::UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return {};
    current = std::move(next);
    at = current.get();
  }
  return current;
}

}  // namespace

server_store::DiskUse held_on_disk(const fs::path& root, std::size_t max_entries) {
  server_store::DiskUse use;
  support::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return use;
  struct stat st {};
  if (::fstat(top.get(), &st) != 0) return use;
  add_stat(use, st);
  std::size_t entries = 1;
  std::vector<Frame> frames;
  frames.emplace_back();
  frames.back().fd = std::move(top);
  list(frames.back().fd.get(), frames.back(), use, entries, max_entries);
  while (!frames.empty()) {
    const std::size_t at = frames.size() - 1;
    if (frames[at].next == frames[at].folders.size() || entries >= max_entries) {
      frames.pop_back();
      continue;
    }
    const std::string name = frames[at].folders[frames[at].next++];
    Frame child;
    if (frames[at].fd) {
      child.anchor = at;
    } else {
      child.anchor = frames[at].anchor;
      child.from_anchor = frames[at].from_anchor;
    }
    child.from_anchor.push_back(name);
    support::UniqueFd opened = open_down(frames[child.anchor].fd.get(), child.from_anchor);
    if (!opened) continue;  // gone, or swapped for a link
    list(opened.get(), child, use, entries, max_entries);
    if (child.from_anchor.size() >= kAnchorDepth) {
      child.fd = std::move(opened);
      child.from_anchor.clear();
    }
    frames.push_back(std::move(child));
  }
  return use;
}

std::vector<fs::path> tenant_folders(const fs::path& home, std::string_view user,
                                     const std::optional<std::string>& owner) {
  std::vector<fs::path> folders{home / "workspaces" / std::string(user)};
  if (auto skills = user_skills_dir(home, user)) folders.push_back(std::move(*skills));
  if (owner && *owner == user) folders.push_back(shared_skills_dir(home));
  return folders;
}

std::vector<std::string> tenants_with_folders(const fs::path& home) {
  std::set<std::string> names;
  for (const fs::path& parent : {home / "workspaces", server_skills_dir(home) / "users"}) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind) && !it->is_symlink(kind)) names.insert(it->path().filename().string());
    }
  }
  return {names.begin(), names.end()};
}

std::uint64_t file_block_bytes(std::uint64_t size, const server_store::DiskSpace& units) {
  const std::uint64_t block = std::max<std::uint64_t>(units.block_bytes, 512);
  if (size == 0) return 0;
  const std::uint64_t blocks = size / block + (size % block != 0);
  // Past the few blocks an inode maps itself, blocks that map the rest: at
  // least one for every block's worth of 4-byte block numbers.
  constexpr std::uint64_t kMappedByInode = 12;
  const std::uint64_t per_map = block / 4;
  const std::uint64_t maps = blocks > kMappedByInode ? (blocks - kMappedByInode) / per_map + 2 : 0;
  return (blocks + maps) * block;
}

server_store::DiskUse new_folder_use(const server_store::DiskSpace& units) {
  return {std::max<std::uint64_t>(units.block_bytes, 512), 1};
}

}  // namespace server
