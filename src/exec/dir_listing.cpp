#include "exec/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

}  // namespace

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

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace runtime
