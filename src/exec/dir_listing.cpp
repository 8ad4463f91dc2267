#include "exec/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "support/fd.hpp"

namespace runtime {

namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

EntryType from_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

tl::expected<std::vector<DirEntry>, int> read_entries(std::unique_ptr<DIR, CloseDir> handle) {
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(handle.get());
    if (e == nullptr) {
      if (errno != 0) return tl::make_unexpected(errno);
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), EntryType::other};
    switch (e->d_type) {
      case DT_DIR: entry.type = EntryType::directory; break;
      case DT_REG: entry.type = EntryType::regular; break;
      case DT_LNK: entry.type = EntryType::symlink; break;
      case DT_UNKNOWN: {
        // Some file systems do not report types in the listing.
        struct stat st {};
        if (::fstatat(::dirfd(handle.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return tl::make_unexpected(errno);
        }
        entry.type = from_mode(st.st_mode);
        break;
      }
      default: break;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Opens `relative` beneath the folder `dir`, one component at a time, none
// of them a link: for a kernel without openat2.
int open_without_links(int dir, std::string_view relative, int flags) {
  support::UniqueFd current;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    const int at = current ? current.get() : dir;
    if (slash == std::string_view::npos) return ::openat(at, part.c_str(), flags | O_NOFOLLOW);
    support::UniqueFd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    current = std::move(next);
    relative.remove_prefix(slash + 1);
  }
}

// The longest path handed to the kernel at once: a deep tree's paths pass
// the kernel's limit, so a longer one is opened a piece at a time, each
// piece beneath the folder the one before it opened.
constexpr std::size_t kPathPiece = 2048;

}  // namespace

int open_beneath_no_links(int dir, std::string_view relative, int flags) {
  support::UniqueFd current;
  for (;;) {
    std::string_view piece = relative;
    std::string_view rest;
    if (relative.size() > kPathPiece) {
      const std::size_t cut = relative.rfind('/', kPathPiece);
      if (cut != std::string_view::npos && cut > 0) {
        piece = relative.substr(0, cut);
        rest = relative.substr(cut + 1);
      }
    }
    const int at = current ? current.get() : dir;
    const int piece_flags = rest.empty() ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC;
    const std::string text(piece);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(piece_flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, at, text.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_without_links(at, text, piece_flags);
    if (fd < 0 || rest.empty()) return static_cast<int>(fd);
    current.reset(static_cast<int>(fd));
    relative = rest;
  }
}

tl::expected<std::vector<DirEntry>, int> list_directory(const std::string& dir) {
  std::unique_ptr<DIR, CloseDir> handle(::opendir(dir.c_str()));
  if (!handle) return tl::make_unexpected(errno);
  return read_entries(std::move(handle));
}

tl::expected<std::vector<DirEntry>, int> list_directory(int dir) {
  // A descriptor opened with O_PATH can't be read: the copy is the folder
  // opened again for reading, through the descriptor, never by a name.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return tl::make_unexpected(errno);
  std::unique_ptr<DIR, CloseDir> handle(::fdopendir(copy));
  if (!handle) {
    const int code = errno;
    ::close(copy);
    return tl::make_unexpected(code);
  }
  return read_entries(std::move(handle));
}

bool is_engine_folder(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kEngineFolder;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace runtime
