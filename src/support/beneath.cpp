#include "support/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "support/overwrite.hpp"
#include "support/skip_lines.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace support {

namespace fs = std::filesystem;

tl::expected<std::string, int> read_link_at(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return tl::make_unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

namespace {

// Links followed on one path before it is given up as a loop, as the kernel
// counts them.
constexpr int kMaxLinksFollowed = 40;

// Whether openat2 is known to be missing (an old kernel, or a seccomp filter
// that answers ENOSYS); then every open walks.
std::atomic<bool> g_no_openat2{false};

int kernel_open_beneath(int root_fd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root_fd, path, &how, sizeof how);
    // EAGAIN: a rename or mount elsewhere raced the lookup; it is safe to ask again.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
    return static_cast<int>(fd);
  }
}

std::deque<std::string> components(const fs::path& path) {
  std::deque<std::string> out;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    out.push_back(std::move(text));
  }
  return out;
}


// The same resolution as the kernel's, one component at a time: each folder
// opened without following a link from the one before it, each link read and
// its target resolved from where it stands, and `..` never above the root.
tl::expected<UniqueFd, int> walk_open_beneath(int root_fd, const fs::path& path, int flags, mode_t mode) {
  std::deque<std::string> pending = components(path);
  std::vector<UniqueFd> stack;  // folders entered below the root
  int links = 0;
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  const auto current = [&] { return stack.empty() ? root_fd : stack.back().get(); };
  const auto expand = [&](int dir, const std::string& name) -> tl::expected<void, int> {
    if (++links > kMaxLinksFollowed) return tl::make_unexpected(ELOOP);
    auto target = read_link_at(dir, name);
    if (!target) return tl::make_unexpected(target.error());
    if (target->empty()) return tl::make_unexpected(ENOENT);
    if ((*target)[0] == '/') return tl::make_unexpected(kLeavesFolder);
    auto parts = components(*target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(std::move(*it));
    return {};
  };

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (stack.empty()) return tl::make_unexpected(kLeavesFolder);
      stack.pop_back();
      continue;
    }
    if (pending.empty()) {
      UniqueFd fd(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      if (fd) {
        // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
        struct stat st {};
        const bool link = follow_last && (flags & O_PATH) != 0 && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode);
        if (!link) return fd;
        if (auto expanded = expand(current(), name); !expanded) return tl::make_unexpected(expanded.error());
        continue;
      }
      const int code = errno;
      // O_NOFOLLOW on a link fails with ELOOP, or ENOTDIR when O_DIRECTORY
      // is asked for too; anything else is the answer.
      if (!follow_last || (code != ELOOP && code != EMLINK && code != ENOTDIR)) return tl::make_unexpected(code);
      struct stat st {};
      if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return tl::make_unexpected(code);
      }
      if (auto expanded = expand(current(), name); !expanded) return tl::make_unexpected(expanded.error());
      continue;
    }
    const int fd = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      stack.emplace_back(fd);
      continue;
    }
    const int code = errno;
    if (code != ENOTDIR && code != ELOOP) return tl::make_unexpected(code);
    // ENOTDIR is also what a link to a folder gives under O_NOFOLLOW.
    struct stat st {};
    if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tl::make_unexpected(errno);
    if (!S_ISLNK(st.st_mode)) return tl::make_unexpected(ENOTDIR);
    if (auto expanded = expand(current(), name); !expanded) return tl::make_unexpected(expanded.error());
  }
  // The path named the root or a folder reached through `..` and links.
  const int fd = ::openat(current(), ".", flags | O_CLOEXEC, mode);
  if (fd < 0) return tl::make_unexpected(errno);
  return UniqueFd(fd);
}

std::string staging_name(const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.tmp.{:012x}", name, random() & 0xffffffffffffULL);
}

// Why staging a write failed: the operation and its errno.
struct StageError {
  const char* op;
  int code;
};

// `content` whole and synced in the file `fd` with `mode`; false with why
// when it failed.
bool write_whole(int fd, const BodySource& content, mode_t mode, StageError& why) {
  if (::fchmod(fd, mode) != 0) {
    why = {"chmod", errno};
  } else if (!write_body(fd, content)) {
    why = {"write", errno};
  } else if (::fsync(fd) != 0) {
    why = {"sync", errno};
  } else {
    return true;
  }
  return false;
}

// Stages `content` in a file of `dir` that has no name while it is written
// (O_TMPFILE) and is named `.<name>.tmp.<random>` only once it is whole,
// just before the rename: a write killed meanwhile leaves nothing behind.
// The staged name; empty where the file system or /proc has no such file
// (staged by name then).
tl::expected<std::string, StageError> stage_unnamed(int dir, const std::string& name, const BodySource& content,
                                                    mode_t mode) {
  UniqueFd out(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out) return std::string();
  StageError why{};
  if (!write_whole(out.get(), content, mode, why)) return tl::make_unexpected(why);
  // Named through /proc: linkat's AT_EMPTY_PATH needs a privilege.
  const std::string self = fmt::format("/proc/self/fd/{}", out.get());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string staged = staging_name(name);
    if (::linkat(AT_FDCWD, self.c_str(), dir, staged.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return std::string();
    }
    if (::close(out.release()) != 0) {
      const int code = errno;
      ::unlinkat(dir, staged.c_str(), 0);
      return tl::make_unexpected(StageError{"close", code});
    }
    return staged;
  }
  return tl::make_unexpected(StageError{"create temp file for", EEXIST});
}

// Stages `content` in a new file `.<name>.tmp.<random>` of `dir`, whole and
// synced: the staged name. A write killed meanwhile leaves that file.
tl::expected<std::string, StageError> stage_named(int dir, const std::string& name, const BodySource& content,
                                                  mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string staged = staging_name(name);
    UniqueFd out(::openat(dir, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
      if (errno == EEXIST) continue;
      return tl::make_unexpected(StageError{"create temp file for", errno});
    }
    StageError why{};
    if (write_whole(out.get(), content, mode, why)) {
      if (::close(out.release()) == 0) return staged;
      why = {"close", errno};
    }
    ::unlinkat(dir, staged.c_str(), 0);
    return tl::make_unexpected(why);
  }
  return tl::make_unexpected(StageError{"create temp file for", EEXIST});
}

}  // namespace

tl::expected<UniqueFd, int> open_beneath(int root_fd, const fs::path& path, int flags, mode_t mode,
                                         BeneathResolve how) {
  if (path.is_absolute()) return tl::make_unexpected(kLeavesFolder);
  const std::string text = path.empty() ? std::string(".") : path.string();
  if (how != BeneathResolve::Walk && !g_no_openat2.load(std::memory_order_relaxed)) {
    const int fd = kernel_open_beneath(root_fd, text.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOSYS) return tl::make_unexpected(errno);
    if (how == BeneathResolve::Kernel) return tl::make_unexpected(ENOSYS);
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return walk_open_beneath(root_fd, path, flags, mode);
}

tl::expected<Beneath, IoError> Beneath::open(const fs::path& root, BeneathResolve how) {
  // The empty path is the current directory, as for every other file call.
  const fs::path given = root.empty() ? fs::path(".") : root;
  std::error_code ec;
  fs::path absolute = fs::absolute(given, ec).lexically_normal();
  if (ec) absolute = given.lexically_normal();
  if (absolute.has_filename() == false && absolute != absolute.root_path()) absolute = absolute.parent_path();
  // The turn's folder is never found by its name again once it is held.
  if (auto held = held_folder_at(absolute)) {
    auto copy = held->descriptor();
    if (!copy) return tl::make_unexpected(copy.error());
    return Beneath(std::move(absolute), std::move(*copy), held->how_);
  }
  const int fd = ::open(absolute.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return tl::make_unexpected(IoError{fmt::format("open {}: {}", absolute.string(), std::strerror(errno)), errno});
  }
  return Beneath(std::move(absolute), UniqueFd(fd), how);
}

namespace {

// Whether the folder `name` leads to now is the one `held` describes.
bool leads_to(const fs::path& name, const struct stat& held) {
  const UniqueFd fd(::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
}

// Whether `name` is, with no link on its way, the folder `held` describes:
// its own name at this moment rather than a way to it through a link.
bool names_itself(const fs::path& name, const struct stat& held) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long got = ::syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
  if (got < 0) return false;
  const UniqueFd fd(static_cast<int>(got));
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
}

// What one look at the working directory's name saw: the kernel's name (or
// why it gave none) and where that name led when opened.
struct NameLook {
  tl::expected<fs::path, int> name;
  // 0: to the folder held; an errno: the name could not be opened; or
  // kLedElsewhere, with the folder it led to instead.
  int outcome = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NameLook&) const = default;
};

constexpr int kLedElsewhere = -1;

NameLook look_at(const WorkingNameReader& read_name, const struct stat& held) {
  NameLook look{read_name(), 0};
  if (!look.name) return look;
  const UniqueFd fd(::open(look.name->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    look.outcome = errno;
  } else if (st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
    look.outcome = kLedElsewhere;
    look.dev = st.st_dev;
    look.ino = st.st_ino;
  }
  return look;
}

// Why the folder could not be named, from what the looks saw: the same thing
// every time is the name's lasting state (a folder the user may not pass on
// the way, a folder mounted over it); looks that differ mean another process
// is moving the folder or its parents.
IoError unnamed(const std::vector<NameLook>& looks) {
  const bool lasting = std::all_of(looks.begin(), looks.end(), [&](const NameLook& l) { return l == looks.front(); });
  if (!lasting || looks.empty()) {
    return IoError{"the working directory's name keeps leading to another folder (it is being moved)", EAGAIN};
  }
  const NameLook& look = looks.front();
  if (!look.name) {
    return IoError{fmt::format("the working directory cannot be reached by any name: {}", std::strerror(look.name.error())),
                   look.name.error()};
  }
  const std::string shown = neutralize_controls(utf8_lossy(look.name->string()));
  if (look.outcome == kLedElsewhere) {
    return IoError{fmt::format("the working directory cannot be reached by its name {}: it leads to another folder", shown),
                   ENOTDIR};
  }
  return IoError{fmt::format("the working directory cannot be reached by its name {}: {}", shown, std::strerror(look.outcome)),
                 look.outcome};
}

// How many looks are taken before the folder's own name is given up on (or
// the folder, when no name leads to it). Each costs a few system calls and
// none waits: a rename loop running beside leaves the folder at its name
// about half the time, and a lasting state shows in every look.
constexpr int kNameLooks = 16;

}  // namespace

tl::expected<fs::path, int> kernel_working_name() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return tl::make_unexpected(errno);
    buffer.resize(buffer.size() * 2);
  }
  return fs::path(buffer.c_str());
}

tl::expected<Beneath, IoError> Beneath::open_working_directory(const std::optional<fs::path>& preferred,
                                                               const WorkingNameReader& read_name) {
  UniqueFd fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return tl::make_unexpected(IoError{fmt::format("the working directory cannot be opened: {}", std::strerror(errno)), errno});
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) {
    return tl::make_unexpected(IoError{fmt::format("the working directory cannot be read: {}", std::strerror(errno)), errno});
  }
  const auto gone = [] { return IoError{"the working directory is gone: it was deleted", ENOENT}; };
  if (held.st_nlink == 0) return tl::make_unexpected(gone());
  std::optional<fs::path> wanted;
  if (preferred && preferred->is_absolute()) {
    wanted = preferred->lexically_normal();
    if (!wanted->has_filename() && *wanted != wanted->root_path()) wanted = wanted->parent_path();
  }
  std::optional<fs::path> seen;
  std::vector<NameLook> looks;
  for (int attempt = 0; attempt < kNameLooks; ++attempt) {
    // The name is read after the folder was opened and checked to lead to
    // it afterwards: a name that meanwhile became another folder's (a link
    // swapped in) is never taken for this one.
    NameLook look = look_at(read_name, held);
    if (look.outcome != 0 || !look.name) {
      if (!look.name && folder_deleted(fd.get())) return tl::make_unexpected(gone());
      // The name read may have been swapped between its reading and its
      // opening, as it is while the folder and a link are exchanged over
      // and over; the user's name is checked in one step, no link on its
      // way, so such a swap cannot make every look fail.
      if (wanted && names_itself(*wanted, held)) return Beneath(*wanted, std::move(fd), BeneathResolve::Auto);
      looks.push_back(std::move(look));
      continue;
    }
    fs::path& name = *look.name;
    if (!wanted || name == *wanted) return Beneath(std::move(name), std::move(fd), BeneathResolve::Auto);
    if (names_itself(*wanted, held)) return Beneath(*wanted, std::move(fd), BeneathResolve::Auto);
    // The user's name reaches the folder through a link of theirs: the
    // folder's own name is the kernel's, and asking again tells no more.
    if (leads_to(*wanted, held)) return Beneath(std::move(name), std::move(fd), BeneathResolve::Auto);
    // The user's name is stale, or the folder is being swapped with a link
    // under it: looked at again, and past the looks the kernel's own name
    // for the folder is taken.
    seen = std::move(name);
  }
  if (seen) return Beneath(std::move(*seen), std::move(fd), BeneathResolve::Auto);
  if (folder_deleted(fd.get())) return tl::make_unexpected(gone());
  return tl::make_unexpected(unnamed(looks));
}

std::optional<fs::path> Beneath::relative(const fs::path& path) const {
  if (!path.is_absolute()) {
    const fs::path normal = path.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
    return normal == "." ? fs::path() : normal;
  }
  const fs::path normal = path.lexically_normal();
  auto inside = normal.begin();
  for (auto part = root_.begin(); part != root_.end(); ++part, ++inside) {
    if (part->empty()) continue;  // a trailing separator of the root
    if (inside == normal.end() || *inside != *part) return std::nullopt;
  }
  fs::path rest;
  for (; inside != normal.end(); ++inside) {
    if (!inside->empty()) rest /= *inside;
  }
  return rest;
}

IoError Beneath::error(std::string_view op, const fs::path& path, int code) const {
  const fs::path shown = path.is_absolute() ? path : root_ / path;
  if (code == kLeavesFolder) {
    return IoError{fmt::format("{} {}: leads out of {}", op, shown.string(), root_.string()), code};
  }
  return IoError{fmt::format("{} {}: {}", op, shown.string(), std::strerror(code)), code};
}

tl::expected<UniqueFd, IoError> Beneath::open_file(const fs::path& path, int flags, mode_t mode) const {
  const auto rel = relative(path);
  if (!rel) return tl::make_unexpected(error("open", path, kLeavesFolder));
  auto fd = open_beneath(fd_.get(), *rel, flags, mode, how_);
  if (!fd) return tl::make_unexpected(error("open", path, fd.error()));
  return std::move(*fd);
}

namespace {

// Why a file that is there is not read: a pipe, a device, a socket.
constexpr const char* kNotRegularFile = "not a regular file";

// `path` as messages show it: beneath the folder's own path.
std::string shown(const Beneath& folder, const fs::path& path) {
  return (path.is_absolute() ? path : folder.root() / path).string();
}

// What `fd` (opened without waiting on a pipe or taking a terminal) holds,
// when it is a regular file; `shown()` names it in the error. The name is
// made only for an error: a start reads many small files, and building
// each one's full path for nothing was a measurable part of it.
template <typename Shown>
tl::expected<std::optional<UniqueFd>, IoError> regular_only(UniqueFd fd, const Shown& shown) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int code = errno;
    return tl::make_unexpected(IoError{fmt::format("stat {}: {}", shown(), std::strerror(code)), code});
  }
  if (!S_ISREG(st.st_mode)) {
    const int code = S_ISDIR(st.st_mode) ? EISDIR : 0;
    return tl::make_unexpected(
        IoError{fmt::format("read {}: {}", shown(), code != 0 ? std::strerror(code) : kNotRegularFile), code});
  }
  return std::optional<UniqueFd>(std::move(fd));
}

// Opens what `path` names for reading without waiting on a pipe or taking a
// terminal; nullopt when it is missing.
tl::expected<std::optional<UniqueFd>, IoError> open_for_read(const Beneath& folder, const fs::path& path) {
  auto fd = folder.open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().code == ENOENT || fd.error().code == ENOTDIR) return std::optional<UniqueFd>{};
    return tl::make_unexpected(fd.error());
  }
  return regular_only(std::move(*fd), [&] { return shown(folder, path); });
}

// At most `max_bytes` of the open file `fd` and whether more was left;
// `shown()` names the file in an error.
template <typename Shown>
tl::expected<Beneath::Prefix, IoError> read_up_to(int fd, std::size_t max_bytes, const Shown& shown) {
  Beneath::Prefix out;
  char buf[65536];
  for (;;) {
    const std::size_t room = max_bytes - out.bytes.size();
    // One byte past the room tells a longer file; no bound at all is room
    // that can't grow by one.
    const ssize_t n = ::read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      return tl::make_unexpected(IoError{fmt::format("read {}: {}", shown(), std::strerror(code)), code});
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) {
      out.bytes.append(buf, room);
      out.truncated = true;
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

tl::expected<std::optional<UniqueFd>, IoError> Beneath::open_regular(const fs::path& path) const {
  return open_for_read(*this, path);
}

tl::expected<std::optional<Beneath::Prefix>, IoError> Beneath::read_prefix(const fs::path& path,
                                                                            std::size_t max_bytes) const {
  auto fd = open_for_read(*this, path);
  if (!fd) return tl::make_unexpected(fd.error());
  if (!*fd) return std::optional<Prefix>{};
  auto read = read_up_to((*fd)->get(), max_bytes, [&] { return shown(*this, path); });
  if (!read) return tl::make_unexpected(read.error());
  return std::optional<Prefix>(std::move(*read));
}

tl::expected<std::optional<Beneath::Prefix>, IoError> read_prefix_by_name(const fs::path& path,
                                                                          std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Beneath::Prefix>{};
    return tl::make_unexpected(IoError{fmt::format("open {}: {}", path.string(), std::strerror(errno)), errno});
  }
  const auto named = [&] { return path.string(); };
  auto regular = regular_only(std::move(fd), named);
  if (!regular) return tl::make_unexpected(regular.error());
  auto read = read_up_to((**regular).get(), max_bytes, named);
  if (!read) return tl::make_unexpected(read.error());
  return std::optional<Beneath::Prefix>(std::move(*read));
}

tl::expected<std::optional<std::string>, IoError> Beneath::read(const fs::path& path,
                                                                std::size_t max_bytes) const {
  auto prefix = read_prefix(path, max_bytes);
  if (!prefix) return tl::make_unexpected(prefix.error());
  if (!*prefix) return std::optional<std::string>{};
  if ((*prefix)->truncated) {
    return tl::make_unexpected(
        IoError{fmt::format("read {}: file is larger than {} bytes", shown(*this, path), max_bytes), EFBIG});
  }
  return std::optional<std::string>(std::move((*prefix)->bytes));
}

tl::expected<std::pair<UniqueFd, std::string>, IoError> Beneath::open_parent(const fs::path& path,
                                                                             std::string_view op) const {
  const auto rel = relative(path);
  if (!rel || rel->empty() || !rel->has_filename() || rel->filename() == "..") {
    return tl::make_unexpected(error(op, path, kLeavesFolder));
  }
  auto dir = open_beneath(fd_.get(), rel->parent_path(), O_RDONLY | O_DIRECTORY, 0, how_);
  if (!dir) return tl::make_unexpected(error(op, path, dir.error()));
  return std::pair<UniqueFd, std::string>(std::move(*dir), rel->filename().string());
}

tl::expected<void, IoError> Beneath::create_directories(const fs::path& path, mode_t mode) const {
  const auto rel = relative(path);
  if (!rel) return tl::make_unexpected(error("create directory", path, kLeavesFolder));
  fs::path done;
  for (const auto& part : *rel) {
    if (part.empty() || part == ".") continue;
    done /= part;
    auto parent = open_beneath(fd_.get(), done.parent_path(), O_RDONLY | O_DIRECTORY, 0, how_);
    if (!parent) return tl::make_unexpected(error("create directory", done, parent.error()));
    if (part != ".." && ::mkdirat(parent->get(), part.c_str(), mode) != 0 && errno != EEXIST) {
      return tl::make_unexpected(error("create directory", done, errno));
    }
    // What now stands there must itself be a folder beneath the root.
    auto made = open_beneath(fd_.get(), done, O_RDONLY | O_DIRECTORY, 0, how_);
    if (!made) return tl::make_unexpected(error("create directory", done, made.error()));
  }
  return {};
}

tl::expected<void, IoError> Beneath::write_atomic(const fs::path& path, std::string_view content,
                                                  const AtomicWriteOptions& options) const {
  return write_atomic(path, TextBody(content), options);
}

tl::expected<void, IoError> Beneath::write_atomic(const fs::path& path, const BodySource& content,
                                                  const AtomicWriteOptions& options) const {
  const auto rel = relative(path);
  if (!rel) return tl::make_unexpected(error("write", path, kLeavesFolder));
  if (options.create_parents && rel->has_parent_path()) {
    if (auto made = create_directories(rel->parent_path()); !made) return tl::make_unexpected(made.error());
  }
  auto parent = open_parent(*rel, "write");
  if (!parent) return tl::make_unexpected(parent.error());
  const int dir = parent->first.get();
  const std::string& name = parent->second;

  mode_t mode = 0644;
  bool exact = options.mode.has_value();
  if (options.mode) {
    mode = *options.mode;
  } else {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      exact = true;
    }
  }

  mode_t effective = mode;
  if (!exact) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    effective = mode & ~mask;
  }
  auto staged = stage_unnamed(dir, name, content, effective);
  if (!staged) return tl::make_unexpected(error(staged.error().op, path, staged.error().code));
  if (staged->empty()) {
    auto named = stage_named(dir, name, content, effective);
    if (!named) return tl::make_unexpected(error(named.error().op, path, named.error().code));
    staged = std::move(named);
  }
  if (::renameat(dir, staged->c_str(), dir, name.c_str()) != 0) {
    const int code = errno;
    ::unlinkat(dir, staged->c_str(), 0);
    return tl::make_unexpected(error("rename", path, code));
  }
  ::fsync(dir);
  return {};
}

namespace {

// Whether `entry` is the name a staging file of `name` is given: the
// twelve hex digits of `staging_name`, or mkstemp's six letters and digits.
bool is_staging_name(std::string_view entry, std::string_view name) {
  const std::string prefix = fmt::format(".{}.tmp.", name);
  if (!entry.starts_with(prefix)) return false;
  const std::string_view suffix = entry.substr(prefix.size());
  const auto all = [&](auto&& is) { return std::all_of(suffix.begin(), suffix.end(), is); };
  if (suffix.size() == 12) return all([](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (suffix.size() == 6) {
    return all([](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  }
  return false;
}

}  // namespace

tl::expected<std::size_t, IoError> Beneath::remove_stale_staging(const fs::path& path,
                                                                 std::chrono::system_clock::time_point before) const {
  auto parent = open_parent(path, "clean");
  if (!parent) {
    if (parent.error().code == ENOENT) return 0;
    return tl::make_unexpected(parent.error());
  }
  const std::string name = parent->second;
  const int dir = parent->first.get();
  DIR* stream = ::fdopendir(parent->first.release());
  if (stream == nullptr) {
    const int code = errno;
    ::close(dir);
    return tl::make_unexpected(error("clean", path, code));
  }
  const auto limit = std::chrono::system_clock::to_time_t(before);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (!is_staging_name(entry->d_name, name)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec >= limit) continue;
    if (::unlinkat(dir, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(stream);
  return removed;
}

tl::expected<void, IoError> Beneath::write_in_place(const fs::path& path, std::string_view content) const {
  // Without O_NONBLOCK a named pipe would hold the open until a reader came.
  auto target = open_for_overwrite([&](int flags, mode_t mode) {
    auto fd = open_file(path, flags | O_NOCTTY | O_NONBLOCK, mode);
    if (fd) return fd->release();
    errno = fd.error().code;
    return -1;
  });
  if (!target) return tl::make_unexpected(error(target.error() == ENXIO ? "write" : "open", path, target.error()));
  const int fd = target->fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::make_unexpected(error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    const fs::path shown = path.is_absolute() ? path : root_ / path;
    return tl::make_unexpected(IoError{fmt::format("write {}: not a regular file", shown.string()), 0});
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tl::make_unexpected(error("fcntl", path, errno));
  }
  const auto open_folder = [&] {
    auto parent = open_parent(path, "write");
    return parent ? std::move(parent->first) : UniqueFd();
  };
  if (auto written = overwrite_open_file(fd, content, open_folder); !written) {
    LeftFile left = written.error().unchanged ? LeftFile::unchanged : LeftFile::not_restored;
    // A file this write made goes again, unless another took its name.
    if (target->created) {
      struct stat now {};
      auto parent = open_parent(path, "write");
      if (parent && ::fstatat(parent->first.get(), parent->second.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
          ::unlinkat(parent->first.get(), parent->second.c_str(), 0) == 0) {
        left = LeftFile::unchanged;
      }
    }
    IoError failed = error("write", path, written.error().code);
    if (!written.error().reason.empty()) {
      const fs::path shown = path.is_absolute() ? path : root_ / path;
      failed = IoError{fmt::format("write {}: {}", shown.string(), written.error().reason), 0};
    }
    failed.message += left_file_text(left);
    failed.left = left;
    return tl::make_unexpected(std::move(failed));
  }
  if (::close(target->fd.release()) != 0) return tl::make_unexpected(error("close", path, errno));
  return {};
}

tl::expected<bool, IoError> Beneath::create_exclusive(const fs::path& path, std::string_view content,
                                                      mode_t mode) const {
  auto parent = open_parent(path, "create");
  if (!parent) return tl::make_unexpected(parent.error());
  const int dir = parent->first.get();
  const std::string& name = parent->second;
  // Staged and linked into place: link() never follows a link at the name
  // and fails when anything is there, so the file appears only whole.
  std::string staged;
  UniqueFd out;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    staged = staging_name(name);
    out.reset(::openat(dir, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return tl::make_unexpected(error("create", path, errno));
  }
  if (!out) return tl::make_unexpected(error("create", path, EEXIST));
  struct Unlink {
    int dir;
    const std::string& name;
    ~Unlink() { ::unlinkat(dir, name.c_str(), 0); }
  } remove_staged{dir, staged};
  if (::fchmod(out.get(), mode) != 0 || !write_fully(out.get(), content) || ::fsync(out.get()) != 0) {
    return tl::make_unexpected(error("write", path, errno));
  }
  out.reset();
  if (::linkat(dir, staged.c_str(), dir, name.c_str(), 0) == 0) return true;
  const int code = errno;
  if (code == EEXIST) return false;
  if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP) return tl::make_unexpected(error("create", path, code));
  // A file system without hard links: the name itself, created exclusively.
  UniqueFd direct(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!direct) {
    if (errno == EEXIST) return false;
    return tl::make_unexpected(error("create", path, errno));
  }
  if (::fchmod(direct.get(), mode) != 0 || !write_fully(direct.get(), content)) {
    const int failed = errno;
    ::unlinkat(dir, name.c_str(), 0);
    return tl::make_unexpected(error("write", path, failed));
  }
  return true;
}

namespace {

// The path the descriptor `fd` stands for, as the kernel names it.
std::optional<fs::path> descriptor_path(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  auto read = read_link_at(AT_FDCWD, link);
  if (!read || read->empty() || (*read)[0] != '/') return std::nullopt;
  return fs::path(std::move(*read));
}

}  // namespace

tl::expected<fs::path, IoError> Beneath::target(const fs::path& path) const {
  const auto rel = relative(path);
  if (!rel) return tl::make_unexpected(error("open", path, kLeavesFolder));
  auto fd = open_beneath(fd_.get(), *rel, O_PATH, 0, how_);
  if (!fd) {
    if (fd.error() == ENOENT) return *rel;
    return tl::make_unexpected(error("open", path, fd.error()));
  }
  // What was opened is beneath the root; its name relative to the root's
  // own is where the links led. Without /proc the name itself is answered,
  // which a write then replaces rather than follows.
  const auto opened = descriptor_path(fd->get());
  const auto root = descriptor_path(fd_.get());
  if (!opened || !root) return *rel;
  auto inside = opened->begin();
  for (auto part = root->begin(); part != root->end(); ++part, ++inside) {
    if (part->empty()) continue;
    if (inside == opened->end() || *inside != *part) return *rel;
  }
  fs::path rest;
  for (; inside != opened->end(); ++inside) {
    if (!inside->empty()) rest /= *inside;
  }
  return rest;
}

tl::expected<UniqueFd, IoError> Beneath::descriptor() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return tl::make_unexpected(error("open", root_, errno));
  return UniqueFd(fd);
}

tl::expected<Beneath, IoError> Beneath::folder(const fs::path& path) const {
  const auto rel = relative(path);
  if (!rel) return tl::make_unexpected(error("open", path, kLeavesFolder));
  if (rel->empty()) {
    auto copy = descriptor();
    if (!copy) return tl::make_unexpected(copy.error());
    return Beneath(root_, std::move(*copy), how_);
  }
  auto fd = open_beneath(fd_.get(), *rel, O_PATH | O_DIRECTORY, 0, how_);
  if (!fd) return tl::make_unexpected(error("open", path, fd.error()));
  return Beneath(rel->empty() ? root_ : root_ / *rel, std::move(*fd), how_);
}

tl::expected<Beneath, IoError> Beneath::child(std::string_view name, std::optional<mode_t> make) const {
  const std::string own(name);
  if (own.empty() || own == "." || own == ".." || own.find('/') != std::string::npos) {
    return tl::make_unexpected(error("open", own, EINVAL));
  }
  if (make && ::mkdirat(fd_.get(), own.c_str(), *make) != 0 && errno != EEXIST) {
    return tl::make_unexpected(error("create directory", own, errno));
  }
  // With O_PATH and O_NOFOLLOW a link would be opened itself: what was
  // opened is looked at, and only a folder is taken.
  UniqueFd fd(::openat(fd_.get(), own.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return tl::make_unexpected(error("open", own, errno == ELOOP ? ENOTDIR : errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(error("open", own, errno));
  if (!S_ISDIR(st.st_mode)) return tl::make_unexpected(error("open", own, ENOTDIR));
  return Beneath(root_ / own, std::move(fd), how_);
}

namespace {

// Empties the folder `dir` and everything below it, never following a link.
bool remove_contents(int dir) {
  const int listing = ::dup(dir);
  if (listing < 0) return false;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  bool ok = true;
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      continue;
    }
    const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      ok = false;
      continue;
    }
    ok = remove_contents(child) && ok;
    ::close(child);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  }
  return ok;
}

}  // namespace

tl::expected<bool, IoError> Beneath::remove(const fs::path& path) const {
  auto parent = open_parent(path, "remove");
  if (!parent) {
    if (parent.error().code == ENOENT || parent.error().code == ENOTDIR) return false;
    return tl::make_unexpected(parent.error());
  }
  const int dir = parent->first.get();
  const char* name = parent->second.c_str();
  if (::unlinkat(dir, name, 0) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno != EISDIR && errno != EPERM) return tl::make_unexpected(error("remove", path, errno));
  const int child = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) return tl::make_unexpected(error("remove", path, errno));
  const bool emptied = remove_contents(child);
  ::close(child);
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
    return tl::make_unexpected(error("remove", path, emptied ? errno : ENOTEMPTY));
  }
  return true;
}

tl::expected<std::optional<std::vector<BeneathEntry>>, IoError> Beneath::list(const fs::path& path) const {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<std::vector<BeneathEntry>>{};
    return tl::make_unexpected(fd.error());
  }
  const int dir = fd->get();
  DIR* stream = ::fdopendir(fd->release());
  if (stream == nullptr) {
    const int code = errno;
    ::close(dir);
    return tl::make_unexpected(error("list", path, code));
  }
  std::vector<BeneathEntry> entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    BeneathEntry out{std::string(name), entry->d_type == DT_DIR, entry->d_type == DT_LNK};
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out.directory = S_ISDIR(st.st_mode);
        out.link = S_ISLNK(st.st_mode);
      }
    }
    entries.push_back(std::move(out));
  }
  ::closedir(stream);
  return std::optional<std::vector<BeneathEntry>>(std::move(entries));
}

tl::expected<std::optional<Beneath::Kind>, IoError> Beneath::kind(const fs::path& path) const {
  auto fd = open_file(path, O_PATH);
  if (!fd) {
    if (fd.error().code == ENOENT || fd.error().code == ENOTDIR) return std::optional<Kind>{};
    return tl::make_unexpected(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return tl::make_unexpected(error("stat", path, errno));
  return std::optional<Kind>(Kind{
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, S_ISDIR(st.st_mode)});
}

tl::expected<std::optional<FileIdentity>, IoError> Beneath::identity(const fs::path& path) const {
  auto found = kind(path);
  if (!found) return tl::make_unexpected(found.error());
  if (!*found) return std::optional<FileIdentity>{};
  return std::optional<FileIdentity>((*found)->identity);
}

namespace {

std::shared_ptr<const Beneath>& thread_held() {
  thread_local std::shared_ptr<const Beneath> held;
  return held;
}

std::mutex g_process_held_mutex;
std::shared_ptr<const Beneath> g_process_held;

}  // namespace

std::shared_ptr<const Beneath> held_folder() {
  if (const auto& held = thread_held()) return held;
  std::lock_guard lock(g_process_held_mutex);
  return g_process_held;
}

void hold_folder_on_thread(std::shared_ptr<const Beneath> folder) { thread_held() = std::move(folder); }

void hold_process_folder(std::shared_ptr<const Beneath> folder) {
  std::lock_guard lock(g_process_held_mutex);
  g_process_held = std::move(folder);
}

std::shared_ptr<const Beneath> held_folder_at(const fs::path& path) {
  auto held = held_folder();
  if (!held || !path.is_absolute()) return nullptr;
  auto rel = held->relative(path);
  if (!rel || !rel->empty()) return nullptr;
  return held;
}

std::shared_ptr<const Beneath> process_held_folder() {
  std::lock_guard lock(g_process_held_mutex);
  return g_process_held;
}

bool folder_deleted(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

tl::expected<UniqueFd, IoError> folder_descriptor(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  // A folder inside the held one is reached from it, never by the name of
  // the held folder again.
  for (const auto& held : {held_folder(), process_held_folder()}) {
    if (!held || ec) continue;
    if (const auto rel = held->relative(absolute)) {
      if (rel->empty()) return held->descriptor();
      auto inside = held->folder(*rel);
      if (!inside) return tl::make_unexpected(inside.error());
      return inside->descriptor();
    }
  }
  auto door = Beneath::open(path);
  if (!door) return tl::make_unexpected(door.error());
  return door->descriptor();
}

tl::expected<std::optional<std::string>, IoError> read_file_beneath(const fs::path& root, const fs::path& path,
                                                                    std::size_t max_bytes) {
  auto folder = Beneath::open(root);
  if (!folder) {
    if (folder.error().code == ENOENT || folder.error().code == ENOTDIR) return std::optional<std::string>{};
    return tl::make_unexpected(folder.error());
  }
  return folder->read(path, max_bytes);
}

namespace {

// The skip lines said already. A start reads the same definitions for
// several ends (the prompt, the tools, the command list, each sub-agent),
// and a file it passes over is said once. A long-lived process forgets
// them past a bound rather than hold every line it ever said.
constexpr std::size_t kRememberedSkips = 4096;
std::mutex g_skips_mutex;
std::set<std::string>& said_skips() {
  static auto* said = new std::set<std::string>();
  return *said;
}

}  // namespace

void forget_said_skips() {
  std::lock_guard lock(g_skips_mutex);
  said_skips().clear();
}

void report_skipped(std::string_view area, const fs::path& path, std::string_view why) {
  report_once(area, fmt::format("skipped {}: {}", strip_terminal_controls(utf8_lossy(path.string())),
                                      strip_terminal_controls(why)));
}

void report_once(std::string_view area, std::string_view what) {
  const std::string line = fmt::format("[{}] {}\n", strip_terminal_controls(area), strip_terminal_controls(what));
  std::lock_guard lock(g_skips_mutex);
  auto& said = said_skips();
  if (said.count(line) != 0) return;
  if (said.size() >= kRememberedSkips) said.clear();
  said.insert(line);
  std::fputs(line.c_str(), stderr);
}

std::string skip_reason(const IoError& error, const fs::path& path) {
  const std::string named = path.string() + ": ";
  if (const auto at = error.message.find(named); at != std::string::npos) {
    return error.message.substr(at + named.size());
  }
  if (error.code != 0) return std::strerror(error.code);
  return error.message;
}

void report_refused(std::string_view area, const fs::path& path, const fs::path& root, const IoError& error) {
  if (error.code == kLeavesFolder) {
    report_skipped(area, path, fmt::format("a link out of {}", utf8_lossy(root.string())));
  } else {
    report_skipped(area, path, skip_reason(error, path));
  }
}

}  // namespace support
